// WinHTTP hands over one message (or part) per WinHttpWebSocketReceive.
#if defined(_WIN32)

#include "platform/websocket_receive.h"

std::size_t ReceiveBufferedTexts(HINTERNET, char*, std::size_t, std::size_t* bytes) {
  *bytes = 0;
  return 0;
}

#endif
