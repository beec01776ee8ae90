// Receiving several small messages per call where the platform can hand them over.
#pragma once

#include <cstddef>

#include "platform/platform_api.h"

// Takes the whole text messages that have already arrived on socket, without waiting for the
// network, into buffer: each as a 32-bit length (the machine's byte order) followed by its bytes.
// Returns how many; *bytes says how much of buffer they fill. 0 when there are none, and always
// where the platform has no such call (WinHTTP): the next WinHttpWebSocketReceive then takes
// what comes next, as it would have anyway.
std::size_t ReceiveBufferedTexts(HINTERNET socket, char* buffer, std::size_t size, std::size_t* bytes);
