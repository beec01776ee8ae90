// Closing a WebSocket from the library's side without waiting long for the server's answer.
#pragma once

#include "platform/platform_api.h"

// Sends the close frame with status 1000 and no reason. Returns once it is sent, or after a short
// bounded wait for the server's answer; never for as long as a server that stays silent could
// make it.
void CloseWebSocket(HINTERNET socket);
