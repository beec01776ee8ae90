// The held library: a test build of the library (never shipped, never installed) with holds at a
// few points of its worker's calls into the platform, for cases that need a thread of the library
// to stand still where it never stands still by itself: past an unload's bound, before its first
// handle at a process exit, between its look for a stop and a receive that a close then meets.
// The holds are the platform calls wrapped at link time (held_library.cpp); the shipped objects
// are the same. Besides the seven functions it exports the four below, which the tests find by
// name (GetProcAddress, dlsym).
#pragma once

// Where a hold stops the next thread that gets there once it is armed (one thread per arming).
enum HeldPoint {
  kHeldBeforeSession = 1,  // WinHttpOpen, before the call: the handshake has no handle yet
  kHeldBeforeReceive = 2,  // WinHttpWebSocketReceive, before the call: past the look for a stop
  kHeldAfterReceive = 3,   // WinHttpWebSocketReceive, after it returned: a receive the cut did not end
};

extern "C" {
// Arms the hold at point. 1 when it is armed.
using WsbHoldArmFunction = int (*)(int point);
// 1 while a thread waits at the armed hold.
using WsbHoldWaitingFunction = int (*)();
// Lets the held thread go (and disarms).
using WsbHoldReleaseFunction = void (*)();
// After a receive held before its call has gone on: 1 when the close frame's call had already
// returned by then (the receive did not start while the close was under way).
using WsbHeldReceiveCameLateFunction = int (*)();
}
