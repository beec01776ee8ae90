// The life of a worker thread between its routines, written once for every platform: the park or
// end decision, the hand-on of a parked thread, the library holds and the waits of a stop or an
// unload (docs/internals/threads-and-unload.md). Each platform supplies its thread, its lock and
// condition, its library reference and how a thread that was told to end is waited for; those are
// the functions declared at the end, defined in posix_thread.cpp and win32_thread.cpp.
//
// Threads: the host thread that starts, stops and leaves workers behind; each worker; and an
// unload (on whichever thread drops the last reference). The records lock guards every field
// below and the list of records; nothing waits on anything else while holding it (the condition
// waits release it).
#pragma once

#include <cstdint>

#include "platform/worker_thread.h"

namespace thread_life {

// Where a thread is between its routines. The thread makes the one decision kRunning -> kParked
// or kEnding, in the same critical section that reads leftBehind and forgotten; from kParked,
// whoever owns the thread moves it to kHanded (new work) or kEnding.
enum class ThreadRun { kRunning, kParked, kHanded, kEnding };

// The part of a thread's record every platform shares; each platform's record derives from it.
struct ThreadLife {
  WorkerThread::Routine firstStep = nullptr;
  WorkerThread::Routine routine = nullptr;
  void* argument = nullptr;
  void* hold = nullptr;     // this thread's reference on the library
  bool leftBehind = false;  // nobody waits for it: it keeps its hold until its routine returns
  bool forgotten = false;   // nobody will hand it work again: it ends when its routine returns
  bool finished = false;    // the routine has returned and the hold is gone
  ThreadRun run = ThreadRun::kRunning;
  // The start of a run: the thread has run its first step, and its starter has recorded it.
  bool runStarted = false;
  bool runRecorded = false;
  ThreadLife* next = nullptr;
};

// A point on NowMs's clock; kNoDeadline never comes.
constexpr std::uint64_t kNoDeadline = UINT64_MAX;
std::uint64_t DeadlineIn(std::uint32_t timeoutMs);  // kNoTimeLimit gives kNoDeadline

// Shared steps the platforms' own code uses.
void LinkRecord(ThreadLife& record);
// On the thread, from the first step's end: tells the starter and waits until it has recorded the
// thread (whatever the routine sets off, an unload included, then finds the record complete).
void ReportStarted(ThreadLife& record);
// On the starter: waits for ReportStarted, stores the record in slot, then lets the thread go on.
void RecordStarted(ThreadLife& record, void*& slot);
// The thread's routines, run until it is to end: after each, its hold is dropped and it parks for
// its owner or ends. started(record, first) runs after each first step (ReportStarted, or the
// platform's own for a new thread). Returns right after the kEnding stage hook.
void RunRoutines(ThreadLife& record, void (*started)(ThreadLife& record, bool first));

// Supplied by each platform.
void LockRecords();
void UnlockRecords();
// Under the records lock: sleeps until the records change or deadline passes (spurious wake-ups
// allowed), and wakes every such sleeper.
void WaitChangedLocked(std::uint64_t deadline);
void WakeChangedLocked();
std::uint64_t NowMs();  // a monotonic clock, in milliseconds
bool IsCallingThread(const ThreadLife& record);
void* TakeLibraryHold();  // a new reference on the library, or nullptr
// Drops a worker's own hold; the drop may be the last reference and unload the library.
void DropWorkerHold(ThreadLife& record, void* hold);
// Drops a hold on a host thread inside an export, whose own reference makes it never the last.
void DropHostHold(void* hold);
// Whether a worker offers its handshake's hold to the host's next call (OfferLibraryHold). Where
// not, the worker drops the hold at once itself (DropWorkerHold), as when nobody takes an offer.
bool HostDropsOfferedHolds();
// Around the host's drop of an offered hold: false when the drop must wait for a later call.
bool EnterHostDrop(std::uintptr_t& token);
void LeaveHostDrop(std::uintptr_t token);
// Under the records lock, for an unload or a stop about to tell the thread to end: what the
// platform needs to know before the thread decides how it leaves. GiveUpEndLocked undoes it.
void PrepareEndLocked(ThreadLife& record);
void GiveUpEndLocked(ThreadLife& record);
// Wakes the thread from its wait for its own hold's drop: the unload that drop set off waits now.
void WakeForUnload(ThreadLife& record);
// Waits until a thread that has been told to end (or is ending) is gone, at most until deadline.
bool AwaitGone(ThreadLife& record, std::uint64_t deadline);
// Under the records lock: true when a left-behind thread is gone (and may be freed).
bool GoneLocked(ThreadLife& record);
// Nobody will wait for the thread: it ends by itself.
void Detach(ThreadLife& record);
void FreeRecord(ThreadLife* record);
// Starts a new thread for the record (fields above set) and links it; false when none could be
// made (the record is then the caller's to free). Returns once RecordStarted has stored it in slot.
bool StartThread(ThreadLife& record, void*& slot);
// Once per Start, before anything else.
void PrepareStart();
// The process is exiting: empties the caller's slot without touching the thread.
void Forget(ThreadLife& record);
// A new record of the platform's type, or nullptr.
ThreadLife* NewRecord();

}  // namespace thread_life
