// The mutex the bridge's locks are made of: a plain, non-recursive lock usable with
// std::lock_guard; and the condition a thread waits on under one of them.
#pragma once

#include <cstdint>
#include <mutex>  // std::unique_lock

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
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != FALSE; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  friend class PlatformCondition;
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// A condition variable over a PlatformMutex (a system one: no kernel object, nothing to free).
class PlatformCondition {
 public:
  PlatformCondition() = default;
  PlatformCondition(const PlatformCondition&) = delete;
  PlatformCondition& operator=(const PlatformCondition&) = delete;

  // Releases the held lock while waiting; may wake spuriously, so wait in a loop.
  void Wait(std::unique_lock<PlatformMutex>& held) {
    SleepConditionVariableSRW(&condition_, &held.mutex()->lock_, INFINITE, 0);
  }
  // The same, for at most timeoutMs.
  void WaitFor(std::unique_lock<PlatformMutex>& held, std::uint32_t timeoutMs) {
    SleepConditionVariableSRW(&condition_, &held.mutex()->lock_, timeoutMs, 0);
  }
  void NotifyAll() { WakeAllConditionVariable(&condition_); }

 private:
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

#else

#include <chrono>
#include <condition_variable>

using PlatformMutex = std::mutex;

class PlatformCondition {
 public:
  void Wait(std::unique_lock<PlatformMutex>& held) { condition_.wait(held); }
  void WaitFor(std::unique_lock<PlatformMutex>& held, std::uint32_t timeoutMs) {
    condition_.wait_for(held, std::chrono::milliseconds(timeoutMs));
  }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

#endif
