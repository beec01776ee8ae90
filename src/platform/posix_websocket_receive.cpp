// The library's own providers take whole text messages out of what one socket read brought.
#if !defined(_WIN32)

#include <algorithm>
#include <cstdint>

#include "platform/websocket_receive.h"

std::size_t ReceiveBufferedTexts(HINTERNET socket, char* buffer, std::size_t size, std::size_t* bytes) {
  *bytes = 0;
  DWORD used = 0;
  DWORD messages = 0;
  const auto length = static_cast<DWORD>(std::min<std::size_t>(size, UINT32_MAX));
  if (WinHttpWebSocketReceiveBufferedTexts(socket, buffer, length, &used, &messages) != 0) return 0;
  *bytes = used;
  return messages;
}

#endif
