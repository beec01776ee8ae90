// The worker thread object: one thread running one routine of the library, started and ended so
// that the library may be unloaded safely (see docs/internals/threads-and-unload.md).
#pragma once

#include <cstdint>

// Called once by the worker when its handshake is over. While a handshake runs, the library
// cannot be unloaded: an unload could neither cut the handshake short nor wait for it (the
// platform's loader lock, held during unload, may be what the handshake waits for). After the
// handshake every wait of the worker ends when its handles are closed, so an unload may stop it.
// The hold is dropped on a thread of the system's own, so that dropping the last reference, which
// unloads the library, never returns into unloaded code.
void ReleaseLibraryHold();

// True while a worker still holds the library for its handshake. An unload notification that
// finds it so can only come from the process exiting, since the hold keeps any other unload away.
bool WorkerHoldsLibrary();

class WorkerThread {
 public:
  using Routine = void (*)();

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Holding a live thread here is a fault of the caller; the thread is then left running.
  ~WorkerThread();

  // Starts a new thread that runs firstStep, then routine, and returns once firstStep is done.
  // False when no thread could be made; the object then stays empty. The new thread holds the
  // library loaded until it calls ReleaseLibraryHold().
  bool Start(Routine firstStep, Routine routine);

  // True from Start until Join, WaitDone or Forget empties the object.
  bool HoldsThread() const { return native_ != nullptr; }

  // Waits for the thread to end, without bound, then empties the object.
  void Join();

  // Waits at most timeoutMs for the thread to end. True when it has; the object is then empty.
  // Not for unload notifications: use WaitDone there.
  bool JoinWithin(std::uint32_t timeoutMs);

  // Waits at most timeoutMs for the routine to have returned. True when it has: no code of the
  // library runs on that thread any more and the object is empty.
  bool WaitDone(std::uint32_t timeoutMs);

  // Empties the object without waiting (the thread is gone already, or is being abandoned).
  void Forget();

 private:
  void* native_ = nullptr;  // the provider's record of the thread
};
