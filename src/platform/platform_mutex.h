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
  void NotifyAll() { WakeAllConditionVariable(&condition_); }

 private:
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

inline void SleepMs(std::uint32_t ms) { Sleep(ms); }
inline void YieldThread() { SwitchToThread(); }

#else

#include <chrono>
#include <condition_variable>
#include <thread>

using PlatformMutex = std::mutex;

class PlatformCondition {
 public:
  void Wait(std::unique_lock<PlatformMutex>& held) { condition_.wait(held); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

inline void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
inline void YieldThread() { std::this_thread::yield(); }

#endif

// How many times LockWithin yields before it sleeps between tries (about 0.1-1 ms in all).
constexpr int kLockWithinYields = 200;

// Takes mutex if it comes free within timeoutMs. For the rare wait that must have a bound (a stop
// meeting a send the network does not take); it polls, so never on a hot path. The first polls
// only yield: the usual holder (the other side of a stop, sending its close frame) lets go within
// a fraction of a millisecond, and a 2 ms sleep would stretch every such meeting to 2 ms.
inline bool LockWithin(PlatformMutex& mutex, std::uint32_t timeoutMs) {
  for (int spin = 0; spin < kLockWithinYields; ++spin) {
    if (mutex.try_lock()) return true;
    YieldThread();
  }
  for (std::uint32_t waited = 0;; waited += 2) {
    if (mutex.try_lock()) return true;
    if (waited >= timeoutMs) return false;
    SleepMs(2);
  }
}
