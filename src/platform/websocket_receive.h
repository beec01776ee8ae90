// Receiving several small messages per call where the platform can hand them over, and the
// receive spin where it pays.
#pragma once

#include <cstddef>

#include "platform/platform_api.h"

// Takes the whole text messages that have already arrived on socket, without waiting for the
// network, into buffer: each as a 32-bit length (the machine's byte order) followed by its bytes.
// Returns how many; *bytes says how much of buffer they fill. 0 when there are none, and always
// where the platform has no such call (WinHTTP): the next WinHttpWebSocketReceive then takes
// what comes next, as it would have anyway.
std::size_t ReceiveBufferedTexts(HINTERNET socket, char* buffer, std::size_t size, std::size_t* bytes);

// Called once on the worker's thread before it starts receiving on socket. The worker receives on
// a thread of its own while the host sends on another, so every reply would wake a sleeping
// thread, which costs more than the round trip on a virtual machine: where the platform has the
// receive spin (the library's own Linux provider) and the process may run on more than one
// processor, the receive polls the socket for kReceiveSpinMicroseconds after the connection's last
// traffic before it sleeps. A quiet connection sleeps as before; the cost is at most that much
// processor time per message received or sent.
constexpr unsigned kReceiveSpinMicroseconds = 50;
void PrepareReceiving(HINTERNET socket);
