// The closing thread writes the close frames of stops.
//
// Threads: host threads (WsConnect prepares the thread, a stop puts a request into its mailbox
// and waits for the decision, unload tells it to quit; one host thread at a time, so
// BridgeState::closer needs no lock) and the closing thread. The mailbox's lock guards every field
// of the mailbox; a request, a withdrawal, a decision, the end of a write, quit and leftBehind each
// notify `changed`, which is what both sides wait on. The closing thread holds no lock of the
// bridge across its write; it holds the connection's send turn, which only it gives back. A
// thread left behind owns its mailbox alone and frees it.
#include "bridge/close_frame_sender.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

#include "bridge/bridge_state.h"
#include "platform/websocket_close.h"

namespace {

// How long the closing thread waits for a send in progress before it gives up on the close frame
// (the stop then cuts the connection without one).
constexpr std::uint32_t kSendTurnWaitMs = 250;

}  // namespace

// The closing thread's mailbox. Owned by BridgeState::closer while the thread serves the host; a
// thread left behind owns it alone and frees it when its call returns.
struct CloseFrameSender {
  PlatformMutex lock;
  PlatformCondition changed;
  // Guarded by lock:
  std::uint32_t requested = 0;          // number of the latest request
  std::uint32_t requestConnection = 0;  // the connection it is for
  std::uint32_t answered = 0;           // the latest request the thread has decided on
  std::uint32_t withdrawn = 0;          // a request whose stop stopped waiting: not to be written
  bool writing = false;                 // the answered request's frame is being written
  bool inCall = false;                  // the thread is inside the close call
  bool quit = false;                    // unload: end the thread
  bool leftBehind = false;              // nobody serves this mailbox any more
};

namespace {

// The socket handle of connection, with its close frame marked as sent, and the send turn held;
// null (and no turn held) when a send keeps the turn or there is nothing to close.
HINTERNET TakeCloseFrameSocket(std::uint32_t connection) {
  BridgeState& state = Bridge();
  if (!TakeSendTurn(connection, SendKind::kClose, kSendTurnWaitMs)) return nullptr;
  HINTERNET socket = nullptr;
  {
    std::lock_guard<PlatformMutex> lock(state.handleLock);
    HandleSet& handles = state.handles;
    if (state.connection.load() == connection && handles.socketHandle != nullptr &&
        !handles.closeFrameSent) {
      socket = handles.socketHandle;
      handles.closeFrameSent = true;
    }
  }
  if (socket == nullptr) GiveBackSendTurn(connection);
  return socket;
}

// Whether socket is still connection's published handle, right before the close frame's call:
// the thread may have stood still since it took the handle (a busy machine), for longer than the
// stop waits, and the stop may have cut the connection meanwhile. The cut takes the handles out
// under handleLock, and a newer connection has a newer number, so a handle found here is not
// closed yet; what is left is the moment between this check and the call, as for a host's send.
bool StillPublished(std::uint32_t connection, HINTERNET socket) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.handleLock);
  return state.connection.load() == connection && state.handles.socketHandle == socket;
}

std::atomic<void (*)()> decidedHook{nullptr};

void NoFirstStep(void*) {}

void CloseFrameSenderRoutine(void* argument) {
  auto* sender = static_cast<CloseFrameSender*>(argument);
  std::unique_lock<PlatformMutex> lock(sender->lock);
  for (;;) {
    while (sender->requested == sender->answered && !sender->quit && !sender->leftBehind) {
      sender->changed.Wait(lock);
    }
    if (sender->leftBehind) break;
    if (sender->requested == sender->answered) return;  // quit: the unload frees the mailbox
    const std::uint32_t number = sender->requested;
    const std::uint32_t connection = sender->requestConnection;
    lock.unlock();
    HINTERNET socket = TakeCloseFrameSocket(connection);
    lock.lock();
    if (socket != nullptr && sender->withdrawn == number) {
      // The stop has gone on to cut the connection: the handle may be closed already.
      GiveBackSendTurn(connection);
      socket = nullptr;
    }
    sender->answered = number;
    sender->writing = socket != nullptr;
    sender->inCall = socket != nullptr;
    sender->changed.NotifyAll();
    if (socket == nullptr) continue;
    lock.unlock();
    // No lock of the bridge held: a stop that stops waiting for this call can cut the connection
    // (closing the handle under the call, as under a blocked send) and return.
    if (void (*hook)() = decidedHook.load()) hook();
    if (StillPublished(connection, socket)) CloseWebSocket(socket);
    GiveBackSendTurn(connection);
    lock.lock();
    sender->inCall = false;
    sender->changed.NotifyAll();
  }
  lock.unlock();
  delete sender;
}

}  // namespace

void PrepareCloseFrameSender() {
  BridgeState& state = Bridge();
  if (state.closer != nullptr) {
    CloseFrameSender* sender = state.closer;
    {
      std::lock_guard<PlatformMutex> lock(sender->lock);
      if (!sender->inCall && sender->requested == sender->answered) return;  // ready
      // Still inside an earlier connection's close (or deciding on it): it ends by itself.
      sender->leftBehind = true;
      sender->changed.NotifyAll();
    }
    state.closer = nullptr;
    state.closerThread.LeaveBehind();
  }
  auto* sender = new (std::nothrow) CloseFrameSender;
  if (sender == nullptr) return;
  if (!state.closerThread.Start(NoFirstStep, CloseFrameSenderRoutine, sender)) {
    delete sender;
    return;
  }
  // The thread lives as long as the library is loaded; its reference must not keep it loaded.
  state.closerThread.DropStartHold();
  state.closer = sender;
}

bool RequestCloseFrame(std::uint32_t connection, std::uint32_t waitMs) {
  CloseFrameSender* sender = Bridge().closer;
  if (sender == nullptr) return false;
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<PlatformMutex> lock(sender->lock);
  if (sender->inCall || sender->requested != sender->answered) return false;  // still busy
  const std::uint32_t number = ++sender->requested;
  sender->requestConnection = connection;
  sender->changed.NotifyAll();
  while (sender->answered != number) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start).count();
    if (spent >= waitMs) {
      sender->withdrawn = number;  // the cut may follow at once: the frame must not start after it
      return false;
    }
    sender->changed.WaitFor(lock, waitMs - static_cast<std::uint32_t>(spent));
  }
  return sender->writing;
}

bool EndCloseFrameSender(std::uint32_t timeoutMs) {
  BridgeState& state = Bridge();
  CloseFrameSender* sender = state.closer;
  if (sender == nullptr) return true;
  {
    std::lock_guard<PlatformMutex> lock(sender->lock);
    sender->quit = true;
    sender->changed.NotifyAll();
  }
  state.closer = nullptr;
  if (state.closerThread.WaitDone(timeoutMs)) {
    delete sender;
    return true;
  }
  // Inside a close that did not return: the thread frees its mailbox itself once it does.
  {
    std::lock_guard<PlatformMutex> lock(sender->lock);
    sender->leftBehind = true;
    sender->changed.NotifyAll();
  }
  state.closerThread.Abandon();
  return false;
}

void SetCloseFrameDecidedHook(void (*hook)()) { decidedHook.store(hook); }

void ForgetCloseFrameSender() {
  BridgeState& state = Bridge();
  state.closer = nullptr;
  state.closerThread.Forget();
}
