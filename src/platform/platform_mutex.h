// The mutex the bridge's two locks are made of: a plain, non-recursive lock usable with
// std::lock_guard.
#pragma once

#if defined(_WIN32)

#include <windows.h>

// A slim reader/writer lock, used exclusively. The C++ runtime's std::mutex would pull in the
// POSIX threads emulation, which takes a thread-local storage slot that it never gives back when
// the library is unloaded: a host that loads and unloads the library often would run out of them.
class PlatformMutex {
 public:
  PlatformMutex() = default;
  PlatformMutex(const PlatformMutex&) = delete;
  PlatformMutex& operator=(const PlatformMutex&) = delete;

  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

#else

#include <mutex>

using PlatformMutex = std::mutex;

#endif
