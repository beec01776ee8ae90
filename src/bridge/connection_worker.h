// The thread that does all of a connection's network work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/bridge_state.h"

constexpr std::size_t kReceiveBufferSize = 65536;

// What a worker is started with. The worker owns it: settings are its own copy, since a worker
// left behind by a stop may still read them while the host connects anew.
struct WorkerStart {
  std::uint32_t generation = 0;  // the connection it works for
  std::uint32_t connection = 0;  // the host's connection (BridgeState::connection), for send turns
  ConnectionSettings settings;
};

// The worker thread's first step, before its start is reported: the status becomes Connecting.
// start is the WorkerStart.
void MarkConnecting(void* start);

// The body of the worker thread: handshake, publication of the handles, receive loop, end.
// start is the WorkerStart, which it frees; once a stop has given up on it, it writes nothing.
void ConnectionWorker(void* start);

// Cuts the connection: closes the published handles, WebSocket first, without a close frame
// (the stop has sent it, or could not because a send is blocked). Closing the handle ends a
// blocked receive or send where the platform can. Safe to call any number of times, from any
// thread. Takes handleLock only to take the handles out of the set; closes them after releasing it.
void CloseConnectionHandles();

// The text stored when sending the upgrade request failed: the host in the narrow code page,
// cut at 127 bytes without splitting a character, and the error number.
std::string SendRequestFailureText(const WideString& host, DWORD error);
