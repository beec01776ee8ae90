// The library's own providers bound the wait for the server's close answer themselves, free a
// handle when its close returns, and cannot cut a handshake short (a stop gives it up).
#if !defined(_WIN32)

#include "platform/websocket_close.h"

void CloseWebSocket(HINTERNET socket) {
  net::WinHttpWebSocketClose(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
}

namespace net {

bool CancelHandshakes() { return false; }

bool AwaitHandlesClosed(std::uint32_t /*timeoutMs*/) { return true; }

}  // namespace net

#endif
