// The library's entry point on Windows.
#include <windows.h>

#include "bridge/bridge_state.h"
#include "bridge/connection_control.h"

namespace {

// How long an unload waits for the worker. A worker holds the library loaded during its
// handshake, so an unload only ever meets one that is receiving or ending, and that one ends
// within milliseconds of its handles closing. The bound is for the unforeseen.
constexpr DWORD kUnloadWaitMs = 1800;

// Keeps this module mapped for the rest of the process, for a worker that did not end in time and
// will still run its code.
void PinThisModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinThisModule), &self);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (reserved != nullptr) {
      // Process exit: the system has ended every other thread already. Nothing to wait for or
      // to free: the process's memory goes with it.
      ForgetConnection();
    } else {
      try {
        if (StopConnectionWithin(kUnloadWaitMs)) {
          DestroyBridgeState();
        } else {
          PinThisModule();
        }
      } catch (...) {
      }
    }
  }
  return TRUE;
}
