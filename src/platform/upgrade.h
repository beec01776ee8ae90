// Completing the WebSocket upgrade only when the server switched protocols.
#pragma once

#include "platform/platform_api.h"

// Returns the WebSocket handle for a request whose response has been received, or null when the
// server did not answer 101 Switching Protocols or the upgrade could not be completed. Some
// WinHTTP implementations hand back a handle even for a 200 or 403 answer, so the status is
// checked first.
HINTERNET CompleteWebSocketUpgrade(HINTERNET request);
