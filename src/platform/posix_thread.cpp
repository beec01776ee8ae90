// Worker threads where POSIX threads are the platform's: pthread_join returns only once the
// thread has left the library's code, so no extra done signal is needed.
#if __has_include(<pthread.h>) && !defined(_WIN32)

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/worker_thread.h"

namespace {

// The reference the running worker holds on this library during its handshake; null where the
// library is part of the program itself.
std::atomic<void*> libraryHold{nullptr};

void* TakeLibraryHold() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TakeLibraryHold), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

using ThreadRoutine = void* (*)(void*);

// Set by an unload that waits for the worker: a worker waiting for its hold to be dropped stops
// waiting, since that unload is what dropping the hold set off.
std::atomic<bool> unloadWaiting{false};

struct ThreadRecord {
  pthread_t thread{};
};

struct StartArgument {
  WorkerThread::Routine firstStep;
  WorkerThread::Routine routine;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  bool started = false;
  bool recorded = false;  // the starting side has recorded the thread
};

void* RunWorkerRoutine(void* param) {
  auto* start = static_cast<StartArgument*>(param);
  WorkerThread::Routine routine = start->routine;
  start->firstStep();
  // Report the start, then wait until the starting side has recorded this thread: whatever the
  // routine sets off (an unload included) then finds the record complete.
  pthread_mutex_lock(&start->lock);
  start->started = true;
  pthread_cond_broadcast(&start->changed);
  while (!start->recorded) pthread_cond_wait(&start->changed, &start->lock);
  pthread_mutex_unlock(&start->lock);
  delete start;
  routine();
  return nullptr;
}

}  // namespace

bool WorkerHoldsLibrary() { return libraryHold.load() != nullptr; }

void ReleaseLibraryHold() {
  void* hold = libraryHold.exchange(nullptr);
  if (hold == nullptr) return;
  // dlclose itself is the thread's routine: if this is the last reference, the unload runs on that
  // thread and the thread then returns into the C library, not into this one.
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

WorkerThread::~WorkerThread() {}

bool WorkerThread::Start(Routine firstStep, Routine routine) {
  auto* record = new (std::nothrow) ThreadRecord;
  auto* start = new (std::nothrow) StartArgument{firstStep, routine};
  libraryHold.store(TakeLibraryHold());
  if (record == nullptr || start == nullptr ||
      pthread_create(&record->thread, nullptr, RunWorkerRoutine, start) != 0) {
    delete record;
    delete start;
    if (void* hold = libraryHold.exchange(nullptr)) dlclose(hold);
    return false;
  }
  pthread_mutex_lock(&start->lock);
  while (!start->started) pthread_cond_wait(&start->changed, &start->lock);
  native_ = record;
  start->recorded = true;
  pthread_cond_broadcast(&start->changed);
  pthread_mutex_unlock(&start->lock);
  return true;
}

void WorkerThread::Join() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  pthread_join(record->thread, nullptr);
  delete record;
  native_ = nullptr;
}

namespace {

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

}  // namespace

bool WorkerThread::JoinWithin(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  if (!JoinBefore(record->thread, timeoutMs)) return false;
  delete record;
  native_ = nullptr;
  return true;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  unloadWaiting.store(true);
  if (!JoinBefore(record->thread, timeoutMs)) return false;
  delete record;
  native_ = nullptr;
  return true;
}

void WorkerThread::Forget() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  pthread_detach(record->thread);
  delete record;
  native_ = nullptr;
}

#endif
