#include "bridge/inbox.h"

#include <utility>

#include "bridge/bridge_state.h"

void PushMessage(const Message& bytes) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  state.inbox.push_back(bytes);
}

void PushMessage(Message&& bytes) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  state.inbox.push_back(std::move(bytes));
}

void PushMessage(std::uint32_t generation, Message&& bytes) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (!WorkerIsCurrent(generation)) return;
  state.inbox.push_back(std::move(bytes));
}

bool HasMessage() { return !Bridge().inbox.empty(); }

std::optional<Message> TakeMessage() {
  Inbox& inbox = Bridge().inbox;
  if (inbox.empty()) return std::nullopt;
  // Moved out rather than copied: taking a message never allocates, so it cannot fail.
  std::optional<Message> front(std::move(inbox.front()));
  inbox.pop_front();
  return front;
}

void ClearInbox() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  Inbox().swap(state.inbox);
}
