#include "bridge/connection_control.h"

#include <algorithm>

#include "bridge/bridge_state.h"
#include "bridge/connection_worker.h"
#include "bridge/outgoing_text.h"
#include "platform/websocket_close.h"

namespace {

// How long a stop waits for the server to answer its close frame before it closes the socket
// handle under the worker's receive.
constexpr std::uint32_t kCloseAnswerWaitMs = 1000;

// Sends the close frame and leaves every handle open. The worker checks for a stop and then
// receives on its own copy of the socket handle; nothing can keep a stop from falling between
// the two, so the handle must still be valid when that receive starts (a closed handle's value
// may already belong to a new handle of someone else). With the handle left open, the receive
// gets the server's answer and the worker closes the handles itself.
void SendCloseFrame() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.handleLock);
  HandleSet& handles = state.handles;
  if (handles.socketHandle == nullptr || handles.closeFrameSent) return;
  CloseWebSocket(handles.socketHandle);
  handles.closeFrameSent = true;
}

}  // namespace

void StopConnection() {
  BridgeState& state = Bridge();
  state.stopRequested.exchange(true);
  WakeInboxWaiter();  // a worker waiting for the host to read ends its wait
  SendCloseFrame();
  if (!state.worker.JoinWithin(kCloseAnswerWaitMs)) {
    // No answer: closing the handle ends the receive. By now the worker has long been inside it.
    CloseConnectionHandles();
    state.worker.Join();
  }
  SetStatus(Disconnected);
}

void StartConnection(const WCHAR* host, std::int32_t port, const WCHAR* path, bool secure) {
  BridgeState& state = Bridge();
  if (state.worker.HoldsThread()) StopConnection();
  state.stopRequested.exchange(false);

  ConnectionSettings& settings = state.settings;
  settings.host = host != nullptr ? host : PLATFORM_WIDE("");
  settings.port = port;
  settings.path = path != nullptr ? path : PLATFORM_WIDE("");
  settings.secure = secure;

  ClearInbox();
  // The worker marks itself Connecting before WsConnect returns, so a host polling right after
  // never reads the status of the previous connection.
  if (!state.worker.Start(MarkConnecting, ConnectionWorker)) {
    SetLastErrorText("Could not start the connection thread");
    SetStatus(Failed);
  }
}

bool SendText(const WCHAR* text) {
  if (text == nullptr) return false;
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.handleLock);
  // Nothing may follow the close frame of a stop in progress.
  if (state.handles.socketHandle == nullptr || state.handles.closeFrameSent) return false;
  if (state.status.load() != Connected) return false;

  Utf8Text message;
  if (!ConvertToUtf8(text, message)) return false;
  return WinHttpWebSocketSend(state.handles.socketHandle,
                              WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, message.bytes.get(),
                              static_cast<DWORD>(message.size)) == 0;
}

bool StopConnectionWithin(std::uint32_t timeoutMs) {
  BridgeState& state = Bridge();
  state.stopRequested.exchange(true);
  WakeInboxWaiter();  // a worker waiting for the host to read ends its wait
  SendCloseFrame();
  const std::uint32_t answerWaitMs = std::min(kCloseAnswerWaitMs, timeoutMs);
  bool ended = state.worker.WaitDone(answerWaitMs);
  if (!ended) {
    CloseConnectionHandles();
    ended = state.worker.WaitDone(timeoutMs - answerWaitMs);
  }
  if (!ended) state.worker.Forget();
  SetStatus(Disconnected);
  return ended;
}

void ForgetConnection() { Bridge().worker.Forget(); }
