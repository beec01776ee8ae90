#include "bridge/inbox.h"

#include <utility>

#include "bridge/bridge_state.h"

namespace {

// The heap's header and rounding for one allocation, on the platforms the library is built for
// (glibc: 8 bytes of header, 16-byte chunks; the Windows heap: 8 bytes, 8-byte granules), with
// room to spare.
constexpr std::size_t kHeapBlockOverhead = 32;

void Append(BridgeState& state, Message&& message) {
  const std::size_t cost = InboxCost(message);
  state.inbox.push_back(std::move(message));
  state.inboxBytes += cost;
}

}  // namespace

std::size_t InboxCost(const Message& message) {
  // The string object itself sits in the queue's blocks; its characters, when they do not fit in
  // the object, in a heap block of their own (capacity and terminator).
  return sizeof(Message) + message.capacity() + 1 + kHeapBlockOverhead;
}

void PushMessage(const Message& bytes) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  Append(state, Message(bytes));
}

void PushMessage(Message&& bytes) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  Append(state, std::move(bytes));
}

bool HasMessage() { return !Bridge().inbox.empty(); }

std::optional<Message> TakeMessage() {
  BridgeState& state = Bridge();
  Inbox& inbox = state.inbox;
  if (inbox.empty()) return std::nullopt;
  const std::size_t cost = InboxCost(inbox.front());
  // Moved out rather than copied: taking a message never allocates, so it cannot fail.
  std::optional<Message> front(std::move(inbox.front()));
  inbox.pop_front();
  const bool wasOverMark = state.inboxBytes > kInboxMarkBytes;
  state.inboxBytes -= cost;
  if (wasOverMark && state.inboxBytes <= kInboxMarkBytes) state.inboxRoom.NotifyAll();
  return front;
}

void ClearInbox() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  Inbox().swap(state.inbox);
  state.inboxBytes = 0;
  state.inboxRoom.NotifyAll();
}

void WaitForInboxRoom() {
  BridgeState& state = Bridge();
  std::unique_lock<PlatformMutex> lock(state.inboxLock);
  while (state.inboxBytes > kInboxMarkBytes && !state.stopRequested.load()) {
    state.inboxRoom.Wait(lock);
  }
}

void WakeInboxWaiter() {
  BridgeState& state = Bridge();
  // Taking the lock orders this after the waiter's check of stopRequested: either it saw the
  // flag, or it is already waiting and gets the notification.
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  state.inboxRoom.NotifyAll();
}
