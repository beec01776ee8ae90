// The semaphore behind the lock of the C++ runtime's unwinder, made without a kernel object.
//
// libgcc's unwinder is linked into the DLL along with the rest of the C++ runtime, and every load
// registers the DLL's unwind tables with it (crtbegin does, before any of our code runs). The lock
// of its frame registry is a win32 thread-model mutex: a counter and a semaphore, the semaphore
// created by that first registration and closed nowhere, since the unwinder expects to live as
// long as the process. Each load/unload cycle left one semaphore handle in the host for good.
//
// The build links a copy of the unwinder's object whose semaphore calls are pointed at the slots
// below instead of the kernel32 imports (cmake/win32_unwinder.cmake). They hand out one semaphore
// made of a slim reader/writer lock and a condition variable in this module's own data: set up
// when the image is mapped, gone when it is unmapped, nothing to close. The mutex still waits on
// it only when two threads meet in the registry, as before.
#if defined(_WIN32)

#include <windows.h>

namespace {

// All zeros is the initial state of both the lock and the condition variable, so the semaphore is
// ready before any constructor runs; the unwinder may well ask for it before ours have.
struct ModuleSemaphore {
  SRWLOCK lock;
  CONDITION_VARIABLE available;
  LONG count;
  LONG maximum;
  LONG handedOut;
};

ModuleSemaphore registrySemaphore;

bool IsRegistrySemaphore(HANDLE handle) { return handle == static_cast<HANDLE>(&registrySemaphore); }

HANDLE WINAPI CreateRegistrySemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                                      LPCWSTR name) {
  // The unwinder makes one unnamed semaphore per load. Anything else, should a later runtime ask
  // for it, gets a real one.
  const bool plain = attributes == nullptr && name == nullptr && maximumCount > 0 && initialCount >= 0 &&
                     initialCount <= maximumCount;
  if (plain && InterlockedCompareExchange(&registrySemaphore.handedOut, 1, 0) == 0) {
    AcquireSRWLockExclusive(&registrySemaphore.lock);
    registrySemaphore.count = initialCount;
    registrySemaphore.maximum = maximumCount;
    ReleaseSRWLockExclusive(&registrySemaphore.lock);
    return static_cast<HANDLE>(&registrySemaphore);
  }
  return CreateSemaphoreW(attributes, initialCount, maximumCount, name);
}

DWORD WINAPI WaitForRegistrySemaphore(HANDLE handle, DWORD milliseconds) {
  if (!IsRegistrySemaphore(handle)) return WaitForSingleObject(handle, milliseconds);
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  DWORD result = WAIT_OBJECT_0;
  AcquireSRWLockExclusive(&registrySemaphore.lock);
  while (registrySemaphore.count == 0) {
    DWORD wait = INFINITE;
    if (milliseconds != INFINITE) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) {
        result = WAIT_TIMEOUT;
        break;
      }
      wait = static_cast<DWORD>(deadline - now);
    }
    if (!SleepConditionVariableSRW(&registrySemaphore.available, &registrySemaphore.lock, wait, 0) &&
        GetLastError() != ERROR_TIMEOUT) {
      result = WAIT_FAILED;
      break;
    }
  }
  if (result == WAIT_OBJECT_0) --registrySemaphore.count;
  ReleaseSRWLockExclusive(&registrySemaphore.lock);
  return result;
}

BOOL WINAPI ReleaseRegistrySemaphore(HANDLE handle, LONG releaseCount, LPLONG previousCount) {
  if (!IsRegistrySemaphore(handle)) return ReleaseSemaphore(handle, releaseCount, previousCount);
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  AcquireSRWLockExclusive(&registrySemaphore.lock);
  const LONG before = registrySemaphore.count;
  const bool fits = releaseCount <= registrySemaphore.maximum - before;
  if (fits) registrySemaphore.count = before + releaseCount;
  ReleaseSRWLockExclusive(&registrySemaphore.lock);
  if (!fits) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount != nullptr) *previousCount = before;
  if (releaseCount == 1) {
    WakeConditionVariable(&registrySemaphore.available);
  } else {
    WakeAllConditionVariable(&registrySemaphore.available);
  }
  return TRUE;
}

}  // namespace

// The slots the unwinder's copy calls through, in place of __imp__CreateSemaphoreW@16,
// __imp__WaitForSingleObject@8 and __imp__ReleaseSemaphore@12: pointers to stdcall functions of
// the same types, as the import slots are.
extern "C" {
extern decltype(&CreateSemaphoreW) const WsBridgeUnwinderCreateSemaphoreW;
extern decltype(&WaitForSingleObject) const WsBridgeUnwinderWaitForSingleObject;
extern decltype(&ReleaseSemaphore) const WsBridgeUnwinderReleaseSemaphore;

decltype(&CreateSemaphoreW) const WsBridgeUnwinderCreateSemaphoreW = CreateRegistrySemaphore;
decltype(&WaitForSingleObject) const WsBridgeUnwinderWaitForSingleObject = WaitForRegistrySemaphore;
decltype(&ReleaseSemaphore) const WsBridgeUnwinderReleaseSemaphore = ReleaseRegistrySemaphore;
}

#endif
