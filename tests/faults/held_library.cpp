// Linked into the held library only (held_library.h): the holds, around the platform calls the
// bridge makes, wrapped at link time (--wrap=NAME sends the bridge's calls of NAME to
// __wrap_NAME; __real_NAME is the call itself). The names are the mangled ones of the platform
// calls, given by the build (WSB_HELD_OPEN, WSB_HELD_RECEIVE, WSB_HELD_CLOSE) with the same
// --wrap options: a name that no longer matches leaves __real_NAME undefined, and the link fails.
//
// Threads: a host thread arms and releases; a worker (or the closing thread) waits at a hold.
// Everything below is guarded by holdLock, and waited for on holdChanged.
#include "held_library.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform_api.h"
#include "platform/platform_mutex.h"

#if defined(_WIN32)
#define WSB_HELD_EXPORT extern "C" __declspec(dllexport)
#else
#include <unistd.h>

#include <chrono>
#define WSB_HELD_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#define WSB_HELD_PASTE(prefix, name) prefix##name
#define WSB_HELD_WRAP(name) WSB_HELD_PASTE(__wrap_, name)
#define WSB_HELD_REAL(name) WSB_HELD_PASTE(__real_, name)

namespace {

// Destroyed only once no thread waits at a hold (Linux, below): a condition destroyed under a
// waiter blocks, and an unload that let a held thread go must be seen returning.
struct Holds {
  PlatformMutex lock;
  PlatformConditionVariable changed;
  int armedPoint = 0;
  int waitingAt = 0;  // the point a thread waits at, or 0
  bool released = false;
  bool heldCallReturned = false;  // the call held before it has returned since
  bool closeReturned = false;     // the last close frame's call has returned
  bool receiveCameLate = false;
};

Holds* const theHolds = new Holds;

Holds& TheHolds() { return *theHolds; }

// Waits at point when the hold is armed there, until it is holds.released. True when it waited.
bool HoldAt(int point) {
  Holds& holds = TheHolds();
  std::unique_lock<PlatformMutex> lock(holds.lock);
  if (holds.armedPoint != point) return false;
  holds.armedPoint = 0;
  holds.waitingAt = point;
  holds.released = false;
  holds.heldCallReturned = false;
  holds.changed.notify_all();
  while (!holds.released) holds.changed.wait(lock);
  holds.waitingAt = 0;
  if (point == kHeldBeforeReceive) holds.receiveCameLate = holds.closeReturned;
  return true;
}

void NoteHeldCallReturned() {
  Holds& holds = TheHolds();
  std::lock_guard<PlatformMutex> lock(holds.lock);
  holds.heldCallReturned = true;
  holds.changed.notify_all();
}

}  // namespace

extern "C" {
HINTERNET WSB_HELD_REAL(WSB_HELD_OPEN)(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName,
                                       LPCWSTR proxyBypass, DWORD flags);
DWORD WSB_HELD_REAL(WSB_HELD_RECEIVE)(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                      DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType);
DWORD WSB_HELD_REAL(WSB_HELD_CLOSE)(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);

HINTERNET WSB_HELD_WRAP(WSB_HELD_OPEN)(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName,
                                       LPCWSTR proxyBypass, DWORD flags) {
  const bool held = HoldAt(kHeldBeforeSession);
  HINTERNET session = WSB_HELD_REAL(WSB_HELD_OPEN)(agent, accessType, proxyName, proxyBypass, flags);
  if (held) NoteHeldCallReturned();
  return session;
}

DWORD WSB_HELD_WRAP(WSB_HELD_RECEIVE)(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                      DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  const bool held = HoldAt(kHeldBeforeReceive);
  const DWORD result =
      WSB_HELD_REAL(WSB_HELD_RECEIVE)(socket, buffer, bufferLength, bytesRead, bufferType);
  if (held) NoteHeldCallReturned();
  HoldAt(kHeldAfterReceive);
  return result;
}

// The close frame's call (the stop's and the unload's, on the closing thread).
DWORD WSB_HELD_WRAP(WSB_HELD_CLOSE)(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  Holds& holds = TheHolds();
  {
    std::lock_guard<PlatformMutex> lock(holds.lock);
    holds.closeReturned = false;
  }
  const DWORD result = WSB_HELD_REAL(WSB_HELD_CLOSE)(socket, status, reason, reasonLength);
  std::lock_guard<PlatformMutex> lock(holds.lock);
  holds.closeReturned = true;
  return result;
}
}

WSB_HELD_EXPORT int WsbHoldArm(int point) {
  Holds& holds = TheHolds();
  if (point != kHeldBeforeSession && point != kHeldBeforeReceive && point != kHeldAfterReceive) return 0;
  std::lock_guard<PlatformMutex> lock(holds.lock);
  holds.armedPoint = point;
  holds.receiveCameLate = false;
  return 1;
}

WSB_HELD_EXPORT int WsbHoldWaiting() {
  Holds& holds = TheHolds();
  std::lock_guard<PlatformMutex> lock(holds.lock);
  return holds.waitingAt != 0 ? 1 : 0;
}

WSB_HELD_EXPORT void WsbHoldRelease() {
  Holds& holds = TheHolds();
  std::lock_guard<PlatformMutex> lock(holds.lock);
  holds.armedPoint = 0;
  holds.released = true;
  holds.changed.notify_all();
}

WSB_HELD_EXPORT int WsbHeldReceiveCameLate() {
  Holds& holds = TheHolds();
  std::lock_guard<PlatformMutex> lock(holds.lock);
  return holds.receiveCameLate ? 1 : 0;
}

#if !defined(_WIN32)
// Runs after the library's own exit steps (the bridge's destructor, then the provider's of
// priority 101; this one, 100, comes after both), at a dlclose and at a process exit.
// A process exiting while a handshake waits before its first handle (kHeldBeforeSession): the
// handshake goes on now and must find the provider's state where it was. When its call does not
// come back in time (it met freed state), the exit fails: 3, as the exit soak's hosts report a
// lifetime gone wrong.
// Else, with no thread at a hold, the holds go (at a dlclose nothing would find them any more).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
__attribute__((destructor(100))) void EndTheHolds() {
  Holds& holds = TheHolds();
  {
    std::unique_lock<PlatformMutex> lock(holds.lock);
    if (holds.waitingAt != 0 && holds.waitingAt != kHeldBeforeSession) return;
    if (holds.waitingAt == kHeldBeforeSession) {
      holds.released = true;
      holds.changed.notify_all();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      if (holds.changed.wait_until(lock, deadline, [&holds] { return holds.heldCallReturned; })) return;
      std::fprintf(stderr, "held library: the handshake held at exit did not come back from WinHttpOpen\n");
      std::fflush(stderr);
      _exit(3);
    }
  }
  delete theHolds;
}
#pragma GCC diagnostic pop
#endif
