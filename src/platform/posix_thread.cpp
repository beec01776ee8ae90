// Worker threads where POSIX threads are the platform's: pthread_join returns only once the
// thread has left the library's code, so no extra done signal is needed.
#if __has_include(<pthread.h>) && !defined(_WIN32)

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/worker_thread.h"

namespace {

struct ThreadRecord {
  pthread_t thread{};
};

struct StartArgument {
  WorkerThread::Routine routine;
};

void* RunWorkerRoutine(void* param) {
  auto* start = static_cast<StartArgument*>(param);
  WorkerThread::Routine routine = start->routine;
  delete start;
  routine();
  return nullptr;
}

}  // namespace

WorkerThread::~WorkerThread() {}

bool WorkerThread::Start(Routine routine) {
  auto* record = new (std::nothrow) ThreadRecord;
  auto* start = new (std::nothrow) StartArgument{routine};
  if (record == nullptr || start == nullptr ||
      pthread_create(&record->thread, nullptr, RunWorkerRoutine, start) != 0) {
    delete record;
    delete start;
    return false;
  }
  native_ = record;
  return true;
}

void WorkerThread::Join() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  pthread_join(record->thread, nullptr);
  delete record;
  native_ = nullptr;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (pthread_timedjoin_np(record->thread, nullptr, &deadline) != 0) return false;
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
