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
  state.inboxBytes.store(state.inboxBytes.load(std::memory_order_relaxed) + cost, std::memory_order_relaxed);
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

void PushMessage(std::uint32_t generation, Message&& bytes) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (!WorkerIsCurrent(generation)) return;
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
  const std::size_t before = state.inboxBytes.load(std::memory_order_relaxed);
  state.inboxBytes.store(before - cost, std::memory_order_relaxed);
  if (before > kInboxMarkBytes && before - cost <= kInboxMarkBytes) state.inboxRoom.NotifyAll();
  return front;
}

void ClearInbox() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  Inbox().swap(state.inbox);
  state.inboxBytes.store(0, std::memory_order_relaxed);
  state.inboxRoom.NotifyAll();
}

void WaitForInboxRoom(std::uint32_t generation) {
  BridgeState& state = Bridge();
  // Only the worker adds to the count, so a value at or under the mark seen here stays so until it
  // pushes again: no lock on the way of a host that keeps up.
  if (state.inboxBytes.load(std::memory_order_relaxed) <= kInboxMarkBytes) return;
  std::unique_lock<PlatformMutex> lock(state.inboxLock);
  while (state.inboxBytes.load(std::memory_order_relaxed) > kInboxMarkBytes &&
         !state.stopRequested.load() && WorkerIsCurrent(generation)) {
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
