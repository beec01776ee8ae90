// Unloading the shared library (dlclose, or process exit) stops a connection still open.
#include "bridge/connection_control.h"
#include "bridge/bridge_state.h"
#include "platform/linux_client/posix_provider.h"
#include "platform/worker_thread.h"

namespace {

// How long unloading waits for a running worker; see the Windows entry point.
constexpr std::uint32_t kUnloadWaitMs = 1800;

__attribute__((destructor)) void StopConnectionAtUnload() {
  // A worker still holding the library means the process is exiting in the middle of a
  // handshake: nothing can be waited for, and the process's memory goes with it.
  if (WorkerHoldsLibrary()) {
    // The handshake may not have made its first handle yet: the provider's own exit step must
    // not free what it is about to use.
    wsbridge::provider::KeepProviderResourcesAtExit();
    ForgetConnection();
    return;
  }
  try {
    if (StopConnectionWithin(kUnloadWaitMs)) DestroyBridgeState();
  } catch (...) {
  }
}

}  // namespace
