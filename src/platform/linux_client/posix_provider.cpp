// The provider's time-outs, readable from any thread.
#include "platform/linux_client/posix_provider.h"

#include <atomic>
#include <cstdint>

#include "platform/linux_client/posix_provider_handles.h"
#include "platform/linux_client/provider_transport.h"

namespace wsbridge::provider {

namespace {

// Each value on its own: a reader may see a mix of an old and a new setting while a test
// changes them, which is harmless for time-outs.
struct StoredTimeouts {
  std::atomic<std::int64_t> connectMs{ProviderTimeouts().connect.count()};
  std::atomic<std::int64_t> sendMs{ProviderTimeouts().send.count()};
  std::atomic<std::int64_t> receiveMs{ProviderTimeouts().receive.count()};
  std::atomic<std::int64_t> closeAnswerMs{ProviderTimeouts().closeAnswer.count()};
  std::atomic<std::int64_t> keepAliveMs{ProviderTimeouts().keepAlive.count()};
  std::atomic<std::int64_t> deadPeerMs{ProviderTimeouts().deadPeer.count()};
  std::atomic<std::int64_t> quietPingMs{ProviderTimeouts().quietPing.count()};
  std::atomic<std::int64_t> pingAnswerMs{ProviderTimeouts().pingAnswer.count()};
};

std::atomic<bool> keepResources{false};

StoredTimeouts& Stored() {
  static StoredTimeouts stored;
  return stored;
}

// Runs when the library is unloaded and when the process exits, in both cases after the bridge's
// own unload hook (a destructor of default priority, which runs earlier) has stopped the
// connection. 101 is the latest priority a program may ask for.
__attribute__((destructor(101))) void ReleaseProviderResources() {
  // A call stuck in a handshake that could not be stopped still uses them: keep them for it.
  if (keepResources.load() || LiveHandleObjects() != 0) return;
  ReleaseHandleRegistry();
  ReleaseTlsResources();
}

}  // namespace

void KeepProviderResourcesAtExit() { keepResources.store(true); }

ProviderTimeouts GetProviderTimeouts() {
  const StoredTimeouts& stored = Stored();
  ProviderTimeouts timeouts;
  timeouts.connect = std::chrono::milliseconds(stored.connectMs.load());
  timeouts.send = std::chrono::milliseconds(stored.sendMs.load());
  timeouts.receive = std::chrono::milliseconds(stored.receiveMs.load());
  timeouts.closeAnswer = std::chrono::milliseconds(stored.closeAnswerMs.load());
  timeouts.keepAlive = std::chrono::milliseconds(stored.keepAliveMs.load());
  timeouts.deadPeer = std::chrono::milliseconds(stored.deadPeerMs.load());
  timeouts.quietPing = std::chrono::milliseconds(stored.quietPingMs.load());
  timeouts.pingAnswer = std::chrono::milliseconds(stored.pingAnswerMs.load());
  return timeouts;
}

void SetProviderTimeouts(const ProviderTimeouts& timeouts) {
  StoredTimeouts& stored = Stored();
  stored.connectMs.store(timeouts.connect.count());
  stored.sendMs.store(timeouts.send.count());
  stored.receiveMs.store(timeouts.receive.count());
  stored.closeAnswerMs.store(timeouts.closeAnswer.count());
  stored.keepAliveMs.store(timeouts.keepAlive.count());
  stored.deadPeerMs.store(timeouts.deadPeer.count());
  stored.quietPingMs.store(timeouts.quietPing.count());
  stored.pingAnswerMs.store(timeouts.pingAnswer.count());
}

}  // namespace wsbridge::provider
