// Starting, stopping and sending on the one connection.
#pragma once

#include <cstdint>

#include "platform/platform_api.h"

// Requests the stop, closes the handles so that a blocked receive returns, waits for the worker
// and sets Disconnected. Never call it on the worker thread.
void StopConnection();

// Stops any earlier connection, stores the settings, empties the inbox and starts a worker.
// host and path may be null (empty strings).
void StartConnection(const WCHAR* host, std::int32_t port, const WCHAR* path, bool secure);

// Sends text as one UTF-8 text message. True when it was handed to the connection.
bool SendText(const WCHAR* text);

// What an unload's stop does with a thread of the library that has not ended within its bound.
enum class AfterTheBound {
  // Lets it go: the library stays loaded for it (Windows pins itself; WinHTTP may never return a
  // call that a close of its handle does not end).
  kLetGo,
  // Waits for it without a bound: the connection has been cut by then, and every wait of the
  // library's threads ends at the cut (the Linux provider), so the thread is only finishing.
  kWaitForTheEnd,
};

// The stop procedure for unloading the library: like StopConnection, but it waits for the worker
// at most timeoutMs, then cuts the connection. Returns false when a thread of the library is still
// running then; with kLetGo it has been let go and the state must outlive the library's unload.
// With kWaitForTheEnd it returns once every thread has ended, and always true.
bool StopConnectionWithin(std::uint32_t timeoutMs, AfterTheBound afterTheBound = AfterTheBound::kLetGo);

// For process exit, when the system has already ended the worker: lets go of it without touching
// the network or waiting.
void ForgetConnection();
