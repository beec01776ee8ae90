// The library's own providers bound the wait for the server's close answer themselves.
#if !defined(_WIN32)

#include "platform/websocket_close.h"

void CloseWebSocket(HINTERNET socket) {
  net::WinHttpWebSocketClose(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
}

#endif
