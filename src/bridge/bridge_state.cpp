#include "bridge/bridge_state.h"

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

void SetLastErrorText(const char* text) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  std::size_t length = 0;
  while (length < kLastErrorTextSize - 1 && text[length] != '\0') ++length;
  std::memcpy(state.lastErrorText, text, length);
  state.lastErrorText[length] = '\0';
}

void DestroyBridgeState() { owner.Destroy(); }
