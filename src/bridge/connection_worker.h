// The thread that does all of a connection's network work.
#pragma once

#include <cstddef>
#include <string>

#include "bridge/bridge_state.h"

constexpr std::size_t kReceiveBufferSize = 65536;

// The worker thread's first step, before its start is reported: the status becomes Connecting.
void MarkConnecting();

// The body of the worker thread: handshake, publication of the handles, receive loop, end.
void ConnectionWorker();

// Closes the published handles (WebSocket first, with close status 1000). Safe to call any
// number of times, from any thread. Takes handleLock.
void CloseConnectionHandles();

// The text stored when sending the upgrade request failed: the host in the narrow code page,
// cut at 127 bytes without splitting a character, and the error number.
std::string SendRequestFailureText(const WideString& host, DWORD error);
