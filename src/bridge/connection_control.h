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

// The stop procedure for unloading the library: like StopConnection, but it waits for the worker
// at most timeoutMs. Returns false when the worker is still running then; it has been let go and
// the state must outlive the library's unload.
bool StopConnectionWithin(std::uint32_t timeoutMs);

// For process exit, when the system has already ended the worker: lets go of it without touching
// the network or waiting.
void ForgetConnection();
