// WinHTTP hands over one message (or part) per WinHttpWebSocketReceive; the DLL's own client (under
// Wine) takes whole text messages out of what one socket read brought, as the Linux provider does.
#if defined(_WIN32)

// First: winsock2.h must come before windows.h.
#include "platform/winsock_client/winsock_client.h"

#include <algorithm>
#include <cstdint>

#include "platform/websocket_receive.h"

std::size_t ReceiveBufferedTexts(HINTERNET socket, char* buffer, std::size_t size, std::size_t* bytes) {
  *bytes = 0;
  if (!net::UsesOwnClient()) return 0;
  DWORD used = 0;
  DWORD messages = 0;
  const auto length = static_cast<DWORD>(std::min<std::size_t>(size, UINT32_MAX));
  if (wsbridge::winsock_client::WinHttpWebSocketReceiveBufferedTexts(socket, buffer, length, &used,
                                                                     &messages) != 0) {
    return 0;
  }
  *bytes = used;
  return messages;
}

// No spin: under Wine every poll of a socket is a wineserver request, and WinHTTP has none.
void PrepareReceiving(HINTERNET /*socket*/) {}

#endif
