// WinHTTP's WinHttpWebSocketClose waits for the server's close answer for as long as its receive
// time-out (measured under Wine: 30 s, with the unload waiting on it), and reads that answer on
// the closing thread while the worker may be receiving on the same socket. Shutdown sends the
// close frame and returns; closing the handle then ends the worker's receive.
#if defined(_WIN32)

#include "platform/websocket_close.h"

void CloseWebSocket(HINTERNET socket) {
  net::WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
}

#endif
