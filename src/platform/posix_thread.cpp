// Worker threads where POSIX threads are the platform's: pthread_join returns only once the
// thread has left the library's code, so no extra done signal is needed.
//
// Threads: the host thread that starts, stops and leaves workers behind; each worker; and an
// unload (on whichever thread drops the last reference). recordsLock guards every record's hold,
// leftBehind, finished and run fields, the parked slot and the list of records; nothing blocks
// while holding it (the condition waits on it release it).
#if __has_include(<pthread.h>) && !defined(_WIN32)

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/worker_thread.h"

namespace {

void* TakeLibraryHold() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TakeLibraryHold), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;  // the library is part of the program itself
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

using ThreadRoutine = void* (*)(void*);

// Set by an unload that waits for workers: a worker waiting for its hold to be dropped stops
// waiting, since that unload is what dropping the hold set off.
std::atomic<bool> unloadWaiting{false};

// Where a thread is between its routines, under recordsLock. The thread makes the one decision
// kRunning -> kParked or kEnding, in the same critical section that reads leftBehind and
// forgotten; from kParked, whoever owns the thread moves it to kHanded (new work) or kEnding.
enum class ThreadRun { kRunning, kParked, kHanded, kEnding };

struct ThreadRecord {
  pthread_t thread{};
  WorkerThread::Routine firstStep = nullptr;
  WorkerThread::Routine routine = nullptr;
  void* argument = nullptr;
  pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t startChanged = PTHREAD_COND_INITIALIZER;
  bool started = false;
  bool recorded = false;  // the starting side has recorded the thread
  // Guarded by recordsLock:
  void* hold = nullptr;     // this thread's reference on the library
  bool leftBehind = false;  // nobody waits for it: it keeps its hold until its routine returns
  bool forgotten = false;   // nobody will hand it work again: it ends when its routine returns
  bool finished = false;    // the routine has returned and the hold is gone
  ThreadRun run = ThreadRun::kRunning;
  pthread_cond_t runChanged = PTHREAD_COND_INITIALIZER;  // run changed (waited on under recordsLock)
  ThreadRecord* next = nullptr;
};

pthread_mutex_t recordsLock = PTHREAD_MUTEX_INITIALIZER;
ThreadRecord* records = nullptr;  // every record from Start until it is joined
// A thread whose routine has returned normally, waiting for the next connection's (recordsLock).
ThreadRecord* parked = nullptr;
// The record whose hold is on offer to the host's next call (OfferLibraryHold); written under
// recordsLock, read without it by every export. holdTaken is signalled when the offer ends.
std::atomic<ThreadRecord*> offered{nullptr};
pthread_cond_t holdTaken = PTHREAD_COND_INITIALIZER;
// How often a worker waiting for its offered hold to be taken checks whether to give up.
constexpr long kOfferCheckMs = 5;
std::atomic<void (*)(WorkerThreadStage)> workerThreadStageHook{nullptr};

void Unlink(ThreadRecord* record) {
  pthread_mutex_lock(&recordsLock);
  for (ThreadRecord** link = &records; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  pthread_mutex_unlock(&recordsLock);
}

ThreadRecord* OwnRecordLocked() {
  for (ThreadRecord* record = records; record != nullptr; record = record->next) {
    if (pthread_equal(record->thread, pthread_self())) return record;
  }
  return nullptr;
}

// Drops a hold on a thread whose routine is dlclose itself: if this is the last reference, the
// unload runs on that thread and the thread then returns into the C library, not into this one.
void DropHold(void* hold) {
  pthread_t releaser;
  if (pthread_create(&releaser, nullptr,
                     reinterpret_cast<ThreadRoutine>(reinterpret_cast<void*>(&dlclose)),
                     hold) != 0) {
    return;  // the reference stays: the library is kept, never lost early
  }
  // Once the worker goes on, the host may unload at once and must find the reference dropped.
  while (true) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 5 * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(releaser, nullptr, &deadline) == 0) return;
    if (unloadWaiting.load()) {
      pthread_detach(releaser);
      return;
    }
  }
}

// The deadline timeoutMs from now on the clock pthread's timed waits use.
timespec DeadlineIn(std::uint32_t timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

void Notify(WorkerThreadStage stage) {
  void (*hook)(WorkerThreadStage) = workerThreadStageHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(stage);
}

void* RunWorkerRoutine(void* param) {
  auto* record = static_cast<ThreadRecord*>(param);
  for (;;) {
    record->firstStep(record->argument);
    // Report the start, then wait until the starting side has recorded this thread: whatever the
    // routine sets off (an unload included) then finds the record complete.
    pthread_mutex_lock(&record->startLock);
    record->started = true;
    pthread_cond_broadcast(&record->startChanged);
    while (!record->recorded) pthread_cond_wait(&record->startChanged, &record->startLock);
    pthread_mutex_unlock(&record->startLock);
    record->routine(record->argument);
    // A thread left behind still holds the library: its last act drops that.
    pthread_mutex_lock(&recordsLock);
    if (offered.load(std::memory_order_relaxed) == record) offered.store(nullptr);
    void* hold = record->hold;
    record->hold = nullptr;
    record->finished = true;
    pthread_mutex_unlock(&recordsLock);
    if (hold != nullptr) DropHold(hold);
    Notify(WorkerThreadStage::kRoutineReturned);
    // The one decision between a stop that gives this thread up and its owner's join: parked for
    // its owner to hand on, or ending. Both sides decide under recordsLock, so a thread is never
    // parked and abandoned at once.
    pthread_mutex_lock(&recordsLock);
    const bool parks = !record->leftBehind && !record->forgotten;
    record->run = parks ? ThreadRun::kParked : ThreadRun::kEnding;
    pthread_cond_broadcast(&record->runChanged);
    pthread_mutex_unlock(&recordsLock);
    bool handed = false;
    if (parks) {
      Notify(WorkerThreadStage::kParked);
      pthread_mutex_lock(&recordsLock);
      while (record->run == ThreadRun::kParked) {
        pthread_cond_wait(&record->runChanged, &recordsLock);
      }
      handed = record->run == ThreadRun::kHanded;
      if (handed) record->run = ThreadRun::kRunning;
      pthread_mutex_unlock(&recordsLock);
    }
    if (!handed) {
      Notify(WorkerThreadStage::kEnding);
      return nullptr;
    }
  }
}

// Under recordsLock: a parked thread that nobody may hand work to any more ends.
void EndIfParkedLocked(ThreadRecord* record) {
  if (record->run != ThreadRun::kParked) return;
  record->run = ThreadRun::kEnding;
  pthread_cond_broadcast(&record->runChanged);
}

// Under recordsLock: waits until the thread has decided after its routine (parked or ending), at
// most until deadline (none when deadline is null). False when it is still running then.
bool WaitRoutineDoneLocked(ThreadRecord* record, const timespec* deadline) {
  while (record->run == ThreadRun::kRunning) {
    if (deadline == nullptr) {
      pthread_cond_wait(&record->runChanged, &recordsLock);
    } else if (pthread_cond_timedwait(&record->runChanged, &recordsLock, deadline) == ETIMEDOUT) {
      return record->run != ThreadRun::kRunning;
    }
  }
  return true;
}

bool JoinBefore(pthread_t thread, std::uint32_t timeoutMs) {
  const timespec deadline = DeadlineIn(timeoutMs);
  return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

void DeleteRecord(ThreadRecord* record) {
  pthread_mutex_destroy(&record->startLock);
  pthread_cond_destroy(&record->startChanged);
  pthread_cond_destroy(&record->runChanged);
  delete record;
}

// The left-behind records whose thread has ended: joined, unlinked and freed.
void ReapLeftBehind() {
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* ended = nullptr;
  for (ThreadRecord** link = &records; *link != nullptr;) {
    ThreadRecord* record = *link;
    if (record->leftBehind && record->finished && pthread_tryjoin_np(record->thread, nullptr) == 0) {
      *link = record->next;
      record->next = ended;
      ended = record;
    } else {
      link = &record->next;
    }
  }
  pthread_mutex_unlock(&recordsLock);
  while (ended != nullptr) {
    ThreadRecord* next = ended->next;
    DeleteRecord(ended);
    ended = next;
  }
}

// Under recordsLock, for the owner of a thread that has parked: the thread goes into the slot for
// the next Start, or is told to end when the slot is taken (true: the caller joins it then).
bool ParkOrEndLocked(ThreadRecord* record) {
  if (parked == nullptr) {
    parked = record;
    return false;
  }
  EndIfParkedLocked(record);
  return true;
}

void JoinAndDelete(ThreadRecord* record) {
  pthread_join(record->thread, nullptr);
  Unlink(record);
  DeleteRecord(record);
}

}  // namespace

bool EndParkedThread(std::uint32_t timeoutMs) {
  pthread_mutex_lock(&recordsLock);
  // Out of the slot at once: no Start can hand work to a thread that is told to end.
  ThreadRecord* record = parked;
  parked = nullptr;
  if (record != nullptr) EndIfParkedLocked(record);
  pthread_mutex_unlock(&recordsLock);
  if (record == nullptr) return true;
  if (JoinBefore(record->thread, timeoutMs)) {
    Unlink(record);
    DeleteRecord(record);
    return true;
  }
  // Too slow to end: reaped like any left-behind thread (its routine is over, no hold is left).
  pthread_mutex_lock(&recordsLock);
  record->leftBehind = true;
  pthread_mutex_unlock(&recordsLock);
  return false;
}

void SetWorkerThreadStageHook(void (*hook)(WorkerThreadStage)) {
  workerThreadStageHook.store(hook, std::memory_order_release);
}

bool WorkerHoldsLibrary() {
  pthread_mutex_lock(&recordsLock);
  bool holds = false;
  for (ThreadRecord* record = records; record != nullptr; record = record->next) {
    holds = holds || record->hold != nullptr;
  }
  pthread_mutex_unlock(&recordsLock);
  return holds;
}

void ReleaseLibraryHold() {
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* record = OwnRecordLocked();
  void* hold = nullptr;
  // A thread left behind keeps its hold until its routine returns.
  if (record != nullptr && !record->leftBehind) {
    hold = record->hold;
    record->hold = nullptr;
  }
  pthread_mutex_unlock(&recordsLock);
  if (hold != nullptr) DropHold(hold);
}

void OfferLibraryHold() {
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* record = OwnRecordLocked();
  if (record != nullptr && record->hold != nullptr && !record->leftBehind) {
    offered.store(record, std::memory_order_release);
  }
  pthread_mutex_unlock(&recordsLock);
}

void AwaitOfferedHoldTaken(std::uint32_t timeoutMs, bool (*giveUp)()) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* record = OwnRecordLocked();
  void* hold = nullptr;
  while (record != nullptr && offered.load(std::memory_order_relaxed) == record) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spentMs =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (spentMs >= timeoutMs || giveUp()) {
      offered.store(nullptr, std::memory_order_relaxed);
      if (!record->leftBehind) {
        hold = record->hold;
        record->hold = nullptr;
      }
      break;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kOfferCheckMs * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&holdTaken, &recordsLock, &deadline);
  }
  pthread_mutex_unlock(&recordsLock);
  // Nobody took it: the host may have unloaded already, and this drop may be the last.
  if (hold != nullptr) DropHold(hold);
}

void TakeOfferedHold() {
  if (offered.load(std::memory_order_acquire) == nullptr) return;
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* record = offered.load(std::memory_order_relaxed);
  void* hold = nullptr;
  if (record != nullptr) {
    // A thread left behind keeps its hold until its routine returns.
    if (!record->leftBehind) {
      hold = record->hold;
      record->hold = nullptr;
    }
    offered.store(nullptr, std::memory_order_relaxed);
    pthread_cond_broadcast(&holdTaken);
  }
  pthread_mutex_unlock(&recordsLock);
  // Never the last reference: the calling thread is inside the library on the host's own.
  if (hold != nullptr) dlclose(hold);
}

unsigned LeftBehindThreads() {
  ReapLeftBehind();
  pthread_mutex_lock(&recordsLock);
  unsigned count = 0;
  for (ThreadRecord* record = records; record != nullptr; record = record->next) {
    if (record->leftBehind) ++count;
  }
  pthread_mutex_unlock(&recordsLock);
  return count;
}

bool WaitLeftBehindThreads(std::uint32_t timeoutMs) {
  unloadWaiting.store(true);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pthread_mutex_lock(&recordsLock);
    ThreadRecord* waiting = nullptr;
    for (ThreadRecord* record = records; record != nullptr; record = record->next) {
      if (record->leftBehind) waiting = record;
    }
    pthread_mutex_unlock(&recordsLock);
    if (waiting == nullptr) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spentMs =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (spentMs >= timeoutMs) return false;
    if (!JoinBefore(waiting->thread, timeoutMs - static_cast<std::uint32_t>(spentMs))) return false;
    Unlink(waiting);
    DeleteRecord(waiting);
  }
}

WorkerThread::~WorkerThread() {}

bool WorkerThread::Start(Routine firstStep, Routine routine, void* argument) {
  ReapLeftBehind();
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* reused = parked;
  parked = nullptr;
  pthread_mutex_unlock(&recordsLock);
  if (reused != nullptr) {
    // The slot's thread is parked and nobody else may touch it: it waits for run to change.
    pthread_mutex_lock(&reused->startLock);
    reused->firstStep = firstStep;
    reused->routine = routine;
    reused->argument = argument;
    reused->started = false;
    reused->recorded = false;
    pthread_mutex_unlock(&reused->startLock);
    void* hold = TakeLibraryHold();  // outside recordsLock: dlopen takes the loader's lock
    pthread_mutex_lock(&recordsLock);
    reused->hold = hold;
    reused->finished = false;
    reused->run = ThreadRun::kHanded;
    pthread_cond_broadcast(&reused->runChanged);
    pthread_mutex_unlock(&recordsLock);
    // The thread wakes on its condition; a plain wait for its first step, as for a new thread.
    pthread_mutex_lock(&reused->startLock);
    while (!reused->started) pthread_cond_wait(&reused->startChanged, &reused->startLock);
    native_ = reused;
    reused->recorded = true;
    pthread_cond_broadcast(&reused->startChanged);
    pthread_mutex_unlock(&reused->startLock);
    return true;
  }
  auto* record = new (std::nothrow) ThreadRecord;
  if (record == nullptr) return false;
  record->firstStep = firstStep;
  record->routine = routine;
  record->argument = argument;
  // Taken on the starting thread, where the host's own reference keeps the library in place.
  record->hold = TakeLibraryHold();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunWorkerRoutine, record) != 0) {
    if (record->hold != nullptr) dlclose(record->hold);
    DeleteRecord(record);
    return false;
  }
  // Linked before the routine runs (it waits for recorded below), under the lock every reader of
  // the list takes.
  pthread_mutex_lock(&recordsLock);
  record->thread = thread;
  record->next = records;
  records = record;
  pthread_mutex_unlock(&recordsLock);
  pthread_mutex_lock(&record->startLock);
  while (!record->started) pthread_cond_wait(&record->startChanged, &record->startLock);
  native_ = record;
  record->recorded = true;
  pthread_cond_broadcast(&record->startChanged);
  pthread_mutex_unlock(&record->startLock);
  return true;
}

void WorkerThread::Join() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  pthread_mutex_lock(&recordsLock);
  WaitRoutineDoneLocked(record, nullptr);
  const bool ends = ParkOrEndLocked(record);
  pthread_mutex_unlock(&recordsLock);
  native_ = nullptr;
  if (ends) JoinAndDelete(record);
}

bool WorkerThread::JoinWithin(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  const timespec deadline = DeadlineIn(timeoutMs);
  pthread_mutex_lock(&recordsLock);
  // Parked now or still running: decided here, under the lock the thread decides under.
  if (!WaitRoutineDoneLocked(record, &deadline)) {
    pthread_mutex_unlock(&recordsLock);
    return false;
  }
  const bool ends = ParkOrEndLocked(record);
  pthread_mutex_unlock(&recordsLock);
  native_ = nullptr;
  if (ends) JoinAndDelete(record);
  return true;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  unloadWaiting.store(true);
  const timespec deadline = DeadlineIn(timeoutMs);
  pthread_mutex_lock(&recordsLock);
  const bool routineDone = WaitRoutineDoneLocked(record, &deadline);
  // Unloading: the thread is not kept for a next connection.
  if (routineDone) EndIfParkedLocked(record);
  pthread_mutex_unlock(&recordsLock);
  if (!routineDone || pthread_timedjoin_np(record->thread, nullptr, &deadline) != 0) return false;
  Unlink(record);
  DeleteRecord(record);
  native_ = nullptr;
  return true;
}

void WorkerThread::Forget() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  // The process is exiting: the record stays (its thread may still look for it).
  pthread_detach(record->thread);
  native_ = nullptr;
}

void WorkerThread::Abandon() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  // Nobody will join it or hand it work: it ends once its routine returns (or now, if parked).
  pthread_mutex_lock(&recordsLock);
  record->forgotten = true;
  EndIfParkedLocked(record);
  pthread_mutex_unlock(&recordsLock);
  // The record stays (its thread may still look for it).
  pthread_detach(record->thread);
  native_ = nullptr;
}

void WorkerThread::DropStartHold() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  pthread_mutex_lock(&recordsLock);
  void* hold = record->hold;
  record->hold = nullptr;
  pthread_mutex_unlock(&recordsLock);
  // Never the last reference: the calling thread is inside the library on the host's own.
  if (hold != nullptr) dlclose(hold);
}

void WorkerThread::LeaveBehind() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  native_ = nullptr;
  void* hold = TakeLibraryHold();  // outside the lock: dlopen takes the loader's lock
  pthread_mutex_lock(&recordsLock);
  // Decided against the thread's own decision, under the same lock: either its routine is still
  // running (it will see leftBehind and end, not park), or it has parked and ends now.
  record->leftBehind = true;
  EndIfParkedLocked(record);
  if (record->finished || record->hold != nullptr) {
    // Ended meanwhile, or still holding its handshake's reference: no second one.
  } else {
    record->hold = hold;
    hold = nullptr;
  }
  pthread_mutex_unlock(&recordsLock);
  if (hold != nullptr) dlclose(hold);
}

#endif
