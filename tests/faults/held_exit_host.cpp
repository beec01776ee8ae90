// A host that exits while its handshake has not yet made its first handle (as behind a slow name
// lookup): the held library (held_library.h) holds the worker before its WinHttpOpen, and the
// host returns from main. At exit the library's destructor runs while that thread still runs, and
// the provider's exit step after it; then the held library lets the handshake go on, which must
// find the provider's state where it was. Linux only: on Windows the system ends every other
// thread before the library hears of the exit.
//
//   WSB_HELD_LIBRARY=PATH WSB_FAULT_PORT=PORT held_exit_host
//
// Exits 0 when the exit went as a host's exit should; 3 (from the held library) when the
// handshake did not come back from its call after the exit steps, 2 when the case could not be
// set up. A crash (the handshake used what was freed) ends it by a signal.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bridge_library.h"
#include "held_library.h"

namespace {

// Never unloaded: the process exits with the library loaded, as the case wants (held by a global,
// so that a leak checker sees it reachable).
wsbcat::BridgeLibrary* library = nullptr;

int Fail(const char* what) {
  std::fprintf(stderr, "held_exit_host: %s\n", what);
  return 2;
}

}  // namespace

int main() {
  const char* path = std::getenv("WSB_HELD_LIBRARY");
  const char* portText = std::getenv("WSB_FAULT_PORT");
  if (path == nullptr || portText == nullptr) return Fail("WSB_HELD_LIBRARY or WSB_FAULT_PORT is not set");
  const int port = std::atoi(portText);
  library = new wsbcat::BridgeLibrary;
  std::string error;
  if (!library->Load(path, &error)) return Fail(error.c_str());
  void* module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  const auto arm = reinterpret_cast<WsbHoldArmFunction>(dlsym(module, "WsbHoldArm"));
  const auto waiting = reinterpret_cast<WsbHoldWaitingFunction>(dlsym(module, "WsbHoldWaiting"));
  if (arm == nullptr || waiting == nullptr) return Fail("not the held library");
  if (arm(kHeldBeforeSession) != 1) return Fail("the hold could not be armed");

  const wsbcat::BridgeFunctions ws = library->Functions();
  const std::u16string host = u"127.0.0.1";
  const std::u16string target = u"/silent?hold=30";
  ws.WsConnect(reinterpret_cast<const WsChar16*>(host.c_str()), port,
               reinterpret_cast<const WsChar16*>(target.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() != 1) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail("the handshake was never held");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
