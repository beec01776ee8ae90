// Unloading the shared library (dlclose, or process exit) stops a connection still open.
#include "bridge/connection_control.h"
#include "bridge/bridge_state.h"

namespace {

// How long unloading waits for a running worker; see the Windows entry point.
constexpr std::uint32_t kUnloadWaitMs = 3000;

__attribute__((destructor)) void StopConnectionAtUnload() {
  try {
    if (StopConnectionWithin(kUnloadWaitMs)) DestroyBridgeState();
  } catch (...) {
  }
}

}  // namespace
