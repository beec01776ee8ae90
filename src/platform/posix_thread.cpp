// Worker threads where POSIX threads are the platform's: pthread_join returns only once the
// thread has left the library's code, so no extra done signal is needed.
//
// Threads: the host thread that starts, stops and leaves workers behind; each worker; and an
// unload (on whichever thread drops the last reference). recordsLock guards every record's hold,
// leftBehind and finished fields and the list of records; nothing waits while holding it.
#if __has_include(<pthread.h>) && !defined(_WIN32)

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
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

struct ThreadRecord {
  pthread_t thread{};
  WorkerThread::Routine firstStep = nullptr;
  WorkerThread::Routine routine = nullptr;
  void* argument = nullptr;
  pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t startChanged = PTHREAD_COND_INITIALIZER;
  bool started = false;
  std::atomic<bool> startSeen{false};
  bool recorded = false;  // the starting side has recorded the thread
  // Guarded by startLock: the routine has returned and the thread is parked (or about to be);
  // a new connection is handed over; the thread is to end.
  bool routineDone = false;
  bool hasWork = false;
  bool exitRequested = false;
  // Guarded by recordsLock:
  void* hold = nullptr;     // this thread's reference on the library
  bool leftBehind = false;  // nobody waits for it: it keeps its hold until its routine returns
  bool finished = false;    // the routine has returned and the hold is gone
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

void* RunWorkerRoutine(void* param) {
  auto* record = static_cast<ThreadRecord*>(param);
  for (;;) {
  record->firstStep(record->argument);
  // Report the start, then wait until the starting side has recorded this thread: whatever the
  // routine sets off (an unload included) then finds the record complete.
  pthread_mutex_lock(&record->startLock);
  record->started = true;
  record->startSeen.store(true, std::memory_order_release);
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
  const bool reusable = !record->leftBehind;
  pthread_mutex_unlock(&recordsLock);
  if (hold != nullptr) DropHold(hold);
  if (!reusable) return nullptr;
  pthread_mutex_lock(&record->startLock);
  record->routineDone = true;
  pthread_cond_broadcast(&record->startChanged);
  while (!record->hasWork && !record->exitRequested) {
    pthread_cond_wait(&record->startChanged, &record->startLock);
  }
  const bool exit = record->exitRequested;
  record->hasWork = false;
  pthread_mutex_unlock(&record->startLock);
  if (exit) return nullptr;
  }
}

void RequestExit(ThreadRecord* record) {
  pthread_mutex_lock(&record->startLock);
  record->exitRequested = true;
  pthread_cond_broadcast(&record->startChanged);
  pthread_mutex_unlock(&record->startLock);
}

// Waits at most timeoutMs for the routine of record to have returned.
bool WaitRoutineDone(ThreadRecord* record, std::uint32_t timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&record->startLock);
  int rc = 0;
  while (!record->routineDone && rc != ETIMEDOUT) {
    rc = pthread_cond_timedwait(&record->startChanged, &record->startLock, &deadline);
  }
  const bool done = record->routineDone;
  pthread_mutex_unlock(&record->startLock);
  return done;
}

bool JoinBefore(pthread_t thread, std::uint32_t timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

void DeleteRecord(ThreadRecord* record) {
  pthread_mutex_destroy(&record->startLock);
  pthread_cond_destroy(&record->startChanged);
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

// A thread whose routine is over: kept for the next connection, or ended when one is kept already.
void Park(ThreadRecord* record) {
  pthread_mutex_lock(&recordsLock);
  const bool kept = parked == nullptr;
  if (kept) parked = record;
  pthread_mutex_unlock(&recordsLock);
  if (kept) return;
  RequestExit(record);
  pthread_join(record->thread, nullptr);
  Unlink(record);
  DeleteRecord(record);
}

// Unload: the parked thread ends within timeoutMs. True when none is parked any more.
bool EndParkedLocal(std::uint32_t timeoutMs) {
  pthread_mutex_lock(&recordsLock);
  ThreadRecord* record = parked;
  pthread_mutex_unlock(&recordsLock);
  if (record == nullptr) return true;
  RequestExit(record);
  if (!JoinBefore(record->thread, timeoutMs)) return false;
  pthread_mutex_lock(&recordsLock);
  parked = nullptr;
  pthread_mutex_unlock(&recordsLock);
  Unlink(record);
  DeleteRecord(record);
  return true;
}

}  // namespace

bool EndParkedThread(std::uint32_t timeoutMs) { return EndParkedLocal(timeoutMs); }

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
    void* hold = TakeLibraryHold();
    pthread_mutex_lock(&recordsLock);
    reused->hold = hold;
    reused->finished = false;
    pthread_mutex_unlock(&recordsLock);
    pthread_mutex_lock(&reused->startLock);
    reused->firstStep = firstStep;
    reused->routine = routine;
    reused->argument = argument;
    reused->started = false;
    reused->recorded = false;
    reused->routineDone = false;
    reused->hasWork = true;
    reused->startSeen.store(false);
    pthread_cond_broadcast(&reused->startChanged);
    pthread_mutex_unlock(&reused->startLock);
    for (int spin = 0; spin < 20000 && !reused->startSeen.load(std::memory_order_acquire); ++spin) sched_yield();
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
  WaitRoutineDone(record, 0xFFFFFFFFu);
  native_ = nullptr;
  Park(record);
}

bool WorkerThread::JoinWithin(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  if (!WaitRoutineDone(record, timeoutMs)) return false;
  native_ = nullptr;
  Park(record);
  return true;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  unloadWaiting.store(true);
  if (!WaitRoutineDone(record, timeoutMs)) return false;
  RequestExit(record);
  if (!JoinBefore(record->thread, timeoutMs)) return false;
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

void WorkerThread::LeaveBehind() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  native_ = nullptr;
  void* hold = TakeLibraryHold();  // outside the lock: dlopen takes the loader's lock
  pthread_mutex_lock(&recordsLock);
  record->leftBehind = true;
  if (record->finished || record->hold != nullptr) {
    // Ended meanwhile, or still holding its handshake's reference: no second one.
  } else {
    record->hold = hold;
    hold = nullptr;
  }
  pthread_mutex_unlock(&recordsLock);
  if (hold != nullptr) dlclose(hold);
  // Its routine may have returned meanwhile: a parked thread left behind ends instead.
  RequestExit(record);
}

#endif
