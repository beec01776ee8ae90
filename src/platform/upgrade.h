// Completing the WebSocket upgrade only when the server switched protocols.
#pragma once

#include "platform/platform_api.h"

// Returns the WebSocket handle for a request whose response has been received, or null when the
// server did not answer 101 Switching Protocols with the Sec-WebSocket-Accept its key asks for,
// or the upgrade could not be completed. Some WinHTTP implementations hand back a handle even for
// a 200 or 403 answer or a wrong Sec-WebSocket-Accept, so both are checked first.
HINTERNET CompleteWebSocketUpgrade(HINTERNET request);
