// The seven exported functions. Each checks its arguments, does its work and leaves through one
// exit; nothing unwinds into the host: a failure inside (which can only be running out of memory)
// gives the function's "nothing done" result.
#include "orvanel_wsbridge32.h"

#include <cstring>

#include "bridge/bridge_state.h"
#include "bridge/connection_control.h"
#include "platform/worker_thread.h"

static_assert(sizeof(WsChar16) == sizeof(WCHAR), "host strings are UTF-16");

namespace {

const WCHAR* FromHost(const WsChar16* text) { return reinterpret_cast<const WCHAR*>(text); }

}  // namespace

extern "C" {

WSBRIDGE_API int WSBRIDGE_CALL WsConnect(const WsChar16* host, int port, const WsChar16* path, int secure) {
  TakeOfferedHold();
  try {
    StartConnection(FromHost(host), port, FromHost(path), secure != 0);
  } catch (...) {
    // The settings could not be stored: no worker was started.
    SetLastErrorText("Out of memory");
    SetStatus(Failed);
  }
  return 1;
}

WSBRIDGE_API void WSBRIDGE_CALL WsDisconnect(void) {
  TakeOfferedHold();
  try {
    StopConnection();
  } catch (...) {
  }
}

// A worker whose handshake has succeeded offers its library hold to the host's next call; every
// export takes it first (see TakeOfferedHold).
WSBRIDGE_API int WSBRIDGE_CALL WsGetStatus(void) {
  TakeOfferedHold();
  return Bridge().status.load();
}

WSBRIDGE_API int WSBRIDGE_CALL WsHasMessages(void) {
  TakeOfferedHold();
  return HasMessage() ? 1 : 0;
}

WSBRIDGE_API int WSBRIDGE_CALL WsReadMessage(char* buffer, int bufferSize) {
  TakeOfferedHold();
  if (buffer == nullptr || bufferSize <= 0) return 0;
  // Allocates nothing and cannot throw.
  return TakeMessageInto(buffer, static_cast<std::size_t>(bufferSize));
}

WSBRIDGE_API int WSBRIDGE_CALL WsSendMessage(const WsChar16* text) {
  TakeOfferedHold();
  try {
    return SendText(FromHost(text)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

WSBRIDGE_API int WSBRIDGE_CALL WsGetLastError(char* buffer, int bufferSize) {
  TakeOfferedHold();
  if (buffer == nullptr || bufferSize <= 0) return 0;
  try {
    BridgeState& state = Bridge();
    std::lock_guard<PlatformMutex> lock(state.inboxLock);
    const std::size_t last = static_cast<std::size_t>(bufferSize) - 1;
    std::size_t length = 0;
    while (length < last && length < kLastErrorTextSize && state.lastErrorText[length] != '\0') {
      buffer[length] = state.lastErrorText[length];
      ++length;
    }
    // Every position after the text is cleared, as far as the host says its buffer reaches.
    std::memset(buffer + length, 0, last - length + 1);
    return static_cast<int>(length);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
