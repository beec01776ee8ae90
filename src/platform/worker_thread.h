// The worker thread object: one thread running one routine of the library, started and ended so
// that the library may be unloaded safely (see docs/internals/threads-and-unload.md).
#pragma once

#include <cstdint>

// A wait without a time limit, for the waits below that take one.
constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFF;

// Called by the worker when its handshake has failed (a successful one offers its hold to the host
// instead, below, and falls back to this). While a handshake runs, the library
// cannot be unloaded: an unload could neither cut the handshake short nor wait for it (the
// platform's loader lock, held during unload, may be what the handshake waits for). After the
// handshake every wait of the worker ends when its handles are closed, so an unload may stop it.
// The hold is dropped on a thread of the system's own, so that dropping the last reference, which
// unloads the library, never returns into unloaded code. A worker that has been left behind keeps
// its hold until its routine returns; the hold is then dropped the same way.
void ReleaseLibraryHold();

// The usual end of a successful handshake, instead of ReleaseLibraryHold: the worker offers its
// hold to the host's next call into the library (TakeOfferedHold), which drops it on the host's
// thread. That thread holds its own reference while it calls in, so that drop is never the last
// one and needs no thread of its own. Then AwaitOfferedHoldTaken, and only after it the status
// that the host may unload on. On Windows nothing is offered (a host's drop could wait there for
// the loader lock): AwaitOfferedHoldTaken drops the hold at once as ReleaseLibraryHold does.
void OfferLibraryHold();

// The worker, after OfferLibraryHold: waits until a host call has taken the hold, for at most
// timeoutMs, and stops waiting early once giveUp() returns true (checked every few
// milliseconds). A hold nobody took is then dropped as ReleaseLibraryHold drops it: the host may
// have unloaded already, and this drop may be the last.
void AwaitOfferedHoldTaken(std::uint32_t timeoutMs, bool (*giveUp)());

// Every export calls this first: drops a hold the worker offers, on the calling thread (never
// the last reference: the host holds its own while it calls in). Never waits: under Wine, when
// another thread holds the loader lock, the hold stays on offer for a later call (or the worker's
// own drop). One atomic load when nothing is on offer (always so on Windows).
void TakeOfferedHold();

// True while a worker still holds the library (for its handshake, or because it was left behind).
// An unload notification that finds it so can only come from the process exiting, since the hold
// keeps any other unload away.
bool WorkerHoldsLibrary();

#if !defined(_WIN32)
// True once the process has begun to exit (its exit handlers have run), as opposed to a dlclose
// of the library alone; known from the first Start on (before it no thread of the library runs).
bool ProcessIsExiting();
#endif

// Threads that were left behind and have not ended yet (finished ones are reaped here).
unsigned LeftBehindThreads();

// For unload: waits at most timeoutMs for every left-behind thread to end. Only threads dropping
// their last hold can be running then. True when none is left.
bool WaitLeftBehindThreads(std::uint32_t timeoutMs);

// For unload (and tests that need a thread made afresh): ends the thread that waits parked for
// the next connection, waiting at most timeoutMs for it to leave the library's code. True when
// none is parked any more.
bool EndParkedThread(std::uint32_t timeoutMs);

// For tests that force an order between a worker thread and the thread that stops it. A worker
// thread calls the hook (when one is set) once its routine has returned and its hold is dropped,
// just before it decides whether to park (kRoutineReturned), and once it has parked, before it
// waits for new work (kParked), and right before it ends (kEnding). Set it while no worker thread
// runs.
enum class WorkerThreadStage { kRoutineReturned, kParked, kEnding };
void SetWorkerThreadStageHook(void (*hook)(WorkerThreadStage));

class WorkerThread {
 public:
  // Both steps get the argument given to Start.
  using Routine = void (*)(void* argument);

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Holding a live thread here is a fault of the caller; the thread is then left running.
  ~WorkerThread();

  // Starts a new thread that runs firstStep, then routine, and returns once firstStep is done.
  // False when no thread could be made; the object then stays empty. The new thread holds the
  // library loaded until it calls ReleaseLibraryHold() (or its starter DropStartHold()).
  bool Start(Routine firstStep, Routine routine, void* argument);

  // True from Start until Join, JoinWithin, WaitDone, Forget, Abandon or LeaveBehind empties it.
  bool HoldsThread() const { return native_ != nullptr; }

  // Waits for the thread to end, without bound, then empties the object.
  void Join();

  // Waits at most timeoutMs for the thread to end. True when it has; the object is then empty.
  // Not for unload notifications: use WaitDone there.
  bool JoinWithin(std::uint32_t timeoutMs);

  // Waits at most timeoutMs for the routine to have returned. True when it has: no code of the
  // library runs on that thread any more and the object is empty.
  bool WaitDone(std::uint32_t timeoutMs);

  // Empties the object without waiting or touching the thread: the process is exiting.
  void Forget();

  // Empties the object without waiting: an unload could not wait for the thread, and the library
  // stays loaded for it instead. The thread ends once its routine returns (at once if it has
  // returned already); nobody hands it work again.
  void Abandon();

  // Lets the thread run on by itself, blocked in a call that nothing can end now: it gets its own
  // hold on the library (unless it still has its handshake's), drops it when its routine returns,
  // and is reaped after that. Empties the object. Call it on a host thread.
  void LeaveBehind();

  // For a thread that must not keep the library loaded (one an unload ends itself): drops the
  // reference Start gave it, on the calling thread, before Start's caller goes on. Call it right
  // after Start, on a host thread inside an export, whose own reference makes this drop never the
  // last one. (Dropped by the thread itself, the reference could outlast the host's next steps:
  // a host that unloaded then would find the library still loaded.)
  void DropStartHold();

 private:
  void* native_ = nullptr;  // the provider's record of the thread
};
