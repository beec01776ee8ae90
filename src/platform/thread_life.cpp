// The worker thread's life between its routines, over the platform's functions (thread_life.h).
#include "platform/thread_life.h"

#include <atomic>

namespace thread_life {

namespace {

ThreadLife* records = nullptr;  // every record from Start until it is freed
// A thread whose routine has returned normally, waiting for the next connection's.
ThreadLife* parked = nullptr;
// The record whose hold is on offer to the host's next call (OfferLibraryHold); written under the
// records lock, read without it by every export.
std::atomic<ThreadLife*> offered{nullptr};
// How often a worker waiting for its offered hold to be taken checks whether to give up.
constexpr std::uint64_t kOfferCheckMs = 5;
std::atomic<void (*)(WorkerThreadStage)> workerThreadStageHook{nullptr};

void Notify(WorkerThreadStage stage) {
  void (*hook)(WorkerThreadStage) = workerThreadStageHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(stage);
}

void Unlink(ThreadLife* record) {
  LockRecords();
  for (ThreadLife** link = &records; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  UnlockRecords();
}

void UnlinkAndFree(ThreadLife* record) {
  Unlink(record);
  FreeRecord(record);
}

ThreadLife* OwnRecordLocked() {
  for (ThreadLife* record = records; record != nullptr; record = record->next) {
    if (IsCallingThread(*record)) return record;
  }
  return nullptr;
}

// Under the records lock: the calling thread's hold, taken from its record, unless the thread was
// left behind (it keeps its hold until its routine returns).
void* TakeOwnHoldLocked(ThreadLife* record) {
  if (record == nullptr || record->leftBehind) return nullptr;
  void* hold = record->hold;
  record->hold = nullptr;
  return hold;
}

// Under the records lock: a parked thread that nobody may hand work to any more ends.
void EndIfParkedLocked(ThreadLife& record) {
  if (record.run != ThreadRun::kParked) return;
  record.run = ThreadRun::kEnding;
  WakeChangedLocked();
}

// Under the records lock: waits until the thread has decided after its routine (parked or
// ending), at most until deadline. False when it is still running then.
bool WaitRoutineDoneLocked(ThreadLife& record, std::uint64_t deadline) {
  while (record.run == ThreadRun::kRunning) {
    if (deadline != kNoDeadline && NowMs() >= deadline) return false;
    WaitChangedLocked(deadline);
  }
  return true;
}

// Under the records lock, for the owner of a thread that has parked: the thread goes into the
// slot for the next Start, or is told to end when the slot is taken (true: the caller waits for
// it then).
bool ParkOrEndLocked(ThreadLife& record) {
  if (parked == nullptr) {
    parked = &record;
    return false;
  }
  EndIfParkedLocked(record);
  return true;
}

// The left-behind records whose thread is gone: unlinked and freed.
void ReapLeftBehind() {
  LockRecords();
  ThreadLife* ended = nullptr;
  for (ThreadLife** link = &records; *link != nullptr;) {
    ThreadLife* record = *link;
    if (record->leftBehind && GoneLocked(*record)) {
      *link = record->next;
      record->next = ended;
      ended = record;
    } else {
      link = &record->next;
    }
  }
  UnlockRecords();
  while (ended != nullptr) {
    ThreadLife* next = ended->next;
    FreeRecord(ended);
    ended = next;
  }
}

// The thread of a record whose routine is done, told to end: waited for and freed. After the
// owner's join, so without a bound.
void EndAndFree(ThreadLife* record) {
  AwaitGone(*record, kNoDeadline);
  UnlinkAndFree(record);
}

}  // namespace

std::uint64_t DeadlineIn(std::uint32_t timeoutMs) {
  return timeoutMs == kNoTimeLimit ? kNoDeadline : NowMs() + timeoutMs;
}

void LinkRecord(ThreadLife& record) {
  LockRecords();
  record.next = records;
  records = &record;
  UnlockRecords();
}

void ReportStarted(ThreadLife& record) {
  LockRecords();
  record.runStarted = true;
  WakeChangedLocked();
  while (!record.runRecorded) WaitChangedLocked(kNoDeadline);
  UnlockRecords();
}

void RecordStarted(ThreadLife& record, void*& slot) {
  LockRecords();
  while (!record.runStarted) WaitChangedLocked(kNoDeadline);
  slot = &record;
  record.runRecorded = true;
  WakeChangedLocked();
  UnlockRecords();
}

void RunRoutines(ThreadLife& record, void (*started)(ThreadLife& record, bool first)) {
  for (bool first = true;; first = false) {
    record.firstStep(record.argument);
    started(record, first);
    record.routine(record.argument);
    // A thread left behind still holds the library: its last act drops that.
    LockRecords();
    if (offered.load(std::memory_order_relaxed) == &record) offered.store(nullptr);
    void* hold = record.hold;
    record.hold = nullptr;
    record.finished = true;
    UnlockRecords();
    if (hold != nullptr) DropWorkerHold(record, hold);
    Notify(WorkerThreadStage::kRoutineReturned);
    // The one decision between a stop that gives this thread up and its owner's join: parked for
    // its owner to hand on, or ending. Both sides decide under the records lock, so a thread is
    // never parked and abandoned at once.
    LockRecords();
    const bool parks = !record.leftBehind && !record.forgotten;
    record.run = parks ? ThreadRun::kParked : ThreadRun::kEnding;
    WakeChangedLocked();
    UnlockRecords();
    bool handed = false;
    if (parks) {
      Notify(WorkerThreadStage::kParked);
      LockRecords();
      while (record.run == ThreadRun::kParked) WaitChangedLocked(kNoDeadline);
      handed = record.run == ThreadRun::kHanded;
      if (handed) record.run = ThreadRun::kRunning;
      UnlockRecords();
    }
    if (!handed) {
      Notify(WorkerThreadStage::kEnding);
      return;
    }
  }
}

}  // namespace thread_life

using namespace thread_life;

void SetWorkerThreadStageHook(void (*hook)(WorkerThreadStage)) {
  workerThreadStageHook.store(hook, std::memory_order_release);
}

bool WorkerHoldsLibrary() {
  LockRecords();
  bool holds = false;
  for (ThreadLife* record = records; record != nullptr; record = record->next) {
    holds = holds || record->hold != nullptr;
  }
  UnlockRecords();
  return holds;
}

void ReleaseLibraryHold() {
  LockRecords();
  ThreadLife* record = OwnRecordLocked();
  void* hold = TakeOwnHoldLocked(record);
  UnlockRecords();
  if (hold != nullptr) DropWorkerHold(*record, hold);
}

void OfferLibraryHold() {
  if (!HostDropsOfferedHolds()) return;  // AwaitOfferedHoldTaken drops it
  LockRecords();
  ThreadLife* record = OwnRecordLocked();
  if (record != nullptr && record->hold != nullptr && !record->leftBehind) {
    offered.store(record, std::memory_order_release);
  }
  UnlockRecords();
}

void AwaitOfferedHoldTaken(std::uint32_t timeoutMs, bool (*giveUp)()) {
  if (!HostDropsOfferedHolds()) {
    ReleaseLibraryHold();
    return;
  }
  const std::uint64_t start = NowMs();
  LockRecords();
  ThreadLife* record = OwnRecordLocked();
  void* hold = nullptr;
  while (record != nullptr && offered.load(std::memory_order_relaxed) == record) {
    if (NowMs() - start >= timeoutMs || giveUp()) {
      offered.store(nullptr, std::memory_order_relaxed);
      hold = TakeOwnHoldLocked(record);
      break;
    }
    WaitChangedLocked(NowMs() + kOfferCheckMs);
  }
  UnlockRecords();
  // Nobody took it: the host may have unloaded already, and this drop may be the last.
  if (hold != nullptr) DropWorkerHold(*record, hold);
}

void TakeOfferedHold() {
  if (offered.load(std::memory_order_acquire) == nullptr) return;
  std::uintptr_t token = 0;
  if (!EnterHostDrop(token)) return;  // taken at a later call, or dropped by the worker itself
  LockRecords();
  ThreadLife* record = offered.load(std::memory_order_relaxed);
  void* hold = nullptr;
  if (record != nullptr) {
    hold = TakeOwnHoldLocked(record);
    offered.store(nullptr, std::memory_order_relaxed);
    WakeChangedLocked();
  }
  UnlockRecords();
  if (hold != nullptr) DropHostHold(hold);
  LeaveHostDrop(token);
}

unsigned LeftBehindThreads() {
  ReapLeftBehind();
  LockRecords();
  unsigned count = 0;
  for (ThreadLife* record = records; record != nullptr; record = record->next) {
    if (record->leftBehind) ++count;
  }
  UnlockRecords();
  return count;
}

bool WaitLeftBehindThreads(std::uint32_t timeoutMs) {
  const std::uint64_t deadline = DeadlineIn(timeoutMs);
  for (;;) {
    const bool timeLeft = deadline == kNoDeadline || NowMs() < deadline;
    LockRecords();
    ThreadLife* waiting = nullptr;
    for (ThreadLife* record = records; record != nullptr; record = record->next) {
      if (record->leftBehind) waiting = record;
    }
    // Before it is woken: it learns how to leave before it decides.
    if (waiting != nullptr && timeLeft) PrepareEndLocked(*waiting);
    UnlockRecords();
    if (waiting == nullptr) return true;
    if (!timeLeft) return false;
    WakeForUnload(*waiting);
    if (!AwaitGone(*waiting, deadline)) return false;
    UnlinkAndFree(waiting);
  }
}

bool EndParkedThread(std::uint32_t timeoutMs) {
  const std::uint64_t deadline = DeadlineIn(timeoutMs);
  LockRecords();
  // Out of the slot at once: no Start can hand work to a thread that is told to end.
  ThreadLife* record = parked;
  parked = nullptr;
  if (record != nullptr) {
    PrepareEndLocked(*record);
    EndIfParkedLocked(*record);
  }
  UnlockRecords();
  if (record == nullptr) return true;
  if (AwaitGone(*record, deadline)) {
    UnlinkAndFree(record);
    return true;
  }
  // Too slow to end: reaped like any left-behind thread (its routine is over, no hold is left).
  LockRecords();
  record->leftBehind = true;
  UnlockRecords();
  return false;
}

WorkerThread::~WorkerThread() {
  // A thread still held here is left running; its record is deliberately kept.
}

bool WorkerThread::Start(Routine firstStep, Routine routine, void* argument) {
  PrepareStart();
  ReapLeftBehind();
  LockRecords();
  ThreadLife* reused = parked;
  parked = nullptr;
  UnlockRecords();
  if (reused != nullptr) {
    // The slot's thread is parked and nobody else may touch it: it waits for run to change.
    void* hold = TakeLibraryHold();  // outside the records lock: it takes the loader's lock
    LockRecords();
    reused->hold = hold;
    reused->finished = false;
    reused->firstStep = firstStep;
    reused->routine = routine;
    reused->argument = argument;
    reused->runStarted = false;
    reused->runRecorded = false;
    reused->run = ThreadRun::kHanded;
    WakeChangedLocked();
    UnlockRecords();
    RecordStarted(*reused, native_);
    return true;
  }
  ThreadLife* record = NewRecord();
  if (record == nullptr) return false;
  record->firstStep = firstStep;
  record->routine = routine;
  record->argument = argument;
  // Taken on the starting thread, where the host's own reference keeps the library in place.
  record->hold = TakeLibraryHold();
  if (!StartThread(*record, native_)) {
    if (record->hold != nullptr) DropHostHold(record->hold);
    FreeRecord(record);
    return false;
  }
  return true;
}

void WorkerThread::Join() {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return;
  LockRecords();
  WaitRoutineDoneLocked(*record, kNoDeadline);
  const bool ends = ParkOrEndLocked(*record);
  UnlockRecords();
  native_ = nullptr;
  if (ends) EndAndFree(record);
}

bool WorkerThread::JoinWithin(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return true;
  const std::uint64_t deadline = DeadlineIn(timeoutMs);
  LockRecords();
  // Parked now or still running: decided here, under the lock the thread decides under.
  if (!WaitRoutineDoneLocked(*record, deadline)) {
    UnlockRecords();
    return false;
  }
  const bool ends = ParkOrEndLocked(*record);
  UnlockRecords();
  native_ = nullptr;
  if (ends) EndAndFree(record);
  return true;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return true;
  WakeForUnload(*record);
  const std::uint64_t deadline = DeadlineIn(timeoutMs);
  LockRecords();
  // Unloading: the thread is not kept for a next connection, and is gone before this returns.
  PrepareEndLocked(*record);
  const bool routineDone = WaitRoutineDoneLocked(*record, deadline);
  if (routineDone) {
    EndIfParkedLocked(*record);
  } else {
    GiveUpEndLocked(*record);  // it ends long after this unload
  }
  UnlockRecords();
  if (!routineDone || !AwaitGone(*record, deadline)) return false;
  UnlinkAndFree(record);
  native_ = nullptr;
  return true;
}

void WorkerThread::Forget() {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return;
  thread_life::Forget(*record);
  native_ = nullptr;
}

void WorkerThread::Abandon() {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return;
  // Nobody will wait for it or hand it work: it ends once its routine returns (or now, if parked).
  LockRecords();
  record->forgotten = true;
  EndIfParkedLocked(*record);
  UnlockRecords();
  // The record stays (its thread may still look for it).
  Detach(*record);
  native_ = nullptr;
}

void WorkerThread::DropStartHold() {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return;
  LockRecords();
  void* hold = record->hold;
  record->hold = nullptr;
  UnlockRecords();
  if (hold != nullptr) DropHostHold(hold);
}

void WorkerThread::LeaveBehind() {
  auto* record = static_cast<ThreadLife*>(native_);
  if (record == nullptr) return;
  native_ = nullptr;
  void* hold = TakeLibraryHold();  // outside the lock: it takes the loader's lock
  LockRecords();
  // Decided against the thread's own decision, under the same lock: either its routine is still
  // running (it will see leftBehind and end, not park), or it has parked and ends now.
  record->leftBehind = true;
  EndIfParkedLocked(*record);
  if (!record->finished && record->hold == nullptr) {
    record->hold = hold;
    hold = nullptr;
  }
  UnlockRecords();
  if (hold != nullptr) DropHostHold(hold);
}
