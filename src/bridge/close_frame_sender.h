// The thread that writes the close frame of a stop, so that a write that never returns holds that
// thread and never the host's (see docs/internals/threads-and-unload.md).
#pragma once

#include <cstdint>

// Makes sure a closing thread is ready: starts one if there is none, and leaves behind one that is
// still inside the close of an earlier connection. Call it on a host thread, outside the loader
// lock (WsConnect): no thread can be started in an unload notification, so the one an unload
// needs must exist already.
void PrepareCloseFrameSender();

// Asks the closing thread to write the close frame of connection (the host's current one), under
// that connection's send turn, and waits at most waitMs until it has the turn and the socket
// handle. True when the frame is being written (or is written); false when no closing thread is
// ready, a send kept the turn, or there is nothing left to close.
bool RequestCloseFrame(std::uint32_t connection, std::uint32_t waitMs);

// For unload: ends the closing thread within timeoutMs. False when it is still inside a close
// that did not return; it has been let go then and will still run the library's code.
bool EndCloseFrameSender(std::uint32_t timeoutMs);

// For process exit, when the system has already ended the closing thread.
void ForgetCloseFrameSender();

// For tests that hold the closing thread between its decision to write a close frame and the
// write: called there, on that thread. Set it while no stop is under way.
void SetCloseFrameDecidedHook(void (*hook)());
