// Worker threads where POSIX threads are the platform's: what thread_life.h asks of a platform.
// pthread_join returns only once the thread has left the library's code, so no extra done signal
// is needed.
#if __has_include(<pthread.h>) && !defined(_WIN32)

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

#include "platform/thread_life.h"

namespace thread_life {

namespace {

struct ThreadRecord : ThreadLife {
  pthread_t thread{};
};

ThreadRecord& Native(ThreadLife& record) { return static_cast<ThreadRecord&>(record); }

using ThreadRoutine = void* (*)(void*);

pthread_mutex_t recordsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t recordsChanged = PTHREAD_COND_INITIALIZER;

// Set by an unload that waits for workers: a worker waiting for its hold to be dropped stops
// waiting, since that unload is what dropping the hold set off.
std::atomic<bool> unloadWaiting{false};

// The point deadline (NowMs's clock) on the clock pthread's timed waits use.
timespec RealtimeAt(std::uint64_t deadline) {
  const std::uint64_t now = NowMs();
  const std::uint64_t leftMs = deadline > now ? deadline - now : 0;
  timespec at{};
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += static_cast<time_t>(leftMs / 1000);
  at.tv_nsec += static_cast<long>(leftMs % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

void* RunWorkerRoutine(void* param) {
  RunRoutines(*static_cast<ThreadLife*>(param), [](ThreadLife& record, bool) {
    ReportStarted(record);
  });
  return nullptr;
}

}  // namespace

void LockRecords() { pthread_mutex_lock(&recordsLock); }
void UnlockRecords() { pthread_mutex_unlock(&recordsLock); }

void WaitChangedLocked(std::uint64_t deadline) {
  if (deadline == kNoDeadline) {
    pthread_cond_wait(&recordsChanged, &recordsLock);
    return;
  }
  const timespec at = RealtimeAt(deadline);
  pthread_cond_timedwait(&recordsChanged, &recordsLock, &at);
}

void WakeChangedLocked() { pthread_cond_broadcast(&recordsChanged); }

std::uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

bool IsCallingThread(const ThreadLife& record) {
  return pthread_equal(static_cast<const ThreadRecord&>(record).thread, pthread_self()) != 0;
}

void* TakeLibraryHold() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TakeLibraryHold), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;  // the library is part of the program itself
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// dlclose itself is the releasing thread's routine: if this is the last reference, the unload runs
// on that thread and the thread then returns into the C library, not into this one.
void DropWorkerHold(ThreadLife&, void* hold) {
  pthread_t releaser;
  if (pthread_create(&releaser, nullptr,
                     reinterpret_cast<ThreadRoutine>(reinterpret_cast<void*>(&dlclose)),
                     hold) != 0) {
    return;  // the reference stays: the library is kept, never lost early
  }
  // Once the worker goes on, the host may unload at once and must find the reference dropped.
  while (true) {
    const timespec at = RealtimeAt(NowMs() + 5);
    if (pthread_timedjoin_np(releaser, nullptr, &at) == 0) return;
    if (unloadWaiting.load()) {
      pthread_detach(releaser);
      return;
    }
  }
}

void DropHostHold(void* hold) { dlclose(hold); }

bool HostDropsOfferedHolds() { return true; }
bool EnterHostDrop(std::uintptr_t&) { return true; }
void LeaveHostDrop(std::uintptr_t) {}

void PrepareEndLocked(ThreadLife&) {}
void GiveUpEndLocked(ThreadLife&) {}

void WakeForUnload(ThreadLife&) { unloadWaiting.store(true); }

bool AwaitGone(ThreadLife& record, std::uint64_t deadline) {
  const pthread_t thread = Native(record).thread;
  if (deadline == kNoDeadline) return pthread_join(thread, nullptr) == 0;
  const timespec at = RealtimeAt(deadline);
  return pthread_timedjoin_np(thread, nullptr, &at) == 0;
}

bool GoneLocked(ThreadLife& record) {
  return record.finished && pthread_tryjoin_np(Native(record).thread, nullptr) == 0;
}

void Detach(ThreadLife& record) { pthread_detach(Native(record).thread); }

// The process is exiting: the record stays (its thread may still look for it).
void Forget(ThreadLife& record) { Detach(record); }

void FreeRecord(ThreadLife* record) { delete static_cast<ThreadRecord*>(record); }

ThreadLife* NewRecord() { return new (std::nothrow) ThreadRecord; }

// Set by an exit handler of the library's own, which the first Start registers. At exit the exit
// handlers run before the loader's step that calls the library's destructor (registered after the
// program's start-up, this one comes before that step: exit handlers run in the reverse order).
// At a dlclose the library's destructor runs first and its exit handlers after it, so the
// destructor never finds this set then.
std::atomic<bool> exitHandlersRan{false};
bool exitHandlerRegistered = false;

void NoteExit(void*) { exitHandlersRan.store(true); }

// Registered as the library's own, by its handle (atexit does the same, but a sanitizer's atexit
// drops the owner, and a dlclose would then leave the handler registered in unmapped code).
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* owner);
extern "C" void* __dso_handle;

void PrepareStart() {
  if (exitHandlerRegistered) return;
  exitHandlerRegistered = __cxa_atexit(NoteExit, nullptr, &__dso_handle) == 0;
}

bool StartThread(ThreadLife& record, void*& slot) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunWorkerRoutine, &record) != 0) return false;
  // Linked before the routine runs (it waits for RecordStarted), under the lock every reader of
  // the list takes.
  LockRecords();
  Native(record).thread = thread;
  UnlockRecords();
  LinkRecord(record);
  RecordStarted(record, slot);
  return true;
}

}  // namespace thread_life

bool ProcessIsExiting() { return thread_life::exitHandlersRan.load(); }

#endif
