// The mutex the bridge's locks are made of: a plain, non-recursive lock usable with
// std::lock_guard; and the condition a thread waits on under one of them.
#pragma once

#include <chrono>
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
  friend class PlatformConditionVariable;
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

// The members of std::condition_variable that the library's WebSocket client uses, over a
// PlatformMutex (this runtime has no std::condition_variable). Waits may wake spuriously.
class PlatformConditionVariable {
 public:
  PlatformConditionVariable() = default;
  PlatformConditionVariable(const PlatformConditionVariable&) = delete;
  PlatformConditionVariable& operator=(const PlatformConditionVariable&) = delete;

  void notify_one() { WakeConditionVariable(&condition_); }
  void notify_all() { WakeAllConditionVariable(&condition_); }

  void wait(std::unique_lock<PlatformMutex>& held) { SleepFor(held, INFINITE); }
  template <typename Predicate>
  void wait(std::unique_lock<PlatformMutex>& held, Predicate done) {
    while (!done()) wait(held);
  }

  template <typename Clock, typename Duration>
  void wait_until(std::unique_lock<PlatformMutex>& held,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    SleepFor(held, left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::unique_lock<PlatformMutex>& held,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    while (!done()) {
      if (Clock::now() >= deadline) return done();
      wait_until(held, deadline);
    }
    return true;
  }

 private:
  void SleepFor(std::unique_lock<PlatformMutex>& held, DWORD ms) {
    SleepConditionVariableSRW(&condition_, &held.mutex()->lock_, ms, 0);
  }

  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

#else

#include <chrono>
#include <condition_variable>

using PlatformMutex = std::mutex;
using PlatformConditionVariable = std::condition_variable;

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
