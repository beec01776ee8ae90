// Unloading the shared library (dlclose, or process exit) stops a connection still open.
#include "bridge/connection_control.h"
#include "bridge/bridge_state.h"
#include "platform/linux_client/posix_provider.h"
#include "platform/worker_thread.h"

namespace {

// How long a dlclose waits for the server's answer to the close frame and for the worker, before
// it cuts the connection; see the Windows entry point. After the cut it waits for the library's
// threads without a bound: every wait of theirs ends at the cut, so they are only finishing, and
// no thread may be left in code that dlclose then unmaps.
constexpr std::uint32_t kUnloadWaitMs = 1800;

__attribute__((destructor)) void StopConnectionAtUnload() {
  // A worker still holding the library means the process is exiting in the middle of a
  // handshake (any dlclose would have found the hold). At exit nothing is waited for, as on
  // Windows: the server sees the TCP connection end, and the process's memory goes with it. The
  // library's threads may still run until the process ends, in code that stays mapped.
  if (WorkerHoldsLibrary() || ProcessIsExiting()) {
    // The provider's own exit step must not free what a thread is using, or about to use (a
    // handshake may not have made its first handle yet).
    wsbridge::provider::KeepProviderResourcesAtExit();
    ForgetConnection();
    return;
  }
  try {
    if (StopConnectionWithin(kUnloadWaitMs, AfterTheBound::kWaitForTheEnd)) DestroyBridgeState();
  } catch (...) {
  }
}

}  // namespace
