// Worker threads on Windows: raw CreateThread routines whose last act leaves the library's code.
#if defined(_WIN32)

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/worker_thread.h"

namespace {

// Threads: the host thread that starts, stops and leaves workers behind; each worker; and an
// unload (on whichever thread drops the last reference). recordsLock guards every record's hold,
// leftBehind and finished fields and the list of records; nothing waits while holding it.

HMODULE TakeLibraryHold() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&TakeLibraryHold), &self);
  return self;
}

// Where a thread is between its routines, under recordsLock. The thread makes the one decision
// kRunning -> kParked or kEnding, in the same critical section that reads leftBehind and
// forgotten; from kParked, whoever owns the thread moves it to kHanded (new work) or kEnding.
enum class ThreadRun { kRunning, kParked, kHanded, kEnding };

struct ThreadRecord {
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  HANDLE started = nullptr;
  HANDLE recorded = nullptr;  // the starting side has recorded the thread
  HANDLE done = nullptr;
  // Set by an unload that waits for this thread: dropping the hold set that unload off, so the
  // thread stops waiting for the releasing thread.
  HANDLE unloadWaiting = nullptr;
  // Guarded by recordsLock, for a parked thread's next run (parkChanged tells of changes).
  ThreadRun run = ThreadRun::kRunning;
  bool runStarted = false;
  bool runRecorded = false;
  WorkerThread::Routine firstStep = nullptr;
  WorkerThread::Routine routine = nullptr;
  void* argument = nullptr;
  // Guarded by recordsLock:
  HMODULE hold = nullptr;   // this thread's reference on the library
  bool leftBehind = false;  // nobody waits for it: it keeps its hold until its routine returns
  bool forgotten = false;   // nobody will hand it work again: it ends when its routine returns
  bool finished = false;    // the routine has returned and the hold is gone
  // An unload that holds the loader lock waits for this thread to end: it ends without the
  // system's thread exit (below).
  bool endAtUnload = false;
  // Set by the thread in its last critical section: how it ends, for whoever waits for it.
  bool endDecided = false;
  bool terminates = false;
  ThreadRecord* next = nullptr;
};

SRWLOCK recordsLock = SRWLOCK_INIT;
ThreadRecord* records = nullptr;  // every record from Start until it is closed
// A thread whose routine has returned normally, waiting for the next connection's (recordsLock).
ThreadRecord* parked = nullptr;
CONDITION_VARIABLE parkChanged = CONDITION_VARIABLE_INIT;
// The record whose hold is on offer to the host's next call (OfferLibraryHold); written under
// recordsLock, read without it by every export. holdTaken is woken when the offer ends.
std::atomic<ThreadRecord*> offered{nullptr};
CONDITION_VARIABLE holdTaken = CONDITION_VARIABLE_INIT;
// How often a worker waiting for its offered hold to be taken checks whether to give up.
constexpr DWORD kOfferCheckMs = 5;
std::atomic<void (*)(WorkerThreadStage)> workerThreadStageHook{nullptr};

// The loader lock, taken only if it is free at once: FreeLibrary takes it, and a host's poll must
// not wait behind another thread's load or unload.
constexpr ULONG kLoaderLockTryOnly = 0x2;  // LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY
constexpr ULONG kLoaderLockAcquired = 1;   // LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED
extern "C" LONG NTAPI LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
extern "C" LONG NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);
extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module
extern "C" void NTAPI RtlAcquirePebLock();
extern "C" void NTAPI RtlReleasePebLock();

// The loader's records, in their 32-bit layout (TEB, PEB, PEB_LDR_DATA, LDR_DATA_TABLE_ENTRY).
constexpr std::size_t kTebPeb = 0x30;
constexpr std::size_t kTebTlsLinks = 0xF10;  // the thread's link in the loader's list of threads
constexpr std::size_t kPebImageBase = 0x08;
constexpr std::size_t kPebLdr = 0x0C;
constexpr std::size_t kPebLoaderLock = 0xA0;
constexpr std::size_t kLdrInitOrderList = 0x1C;
constexpr std::size_t kEntryInitOrderLinks = 0x10;
constexpr std::size_t kEntryDllBase = 0x18;
constexpr std::size_t kEntryEntryPoint = 0x1C;
constexpr std::size_t kEntryFlags = 0x34;
constexpr std::size_t kEntryTlsIndex = 0x3A;
constexpr ULONG kProcessAttached = 0x00080000;  // LDR_PROCESS_ATTACHED
constexpr ULONG kNoThreadCalls = 0x00040000;    // LDR_NO_DLL_CALLS

using ModuleEntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

template <typename T>
T At(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}

char* CurrentTeb() {
  char* teb = nullptr;
  asm("movl %%fs:0x18, %0" : "=r"(teb));
  return teb;
}

// True when the calling thread holds the loader lock: it is inside an unload notification, and no
// module loads or unloads until it lets go.
bool ThisThreadHoldsTheLoaderLock() {
  const auto* lock = At<const RTL_CRITICAL_SECTION*>(At<char*>(CurrentTeb(), kTebPeb), kPebLoaderLock);
  return lock != nullptr && reinterpret_cast<DWORD_PTR>(lock->OwningThread) == GetCurrentThreadId();
}

// Calls a module's TLS callbacks (the runtime's thread-local destructors among them).
void CallTlsCallbacks(void* module, DWORD reason) {
  const auto* dos = static_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(static_cast<const char*>(module) +
                                                                dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& tls = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  if (tls.VirtualAddress == 0) return;
  const auto* directory = reinterpret_cast<const IMAGE_TLS_DIRECTORY32*>(
      static_cast<const char*>(module) + tls.VirtualAddress);
  const auto* callback = reinterpret_cast<PIMAGE_TLS_CALLBACK*>(directory->AddressOfCallBacks);
  for (; callback != nullptr && *callback != nullptr; ++callback) (*callback)(module, reason, nullptr);
}

// For a thread that an unload waits for, which terminates itself instead of leaving through the
// system's thread exit (that exit waits for the loader lock the unload holds): what that exit does
// for the other modules, done here. Every module that takes thread calls gets its
// DLL_THREAD_DETACH (and its TLS callbacks), in the order the loader gives them, then the
// program's TLS callbacks, so that what they keep per thread (Winsock's event, the runtime's
// thread data) is freed. The loader's list does not change meanwhile: the unloading thread holds
// the loader lock and waits for this thread. Last, the thread's TEB leaves the loader's list of
// threads whose TLS blocks a module that loads later fills in; left there, the next module with
// TLS would write into this thread's freed TEB. That list is changed under the PEB lock.
void LeaveAsTheSystemsThreadExitWould(HMODULE self) {
  char* teb = CurrentTeb();
  char* peb = At<char*>(teb, kTebPeb);
  char* ldr = At<char*>(peb, kPebLdr);
  auto* head = reinterpret_cast<LIST_ENTRY*>(ldr + kLdrInitOrderList);
  for (LIST_ENTRY* link = head->Blink; link != head; link = link->Blink) {
    const char* entry = reinterpret_cast<const char*>(link) - kEntryInitOrderLinks;
    const ULONG flags = At<ULONG>(entry, kEntryFlags);
    void* base = At<void*>(entry, kEntryDllBase);
    if ((flags & kProcessAttached) == 0 || (flags & kNoThreadCalls) != 0 || base == self) continue;
    if (At<SHORT>(entry, kEntryTlsIndex) != -1) CallTlsCallbacks(base, DLL_THREAD_DETACH);
    if (auto* entryPoint = At<ModuleEntryPoint>(entry, kEntryEntryPoint)) {
      entryPoint(static_cast<HINSTANCE>(base), DLL_THREAD_DETACH, nullptr);
    }
  }
  CallTlsCallbacks(At<void*>(peb, kPebImageBase), DLL_THREAD_DETACH);
  RtlAcquirePebLock();
  auto* tlsLink = reinterpret_cast<LIST_ENTRY*>(teb + kTebTlsLinks);
  if (tlsLink->Flink != nullptr && tlsLink->Flink != tlsLink) {
    tlsLink->Blink->Flink = tlsLink->Flink;
    tlsLink->Flink->Blink = tlsLink->Blink;
  }
  tlsLink->Flink = nullptr;
  tlsLink->Blink = nullptr;
  RtlReleasePebLock();
}


// WinHTTP must outlive this library: a worker abandoned at unload may still be inside it, and
// unloading this library would otherwise unload WinHTTP under that worker's feet.
void PinWinHttp() {
  static bool pinned = false;
  if (pinned) return;
  HMODULE winhttp = nullptr;
  pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winhttp.dll", &winhttp) != FALSE;
}

void CloseRecord(ThreadRecord* record) {
  if (record->thread != nullptr) CloseHandle(record->thread);
  if (record->started != nullptr) CloseHandle(record->started);
  if (record->recorded != nullptr) CloseHandle(record->recorded);
  if (record->done != nullptr) CloseHandle(record->done);
  if (record->unloadWaiting != nullptr) CloseHandle(record->unloadWaiting);
  delete record;
}

void Unlink(ThreadRecord* record) {
  AcquireSRWLockExclusive(&recordsLock);
  for (ThreadRecord** link = &records; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  ReleaseSRWLockExclusive(&recordsLock);
}

ThreadRecord* OwnRecordLocked() {
  const DWORD self = GetCurrentThreadId();
  for (ThreadRecord* record = records; record != nullptr; record = record->next) {
    if (record->threadId == self) return record;
  }
  return nullptr;
}

// FreeLibrary itself is the releasing thread's routine: if this is the last reference, the unload
// runs on that thread and the thread then returns into the system, not into this library.
void DropHold(HMODULE hold, HANDLE unloadWaiting) {
  HANDLE releaser = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                                 reinterpret_cast<void*>(&FreeLibrary)),
                                 hold, 0, nullptr);
  if (releaser == nullptr) return;  // the reference stays: the library is kept, never lost early
  // Once the worker goes on, the host may unload at once and must find the reference dropped.
  HANDLE wake[] = {releaser, unloadWaiting};
  WaitForMultipleObjects(2, wake, FALSE, INFINITE);
  CloseHandle(releaser);
}

// Waits for what AwaitEndDecisionLocked returned. A thread that terminates itself is only
// finishing, and it goes through the loader's list meanwhile, which the waiter's loader lock keeps
// still: it is waited for without a bound. A done event is waited for until deadline (a
// GetTickCount64 value). True when the thread is gone.
bool WaitGone(const ThreadRecord* record, HANDLE gone, ULONGLONG deadline) {
  if (gone == nullptr) return false;
  const ULONGLONG now = GetTickCount64();
  const DWORD left = gone == record->thread ? INFINITE
                     : now >= deadline      ? 0
                                            : static_cast<DWORD>(deadline - now);
  return WaitForSingleObject(gone, left) == WAIT_OBJECT_0;
}

// Under recordsLock: what tells that the thread is gone. A thread that ends for an unload
// terminates itself and its handle tells; one that leaves through the system's thread exit
// signals its done event as the last act in the library.
HANDLE EndSignalLocked(const ThreadRecord* record) {
  return record->endDecided && record->terminates ? record->thread : record->done;
}

// Under recordsLock, for an unload: the caller waits (at most until deadline, a GetTickCount64
// value) for the thread to decide how it ends. Returns what to wait on then, or nullptr when it
// did not decide in time; it then leaves through the system's exit when it does decide, since
// nobody holds the loader lock for it by then.
HANDLE AwaitEndDecisionLocked(ThreadRecord* record, ULONGLONG deadline) {
  while (!record->endDecided) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      record->endAtUnload = false;
      return nullptr;
    }
    SleepConditionVariableSRW(&parkChanged, &recordsLock, static_cast<DWORD>(deadline - now), 0);
  }
  return EndSignalLocked(record);
}

// The left-behind records whose routine has returned: closed and freed.
void ReapLeftBehind() {
  AcquireSRWLockExclusive(&recordsLock);
  ThreadRecord* ended = nullptr;
  for (ThreadRecord** link = &records; *link != nullptr;) {
    ThreadRecord* record = *link;
    if (record->leftBehind && WaitForSingleObject(EndSignalLocked(record), 0) == WAIT_OBJECT_0) {
      *link = record->next;
      record->next = ended;
      ended = record;
    } else {
      link = &record->next;
    }
  }
  ReleaseSRWLockExclusive(&recordsLock);
  while (ended != nullptr) {
    ThreadRecord* next = ended->next;
    CloseRecord(ended);
    ended = next;
  }
}

void Notify(WorkerThreadStage stage) {
  void (*hook)(WorkerThreadStage) = workerThreadStageHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(stage);
}

// Under recordsLock: a parked thread that nobody may hand work to any more ends.
void EndIfParkedLocked(ThreadRecord* record) {
  if (record->run != ThreadRun::kParked) return;
  record->run = ThreadRun::kEnding;
  WakeAllConditionVariable(&parkChanged);
}

// Under recordsLock: waits until the thread has decided after its routine (parked or ending), at
// most timeoutMs (INFINITE: no bound). False when it is still running then.
bool WaitRoutineDoneLocked(ThreadRecord* record, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  while (record->run == ThreadRun::kRunning) {
    DWORD left = INFINITE;
    if (timeoutMs != INFINITE) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= timeoutMs) return false;
      left = static_cast<DWORD>(timeoutMs - spent);
    }
    SleepConditionVariableSRW(&parkChanged, &recordsLock, left, 0);
  }
  return true;
}

// Under recordsLock, for the owner of a thread that has parked: the thread goes into the slot for
// the next Start, or is told to end when the slot is taken (true: the caller waits for it then).
bool ParkOrEndLocked(ThreadRecord* record) {
  if (parked == nullptr) {
    parked = record;
    return false;
  }
  EndIfParkedLocked(record);
  return true;
}

void WaitAndClose(ThreadRecord* record) {
  WaitForSingleObject(record->thread, INFINITE);
  Unlink(record);
  CloseRecord(record);
}

}  // namespace

// Runs the routine and hands back the event that tells it has returned, or nullptr when the
// thread is to terminate itself instead (an unload waits for it). The record stays owned by the
// starting side (or the list of left-behind threads); only its events are touched here.
extern "C" __attribute__((force_align_arg_pointer)) HANDLE __stdcall RunWorkerRoutine(void* param) {
  auto* record = static_cast<ThreadRecord*>(param);
  HANDLE done = record->done;
  for (bool first = true;; first = false) {
    record->firstStep(record->argument);
    // Report the start, then wait until the starting side has recorded this thread: whatever the
    // routine sets off (an unload included) then finds the record complete. A parked thread's
    // next run does so under recordsLock: under Wine a condition variable costs a fraction of an
    // event's wineserver round trip.
    if (first) {
      SetEvent(record->started);
      WaitForSingleObject(record->recorded, INFINITE);
    } else {
      AcquireSRWLockExclusive(&recordsLock);
      record->runStarted = true;
      WakeAllConditionVariable(&parkChanged);
      while (!record->runRecorded) SleepConditionVariableSRW(&parkChanged, &recordsLock, INFINITE, 0);
      ReleaseSRWLockExclusive(&recordsLock);
    }
    record->routine(record->argument);
    // A thread left behind still holds the library: its last act drops that.
    AcquireSRWLockExclusive(&recordsLock);
    if (offered.load(std::memory_order_relaxed) == record) offered.store(nullptr);
    HMODULE hold = record->hold;
    record->hold = nullptr;
    record->finished = true;
    ReleaseSRWLockExclusive(&recordsLock);
    if (hold != nullptr) DropHold(hold, record->unloadWaiting);
    Notify(WorkerThreadStage::kRoutineReturned);
    // The one decision between a stop that gives this thread up and its owner's join: parked for
    // its owner to hand on, or ending. Both sides decide under recordsLock, so a thread is never
    // parked and abandoned at once.
    AcquireSRWLockExclusive(&recordsLock);
    const bool parks = !record->leftBehind && !record->forgotten;
    record->run = parks ? ThreadRun::kParked : ThreadRun::kEnding;
    WakeAllConditionVariable(&parkChanged);
    ReleaseSRWLockExclusive(&recordsLock);
    bool handed = false;
    if (parks) {
      Notify(WorkerThreadStage::kParked);
      AcquireSRWLockExclusive(&recordsLock);
      while (record->run == ThreadRun::kParked) {
        SleepConditionVariableSRW(&parkChanged, &recordsLock, INFINITE, 0);
      }
      handed = record->run == ThreadRun::kHanded;
      if (handed) record->run = ThreadRun::kRunning;
      ReleaseSRWLockExclusive(&recordsLock);
    }
    if (!handed) {
      Notify(WorkerThreadStage::kEnding);
      // How the thread leaves, decided against an unload that waits for it: after this the record
      // may be freed by its waiter as soon as the thread is gone.
      AcquireSRWLockExclusive(&recordsLock);
      const bool terminates = record->endAtUnload;
      record->terminates = terminates;
      record->endDecided = true;
      WakeAllConditionVariable(&parkChanged);
      ReleaseSRWLockExclusive(&recordsLock);
      // The waiter waits for the thread's handle, signalled only once it has terminated.
      if (terminates) LeaveAsTheSystemsThreadExitWould(reinterpret_cast<HMODULE>(&__ImageBase));
      return terminates ? nullptr : done;
    }
  }
}

extern "C" DWORD __stdcall WorkerThreadEntry(void* param);

// The thread's entry: run the routine, then replace the argument slot with the done event and
// jump into SetEvent. SetEvent returns straight to the system's thread start-up code, so once the
// event is signalled no instruction of this library runs on the thread again and an unload that
// has seen the event may unmap the library at once.
//
// A thread that an unload waits for ends with TerminateThread on itself instead: the system's
// thread exit waits for the loader lock, which the unload holds, so such a thread would still be
// on its way out, in the system's exit code, when FreeLibrary has returned, and a process that
// exits then kills it wherever it is (under Wine in the middle of freeing its thread data, and the
// exit then runs into the half-done state: SIGKILL or SIGSEGV). Terminated, it needs no lock, and
// its handle is signalled once it is gone, which the unload waits for; what the system's exit does
// for the other modules it has done itself before (LeaveAsTheSystemsThreadExitWould).
asm(R"(
    .text
    .globl _WorkerThreadEntry@4
    .def _WorkerThreadEntry@4; .scl 2; .type 32; .endef
_WorkerThreadEntry@4:
    pushl 4(%esp)
    call _RunWorkerRoutine@4
    testl %eax, %eax
    jz 1f
    movl %eax, 4(%esp)
    jmp *__imp__SetEvent@4
1:
    pushl $0
    pushl $-2
    call *__imp__TerminateThread@8
    ret $4
)");

WorkerThread::~WorkerThread() {
  // A thread still held here is left running; its record is deliberately kept.
}

bool EndParkedThread(std::uint32_t timeoutMs) {
  AcquireSRWLockExclusive(&recordsLock);
  // Out of the slot at once: no Start can hand work to a thread that is told to end.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  ThreadRecord* record = parked;
  parked = nullptr;
  HANDLE gone = nullptr;
  if (record != nullptr) {
    record->endAtUnload = ThisThreadHoldsTheLoaderLock();
    EndIfParkedLocked(record);
    gone = AwaitEndDecisionLocked(record, deadline);
  }
  ReleaseSRWLockExclusive(&recordsLock);
  if (record == nullptr) return true;
  if (WaitGone(record, gone, deadline)) {
    Unlink(record);
    CloseRecord(record);
    return true;
  }
  // Too slow to end: reaped like any left-behind thread (its routine is over, no hold is left).
  AcquireSRWLockExclusive(&recordsLock);
  record->leftBehind = true;
  ReleaseSRWLockExclusive(&recordsLock);
  return false;
}

void SetWorkerThreadStageHook(void (*hook)(WorkerThreadStage)) {
  workerThreadStageHook.store(hook, std::memory_order_release);
}

bool WorkerHoldsLibrary() {
  AcquireSRWLockExclusive(&recordsLock);
  bool holds = false;
  for (ThreadRecord* record = records; record != nullptr; record = record->next) {
    holds = holds || record->hold != nullptr;
  }
  ReleaseSRWLockExclusive(&recordsLock);
  return holds;
}

void ReleaseLibraryHold() {
  AcquireSRWLockExclusive(&recordsLock);
  ThreadRecord* record = OwnRecordLocked();
  HMODULE hold = nullptr;
  // A thread left behind keeps its hold until its routine returns.
  if (record != nullptr && !record->leftBehind) {
    hold = record->hold;
    record->hold = nullptr;
  }
  ReleaseSRWLockExclusive(&recordsLock);
  if (hold != nullptr) DropHold(hold, record->unloadWaiting);
}

void OfferLibraryHold() {
  AcquireSRWLockExclusive(&recordsLock);
  ThreadRecord* record = OwnRecordLocked();
  if (record != nullptr && record->hold != nullptr && !record->leftBehind) {
    offered.store(record, std::memory_order_release);
  }
  ReleaseSRWLockExclusive(&recordsLock);
}

void AwaitOfferedHoldTaken(std::uint32_t timeoutMs, bool (*giveUp)()) {
  const ULONGLONG start = GetTickCount64();
  AcquireSRWLockExclusive(&recordsLock);
  ThreadRecord* record = OwnRecordLocked();
  HMODULE hold = nullptr;
  while (record != nullptr && offered.load(std::memory_order_relaxed) == record) {
    if (GetTickCount64() - start >= timeoutMs || giveUp()) {
      offered.store(nullptr, std::memory_order_relaxed);
      if (!record->leftBehind) {
        hold = record->hold;
        record->hold = nullptr;
      }
      break;
    }
    SleepConditionVariableSRW(&holdTaken, &recordsLock, kOfferCheckMs, 0);
  }
  ReleaseSRWLockExclusive(&recordsLock);
  // Nobody took it: the host may have unloaded already, and this drop may be the last.
  if (hold != nullptr) DropHold(hold, record->unloadWaiting);
}

void TakeOfferedHold() {
  if (offered.load(std::memory_order_acquire) == nullptr) return;
  ULONG disposition = 0;
  ULONG_PTR cookie = 0;
  if (LdrLockLoaderLock(kLoaderLockTryOnly, &disposition, &cookie) < 0 ||
      disposition != kLoaderLockAcquired) {
    return;  // taken at a later call, or dropped by the worker itself
  }
  AcquireSRWLockExclusive(&recordsLock);
  ThreadRecord* record = offered.load(std::memory_order_relaxed);
  HMODULE hold = nullptr;
  if (record != nullptr) {
    // A thread left behind keeps its hold until its routine returns.
    if (!record->leftBehind) {
      hold = record->hold;
      record->hold = nullptr;
    }
    offered.store(nullptr, std::memory_order_relaxed);
    WakeAllConditionVariable(&holdTaken);
  }
  ReleaseSRWLockExclusive(&recordsLock);
  // Never the last reference: the calling thread is inside the library on the host's own. The
  // loader lock is this thread's already, so FreeLibrary does not wait for it.
  if (hold != nullptr) FreeLibrary(hold);
  LdrUnlockLoaderLock(0, cookie);
}

unsigned LeftBehindThreads() {
  ReapLeftBehind();
  AcquireSRWLockExclusive(&recordsLock);
  unsigned count = 0;
  for (ThreadRecord* record = records; record != nullptr; record = record->next) {
    if (record->leftBehind) ++count;
  }
  ReleaseSRWLockExclusive(&recordsLock);
  return count;
}

bool WaitLeftBehindThreads(std::uint32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const bool timeLeft = GetTickCount64() - start < timeoutMs;
    AcquireSRWLockExclusive(&recordsLock);
    ThreadRecord* waiting = nullptr;
    for (ThreadRecord* record = records; record != nullptr; record = record->next) {
      if (record->leftBehind) waiting = record;
    }
    // Before it is woken: a thread that has not decided yet ends without the system's exit.
    if (waiting != nullptr && timeLeft) waiting->endAtUnload = ThisThreadHoldsTheLoaderLock();
    ReleaseSRWLockExclusive(&recordsLock);
    if (waiting == nullptr) return true;
    if (!timeLeft) return false;
    SetEvent(waiting->unloadWaiting);
    const ULONGLONG deadline = start + timeoutMs;
    AcquireSRWLockExclusive(&recordsLock);
    // A thread that decided before this on its way out through the system's thread exit is waited
    // for by its done event: that exit needs the loader lock an unload holds.
    HANDLE gone = AwaitEndDecisionLocked(waiting, deadline);
    ReleaseSRWLockExclusive(&recordsLock);
    if (!WaitGone(waiting, gone, deadline)) return false;
    Unlink(waiting);
    CloseRecord(waiting);
  }
}

bool WorkerThread::Start(Routine firstStep, Routine routine, void* argument) {
  PinWinHttp();
  ReapLeftBehind();
  AcquireSRWLockExclusive(&recordsLock);
  ThreadRecord* reused = parked;
  parked = nullptr;
  ReleaseSRWLockExclusive(&recordsLock);
  if (reused != nullptr) {
    // The slot's thread is parked and nobody else may touch it: it waits for run to change.
    HMODULE hold = TakeLibraryHold();  // outside recordsLock: it takes the loader's lock
    AcquireSRWLockExclusive(&recordsLock);
    reused->hold = hold;
    reused->finished = false;
    reused->firstStep = firstStep;
    reused->routine = routine;
    reused->argument = argument;
    reused->runStarted = false;
    reused->runRecorded = false;
    reused->run = ThreadRun::kHanded;
    WakeAllConditionVariable(&parkChanged);
    while (!reused->runStarted) SleepConditionVariableSRW(&parkChanged, &recordsLock, INFINITE, 0);
    native_ = reused;
    reused->runRecorded = true;
    WakeAllConditionVariable(&parkChanged);
    ReleaseSRWLockExclusive(&recordsLock);
    return true;
  }
  auto* record = new (std::nothrow) ThreadRecord;
  if (record == nullptr) return false;
  record->firstStep = firstStep;
  record->routine = routine;
  record->argument = argument;
  record->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->recorded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->unloadWaiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (record->started == nullptr || record->recorded == nullptr || record->done == nullptr ||
      record->unloadWaiting == nullptr) {
    CloseRecord(record);
    return false;
  }
  // Taken on the starting thread: the host holds its own reference while it calls in, so the
  // library cannot go away between here and the worker's start.
  record->hold = TakeLibraryHold();
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, WorkerThreadEntry, record, 0, &threadId);
  if (thread == nullptr) {
    if (record->hold != nullptr) FreeLibrary(record->hold);
    CloseRecord(record);
    return false;
  }
  // Linked before the routine runs (it waits for recorded below), under the lock every reader of
  // the list takes.
  AcquireSRWLockExclusive(&recordsLock);
  record->thread = thread;
  record->threadId = threadId;
  record->next = records;
  records = record;
  ReleaseSRWLockExclusive(&recordsLock);
  // Until the thread runs the routine it may still be inside the loader's thread start-up, where
  // no unload could wait for it.
  HANDLE wake[] = {record->started, record->thread};
  WaitForMultipleObjects(2, wake, FALSE, INFINITE);
  native_ = record;
  SetEvent(record->recorded);
  return true;
}

void WorkerThread::Join() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  AcquireSRWLockExclusive(&recordsLock);
  WaitRoutineDoneLocked(record, INFINITE);
  const bool ends = ParkOrEndLocked(record);
  ReleaseSRWLockExclusive(&recordsLock);
  native_ = nullptr;
  if (ends) WaitAndClose(record);
}

bool WorkerThread::JoinWithin(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  AcquireSRWLockExclusive(&recordsLock);
  // Parked now or still running: decided here, under the lock the thread decides under.
  if (!WaitRoutineDoneLocked(record, timeoutMs)) {
    ReleaseSRWLockExclusive(&recordsLock);
    return false;
  }
  const bool ends = ParkOrEndLocked(record);
  ReleaseSRWLockExclusive(&recordsLock);
  native_ = nullptr;
  if (ends) WaitAndClose(record);
  return true;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  SetEvent(record->unloadWaiting);
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  AcquireSRWLockExclusive(&recordsLock);
  // Unloading: the thread is not kept for a next connection, and ends before FreeLibrary returns.
  record->endAtUnload = ThisThreadHoldsTheLoaderLock();
  const bool routineDone = WaitRoutineDoneLocked(record, timeoutMs);
  HANDLE gone = nullptr;
  if (routineDone) {
    EndIfParkedLocked(record);
    gone = AwaitEndDecisionLocked(record, deadline);
  } else {
    record->endAtUnload = false;  // it ends long after this unload, through the system's exit
  }
  ReleaseSRWLockExclusive(&recordsLock);
  if (!WaitGone(record, gone, deadline)) return false;
  Unlink(record);
  CloseRecord(record);
  native_ = nullptr;
  return true;
}

// The process is exiting: the other threads are gone, perhaps inside recordsLock; nothing is
// touched.
void WorkerThread::Forget() { native_ = nullptr; }

void WorkerThread::Abandon() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  // Nobody will wait for it or hand it work: it ends once its routine returns (or now, if parked).
  AcquireSRWLockExclusive(&recordsLock);
  record->forgotten = true;
  EndIfParkedLocked(record);
  ReleaseSRWLockExclusive(&recordsLock);
  native_ = nullptr;
}

void WorkerThread::DropStartHold() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  AcquireSRWLockExclusive(&recordsLock);
  HMODULE hold = record->hold;
  record->hold = nullptr;
  ReleaseSRWLockExclusive(&recordsLock);
  // Never the last reference: the calling thread is inside the library on the host's own.
  if (hold != nullptr) FreeLibrary(hold);
}

void WorkerThread::LeaveBehind() {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return;
  native_ = nullptr;
  HMODULE hold = TakeLibraryHold();  // outside the lock: it takes the loader's lock
  AcquireSRWLockExclusive(&recordsLock);
  // Decided against the thread's own decision, under the same lock: either its routine is still
  // running (it will see leftBehind and end, not park), or it has parked and ends now.
  record->leftBehind = true;
  EndIfParkedLocked(record);
  if (!record->finished && record->hold == nullptr) {
    record->hold = hold;
    hold = nullptr;
  }
  ReleaseSRWLockExclusive(&recordsLock);
  if (hold != nullptr) FreeLibrary(hold);
}

#endif
