// The library's own providers take whole text messages out of what one socket read brought, and
// the Linux provider spins briefly before its receive sleeps.
#if !defined(_WIN32)

#include <sched.h>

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

void PrepareReceiving(HINTERNET socket) {
  // On one processor the spin would only keep the host's thread from running.
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof(usable), &usable) != 0 || CPU_COUNT(&usable) < 2) return;
  WinHttpWebSocketSetReceiveSpin(socket, kReceiveSpinMicroseconds);
}

#endif
