#include "bridge/bridge_state.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

// Builds the state when the library is loaded. It is destroyed only by the unload entry point,
// explicitly, after the worker has been stopped: left to the order of static destructors it could
// go before the unload code that still needs it.
class BridgeStateOwner {
 public:
  BridgeStateOwner() { new (storage_) BridgeState(); }
  BridgeStateOwner(const BridgeStateOwner&) = delete;
  BridgeStateOwner& operator=(const BridgeStateOwner&) = delete;

  BridgeState& State() { return *std::launder(reinterpret_cast<BridgeState*>(storage_)); }
  void Destroy() {
    if (alive_) {
      ReleaseInboxAtUnload();
      State().~BridgeState();
    }
    alive_ = false;
  }

 private:
  alignas(BridgeState) unsigned char storage_[sizeof(BridgeState)];
  bool alive_ = true;
};

BridgeStateOwner owner;

}  // namespace

BridgeState& Bridge() { return owner.State(); }

void SetStatus(ConnectionStatus status) { Bridge().status.exchange(status); }

namespace {

void StoreLastErrorTextLocked(BridgeState& state, const char* text) {
  std::size_t length = 0;
  while (length < kLastErrorTextSize - 1 && text[length] != '\0') ++length;
  std::memcpy(state.lastErrorText, text, length);
  state.lastErrorText[length] = '\0';
}

}  // namespace

void SetLastErrorText(const char* text) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  StoreLastErrorTextLocked(state, text);
}

bool WorkerIsCurrent(std::uint32_t generation) { return Bridge().generation.load() == generation; }

bool SetWorkerStatus(std::uint32_t generation, ConnectionStatus status) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (!WorkerIsCurrent(generation)) return false;
  state.status.exchange(status);
  return true;
}

bool SetWorkerErrorText(std::uint32_t generation, const char* text) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (!WorkerIsCurrent(generation)) return false;
  StoreLastErrorTextLocked(state, text);
  return true;
}

bool SetWorkerStatusAndText(std::uint32_t generation, ConnectionStatus status, const char* text) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (!WorkerIsCurrent(generation)) return false;
  StoreLastErrorTextLocked(state, text);
  state.status.exchange(status);
  return true;
}

bool MarkHandshakeOver(std::uint32_t generation) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (!WorkerIsCurrent(generation)) return false;
  state.handshakeOver.exchange(true);
  return true;
}

void DisownWorker() {
  BridgeState& state = Bridge();
  state.generation.fetch_add(1);
  // A write that read the old generation under one of these locks is finished once the lock is
  // taken here; every later one sees the new generation.
  { std::lock_guard<PlatformMutex> lock(state.handleLock); }
  { std::lock_guard<PlatformMutex> lock(state.inboxLock); }
}

bool TakeSendTurn(std::uint32_t connection, SendKind kind, std::uint32_t timeoutMs) {
  BridgeState& state = Bridge();
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<PlatformMutex> lock(state.sendLock);
  for (;;) {
    if (state.connection.load() != connection) return false;
    if (kind == SendKind::kMessage && state.stopRequested.load()) return false;
    if (!state.sendTurnTaken || state.sendTurnConnection != connection) break;
    if (timeoutMs == kWaitWithoutLimit) {
      state.sendTurnFreed.Wait(lock);
      continue;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start).count();
    if (spent >= timeoutMs) return false;
    state.sendTurnFreed.WaitFor(lock, timeoutMs - static_cast<std::uint32_t>(spent));
  }
  state.sendTurnTaken = true;
  state.sendTurnConnection = connection;
  return true;
}

void GiveBackSendTurn(std::uint32_t connection) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.sendLock);
  if (!state.sendTurnTaken || state.sendTurnConnection != connection) return;
  state.sendTurnTaken = false;
  state.sendTurnFreed.NotifyAll();
}

void WakeSendTurnWaiters() {
  BridgeState& state = Bridge();
  // Taken so that a waiter that has just checked the flags is already waiting when notified.
  std::lock_guard<PlatformMutex> lock(state.sendLock);
  state.sendTurnFreed.NotifyAll();
}

void DestroyBridgeState() { owner.Destroy(); }
