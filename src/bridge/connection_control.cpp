#include "bridge/connection_control.h"

#include <algorithm>
#include <chrono>

#include "bridge/bridge_state.h"
#include "bridge/close_frame_sender.h"
#include "bridge/connection_worker.h"
#include "bridge/outgoing_text.h"

namespace {

// How long a stop waits for the server to answer its close frame before it cuts the connection
// (closes the socket handle under the worker's receive).
constexpr std::uint32_t kCloseAnswerWaitMs = 1000;
// How long a stop waits for the closing thread to start writing its close frame: the thread's
// own wait for a send in progress (250 ms), and some room for the thread to wake.
constexpr std::uint32_t kCloseFrameStartWaitMs = 400;
// How long a stop waits for the worker once the connection is cut, before it leaves it behind.
constexpr std::uint32_t kCutWaitMs = 300;
// How long WsDisconnect and WsConnect wait for a worker that has not published its handles before
// they cut its handshake short (or, where the platform cannot, give it up).
constexpr std::uint32_t kHandshakeWaitMs = 50;

// True while the worker has not published its handles: it is in its handshake, or has ended.
bool HandshakeUnfinished() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.handleLock);
  return state.handles.socketHandle == nullptr;
}

// Has the close frame sent and leaves every handle open. The worker checks for a stop and then
// receives on its own copy of the socket handle; nothing can keep a stop from falling between
// the two, so the handle must still be valid when that receive starts (a closed handle's value
// may already belong to a new handle of someone else). With the handle left open, the receive
// gets the server's answer and the worker closes the handles itself.
// The closing thread writes the frame, under the connection's send turn so that it never lands
// inside a data frame; the stop only waits for it to start. True when the frame is on its way;
// false when a send kept the turn, or the closing thread is still inside an earlier close: the
// stop then cuts the connection without a close frame. A write that never returns (a peer that
// stops reading, or Wine's WinHTTP racing its own answer to a ping, which never ends) holds
// the closing thread, never the host's.
bool SendCloseFrame() {
  BridgeState& state = Bridge();
  return RequestCloseFrame(state.connection.load(), kCloseFrameStartWaitMs);
}

// Cuts a running handshake short where the platform can: the worker is disowned first, so the
// failure its cut handshake reports reaches nothing of the host's (the outcome of a handshake the
// host stopped is dropped, as when it is given up), then its calls are cancelled, and handles it
// published in the meantime are closed. True when the worker then ended in time.
template <typename WaitForWorker>
bool CutHandshake(WaitForWorker waitForWorker, std::uint32_t cutWaitMs) {
  DisownWorker();
  WakeInboxWaiter();
  if (!net::CancelHandshakes()) return false;
  CloseConnectionHandles();
  return waitForWorker(cutWaitMs);
}

// The stop shared by WsDisconnect, WsConnect and unload, up to the point where the worker has
// ended or been given up. waitForWorker(ms) waits for the worker's end; true when it has ended.
// handshakeWaitMs: how long to wait for a worker still in its handshake; cutWaitMs: how long to
// wait once the connection is cut.
template <typename WaitForWorker>
bool EndWorker(WaitForWorker waitForWorker, std::uint32_t handshakeWaitMs, std::uint32_t cutWaitMs) {
  BridgeState& state = Bridge();
  state.stopRequested.exchange(true);
  WakeInboxWaiter();  // a worker waiting for the host to read ends its wait
  WakeSendTurnWaiters();  // so does a host's message waiting for its turn
  if (!state.worker.HoldsThread()) return true;
  if (HandshakeUnfinished()) {
    // A worker whose handshake is over is ending (it failed, or the server closed): wait for it.
    if (waitForWorker(handshakeWaitMs)) return true;
    if (state.handshakeOver.load()) return waitForWorker(kCloseAnswerWaitMs + kCutWaitMs);
    // Still in its handshake: cut short, or given up. Published meanwhile: stopped like any
    // connection.
    if (HandshakeUnfinished()) return CutHandshake(waitForWorker, cutWaitMs);
  }
  // Without a close frame there is no answer to wait for: cut at once.
  if (SendCloseFrame() && waitForWorker(kCloseAnswerWaitMs)) return true;
  // No answer: closing the handle ends the receive (and a blocked send) where the platform can.
  // By now the worker has long been inside its receive.
  CloseConnectionHandles();
  return waitForWorker(cutWaitMs);
}

}  // namespace

void StopConnection() {
  BridgeState& state = Bridge();
  const bool ended =
      EndWorker([&state](std::uint32_t ms) { return state.worker.JoinWithin(ms); }, kHandshakeWaitMs,
                kCutWaitMs);
  if (!ended) {
    // A call that nothing can end now (a handshake, or a receive the platform does not cancel):
    // the worker runs on by itself and touches nothing of the host's any more.
    DisownWorker();
    WakeInboxWaiter();
    // Handles it published after the stop began are the stop's to close now: the worker saw the
    // stop before any receive and no longer touches them.
    CloseConnectionHandles();
    state.worker.LeaveBehind();
  }
  SetStatus(Disconnected);
}

void StartConnection(const WCHAR* host, std::int32_t port, const WCHAR* path, bool secure) {
  BridgeState& state = Bridge();
  if (state.worker.HoldsThread()) StopConnection();
  // A new connection: a send of the last one that never returned keeps only that one's turn.
  state.connection.fetch_add(1);
  WakeSendTurnWaiters();
  state.stopRequested.exchange(false);
  state.handshakeOver.exchange(false);
  PrepareCloseFrameSender();

  ConnectionSettings& settings = state.settings;
  settings.host = host != nullptr ? host : PLATFORM_WIDE("");
  settings.port = port;
  settings.path = path != nullptr ? path : PLATFORM_WIDE("");
  settings.secure = secure;

  ClearInbox();
  std::unique_ptr<WorkerStart> start(new (std::nothrow) WorkerStart);
  if (start) {
    start->generation = state.generation.load();
    start->connection = state.connection.load();
    start->settings = settings;
  }
  // The worker marks itself Connecting before WsConnect returns, so a host polling right after
  // never reads the status of the previous connection.
  if (!start || !state.worker.Start(MarkConnecting, ConnectionWorker, start.get())) {
    SetLastErrorText("Could not start the connection thread");
    SetStatus(Failed);
    return;
  }
  start.release();  // the worker's now
}

bool SendText(const WCHAR* text) {
  if (text == nullptr) return false;
  BridgeState& state = Bridge();
  if (state.status.load() != Connected || state.stopRequested.load()) return false;

  // The kept buffer when it is free, else one of this send's own. Given back (a large one freed)
  // whatever way the send ends.
  Utf8Text own;
  const bool kept = !state.sendTextTaken.exchange(true, std::memory_order_acquire);
  Utf8Text& message = kept ? state.sendText : own;
  struct GiveBack {
    BridgeState& state;
    bool kept;
    ~GiveBack() {
      if (!kept) return;
      if (state.sendText.capacity > kKeptUtf8Capacity) state.sendText = Utf8Text();
      state.sendTextTaken.store(false, std::memory_order_release);
    }
  } giveBack{state, kept};
  if (!ConvertToUtf8(text, message)) return false;

  // One whole send at a time: the connection's send turn is held from reading the socket handle
  // until the send has returned. handleLock is held only to read the handle: a send the network
  // does not take must not keep a stop from closing it.
  const std::uint32_t connection = state.connection.load();
  if (!TakeSendTurn(connection, SendKind::kMessage, kWaitWithoutLimit)) return false;
  HINTERNET socket = nullptr;
  {
    std::lock_guard<PlatformMutex> lock(state.handleLock);
    // Nothing may follow the close frame of a stop in progress.
    if (state.handles.socketHandle != nullptr && !state.handles.closeFrameSent &&
        !state.stopRequested.load() && state.status.load() == Connected) {
      socket = state.handles.socketHandle;
    }
  }
  const bool sent = socket != nullptr &&
                    net::WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                         message.bytes.get(), static_cast<DWORD>(message.size)) == 0;
  GiveBackSendTurn(connection);
  return sent;
}

bool StopConnectionWithin(std::uint32_t timeoutMs, AfterTheBound afterTheBound) {
  BridgeState& state = Bridge();
  const bool waitForTheEnd = afterTheBound == AfterTheBound::kWaitForTheEnd;
  const auto start = std::chrono::steady_clock::now();
  // What is left of the bound; once it is over, the waits of kWaitForTheEnd have no bound.
  const auto timeLeftMs = [start, timeoutMs, waitForTheEnd]() -> std::uint32_t {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start).count();
    if (spent < timeoutMs) return timeoutMs - static_cast<std::uint32_t>(spent);
    return waitForTheEnd ? kNoTimeLimit : 0;
  };
  // The worker's own close of its handles may need the loader lock, which this thread holds when
  // the system unloads the library: the worker leaves them to this thread.
  state.unloading.exchange(true);
  bool ended = EndWorker([&state, &timeLeftMs](std::uint32_t ms) {
    return state.worker.WaitDone(std::min(ms, timeLeftMs()));
  },
  // The library hold keeps unloads away from running handshakes: a worker met here is ending.
  // Once the connection is cut, the rest of the bound is the worker's: it has nowhere else to go.
  timeoutMs, timeoutMs);
  if (!ended && waitForTheEnd) {
    // Every wait of the worker ends at the cut (EndWorker has cut already, unless it gave up on a
    // handshake, which the library's hold keeps away from an unload): it is only finishing.
    CloseConnectionHandles();
    ended = state.worker.WaitDone(kNoTimeLimit);
  }
  if (!ended) {
    // Unloading: no new hold can be taken now; the library stays pinned for the worker instead.
    DisownWorker();
    WakeInboxWaiter();
    CloseConnectionHandles();
    state.worker.Abandon();
  }
  // Whatever the worker left published (it has ended, or been disowned and touches none of it).
  CloseConnectionHandles();
  // Until the platform has let go of every handle, it may still call into the library.
  const bool handlesGone = net::AwaitHandlesClosed(timeLeftMs());
  state.unloading.exchange(false);
  SetStatus(Disconnected);
  // The closing thread is idle by now, unless its close never returned.
  const bool closerEnded = EndCloseFrameSender(timeLeftMs());
  // A worker thread kept for the next connection holds no reference: it ends now.
  const bool parkedEnded = EndParkedThread(timeLeftMs());
  // Workers left behind earlier that are dropping their last hold (this unload is what that set
  // off): they leave the library's code within moments.
  const bool othersEnded = WaitLeftBehindThreads(timeLeftMs());
  return ended && handlesGone && closerEnded && parkedEnded && othersEnded;
}

void ForgetConnection() {
  Bridge().worker.Forget();
  ForgetCloseFrameSender();
}
