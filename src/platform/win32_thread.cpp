// Worker threads on Windows: raw CreateThread routines whose last act leaves the library's code;
// what thread_life.h asks of a platform.
#if defined(_WIN32)

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/thread_life.h"

namespace thread_life {

namespace {

struct ThreadRecord : ThreadLife {
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  HANDLE started = nullptr;
  HANDLE recorded = nullptr;  // the starting side has recorded the thread
  HANDLE done = nullptr;
  // Set by an unload that waits for this thread: dropping the hold set that unload off, so the
  // thread stops waiting for the releasing thread.
  HANDLE unloadWaiting = nullptr;
  // Guarded by the records lock. An unload that holds the loader lock waits for this thread to
  // end: it ends without the system's thread exit (below).
  bool endAtUnload = false;
  // Set by the thread in its last critical section: how it ends, for whoever waits for it.
  bool endDecided = false;
  bool terminates = false;
};

ThreadRecord& Native(ThreadLife& record) { return static_cast<ThreadRecord&>(record); }

SRWLOCK recordsLock = SRWLOCK_INIT;
CONDITION_VARIABLE recordsChanged = CONDITION_VARIABLE_INIT;

// How a thread that an unload waits for leaves, chosen once at load (docs/internals/
// threads-and-unload.md, "How the worker thread ends (Windows)").
// - Windows: as every thread leaves, by documented means only. Its last act in the library is the
//   tail jump into SetEvent on its done event, and it leaves through the system's thread exit,
//   which waits for the loader lock that the unload holds; the unload waits for the event, and
//   FreeLibrary may unmap the library while the thread is still in that exit, since no
//   instruction of the library runs on it after the signal. No loader lock is ever tried on a
//   host's thread either (HostDropsOfferedHolds).
// - Wine: a process that exits right after FreeLibrary meets such a thread still in the system's
//   thread exit, ends it there and is killed (docs/reliability.md, finding 19). So there the
//   thread does that exit's work for the other modules itself and terminates itself, and the
//   unload waits for its handle. Wine is recognised by its ntdll's wine_get_version export, as
//   the binding is chosen (win32_binding.cpp). The calls of Wine's loader this needs are looked
//   up then, not imported: the Windows way links none of them.
// A test build (WSBRIDGE_THREAD_EXIT_WINDOWS_ONLY) takes the Windows way under Wine too.
struct WineLoaderCalls {
  LONG(NTAPI* lockLoaderLock)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
  LONG(NTAPI* unlockLoaderLock)(ULONG flags, ULONG_PTR cookie);
  void(NTAPI* acquirePebLock)();
  void(NTAPI* releasePebLock)();
};

template <typename Function>
bool LookUp(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

// True when threads that an unload ends terminate themselves (under Wine), with calls filled in.
bool ChooseSelfTermination([[maybe_unused]] WineLoaderCalls& calls) {
#if defined(WSBRIDGE_THREAD_EXIT_WINDOWS_ONLY)
  return false;
#else
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  return LookUp(ntdll, "LdrLockLoaderLock", calls.lockLoaderLock) &&
         LookUp(ntdll, "LdrUnlockLoaderLock", calls.unlockLoaderLock) &&
         LookUp(ntdll, "RtlAcquirePebLock", calls.acquirePebLock) &&
         LookUp(ntdll, "RtlReleasePebLock", calls.releasePebLock);
#endif
}

// Set while the DLL's static objects are made, before any thread of the library runs.
WineLoaderCalls wineLoader{};
const bool selfTerminates = ChooseSelfTermination(wineLoader);

// The loader lock, taken only if it is free at once (Wine's way of a host's drop, EnterHostDrop).
constexpr ULONG kLoaderLockTryOnly = 0x2;  // LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY
constexpr ULONG kLoaderLockAcquired = 1;   // LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED
extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module

// Wine's loader records, in their 32-bit layout (TEB, PEB, PEB_LDR_DATA, LDR_DATA_TABLE_ENTRY):
// read only where threads terminate themselves.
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

// Under Wine: true when the calling thread holds the loader lock: it is inside an unload
// notification, and no module loads or unloads until it lets go.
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

// Under Wine, for a thread that an unload waits for, which terminates itself instead of leaving
// through the system's thread exit (that exit waits for the loader lock the unload holds): what
// that exit does for the other modules, done here. Every module that takes thread calls gets its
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
  wineLoader.acquirePebLock();
  auto* tlsLink = reinterpret_cast<LIST_ENTRY*>(teb + kTebTlsLinks);
  if (tlsLink->Flink != nullptr && tlsLink->Flink != tlsLink) {
    tlsLink->Blink->Flink = tlsLink->Flink;
    tlsLink->Flink->Blink = tlsLink->Blink;
  }
  tlsLink->Flink = nullptr;
  tlsLink->Blink = nullptr;
  wineLoader.releasePebLock();
}



// WinHTTP must outlive this library: a worker abandoned at unload may still be inside it, and
// unloading this library would otherwise unload WinHTTP under that worker's feet.
void PinWinHttp() {
  static bool pinned = false;
  if (pinned) return;
  HMODULE winhttp = nullptr;
  pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winhttp.dll", &winhttp) != FALSE;
}

// Under the records lock: what tells that the thread is gone. A thread that ends for an unload
// terminates itself and its handle tells; one that leaves through the system's thread exit
// signals its done event as the last act in the library.
HANDLE EndSignalLocked(const ThreadRecord& record) {
  return record.endDecided && record.terminates ? record.thread : record.done;
}

// Under the records lock: waits (at most until deadline) for the thread to decide how it ends.
// Returns what to wait on then, or nullptr when it did not decide in time; it then leaves through
// the system's exit when it does decide, since nobody holds the loader lock for it by then.
HANDLE AwaitEndDecisionLocked(ThreadRecord& record, std::uint64_t deadline) {
  while (!record.endDecided) {
    if (deadline != kNoDeadline && NowMs() >= deadline) {
      record.endAtUnload = false;
      return nullptr;
    }
    WaitChangedLocked(deadline);
  }
  return EndSignalLocked(record);
}

}  // namespace

void LockRecords() { AcquireSRWLockExclusive(&recordsLock); }
void UnlockRecords() { ReleaseSRWLockExclusive(&recordsLock); }

// The time left until deadline, as the system's waits take it (INFINITE for kNoDeadline).
DWORD WaitMsUntil(std::uint64_t deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const std::uint64_t now = NowMs();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

void WaitChangedLocked(std::uint64_t deadline) {
  SleepConditionVariableSRW(&recordsChanged, &recordsLock, WaitMsUntil(deadline), 0);
}

void WakeChangedLocked() { WakeAllConditionVariable(&recordsChanged); }

std::uint64_t NowMs() { return GetTickCount64(); }

bool IsCallingThread(const ThreadLife& record) {
  return static_cast<const ThreadRecord&>(record).threadId == GetCurrentThreadId();
}

void* TakeLibraryHold() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&TakeLibraryHold), &self);
  return self;
}

// FreeLibrary itself is the releasing thread's routine: if this is the last reference, the unload
// runs on that thread and the thread then returns into the system, not into this library.
void DropWorkerHold(ThreadLife& record, void* hold) {
  HANDLE releaser = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                                 reinterpret_cast<void*>(&FreeLibrary)),
                                 hold, 0, nullptr);
  if (releaser == nullptr) return;  // the reference stays: the library is kept, never lost early
  // Once the worker goes on, the host may unload at once and must find the reference dropped.
  HANDLE wake[] = {releaser, Native(record).unloadWaiting};
  WaitForMultipleObjects(2, wake, FALSE, INFINITE);
  CloseHandle(releaser);
}

void DropHostHold(void* hold) { FreeLibrary(static_cast<HMODULE>(hold)); }

// Windows has no documented way to take the loader lock only if it is free, and FreeLibrary takes
// it even when the count does not reach zero: a host's call never drops a hold there, the worker
// drops its own at once on a thread of its own (DropWorkerHold).
bool HostDropsOfferedHolds() { return selfTerminates; }

// Under Wine: the loader lock is the host thread's for its drop, so FreeLibrary does not wait for
// it; taken only if it is free at once.
bool EnterHostDrop(std::uintptr_t& token) {
  if (!selfTerminates) return false;
  ULONG disposition = 0;
  ULONG_PTR cookie = 0;
  if (wineLoader.lockLoaderLock(kLoaderLockTryOnly, &disposition, &cookie) < 0) return false;
  if (disposition != kLoaderLockAcquired) return false;
  token = cookie;
  return true;
}

void LeaveHostDrop(std::uintptr_t token) { wineLoader.unlockLoaderLock(0, token); }

// Before the thread decides how it leaves: under Wine, when the caller holds the loader lock (an
// unload), the thread terminates itself instead of leaving through the system's thread exit. On
// Windows nothing is read: every thread leaves through that exit.
void PrepareEndLocked(ThreadLife& record) {
  Native(record).endAtUnload = selfTerminates && ThisThreadHoldsTheLoaderLock();
}

void GiveUpEndLocked(ThreadLife& record) { Native(record).endAtUnload = false; }

void WakeForUnload(ThreadLife& record) { SetEvent(Native(record).unloadWaiting); }

// A thread that terminates itself is only finishing, and it goes through the loader's list
// meanwhile, which the waiter's loader lock keeps still: it is waited for without a bound. A done
// event is waited for until deadline.
bool AwaitGone(ThreadLife& life, std::uint64_t deadline) {
  ThreadRecord& record = Native(life);
  LockRecords();
  HANDLE gone = AwaitEndDecisionLocked(record, deadline);
  UnlockRecords();
  if (gone == nullptr) return false;
  return WaitForSingleObject(gone, gone == record.thread ? INFINITE : WaitMsUntil(deadline)) ==
         WAIT_OBJECT_0;
}

bool GoneLocked(ThreadLife& record) {
  return WaitForSingleObject(EndSignalLocked(Native(record)), 0) == WAIT_OBJECT_0;
}

void Detach(ThreadLife&) {}

// The process is exiting: the other threads are gone, perhaps inside the records lock; nothing is
// touched.
void Forget(ThreadLife&) {}

void FreeRecord(ThreadLife* life) {
  auto* record = static_cast<ThreadRecord*>(life);
  for (HANDLE handle : {record->thread, record->started, record->recorded, record->done,
                        record->unloadWaiting}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  delete record;
}

ThreadLife* NewRecord() {
  auto* record = new (std::nothrow) ThreadRecord;
  if (record == nullptr) return nullptr;
  record->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->recorded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->unloadWaiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (record->started == nullptr || record->recorded == nullptr || record->done == nullptr ||
      record->unloadWaiting == nullptr) {
    FreeRecord(record);
    return nullptr;
  }
  return record;
}

void PrepareStart() { PinWinHttp(); }

}  // namespace thread_life

extern "C" DWORD __stdcall WorkerThreadEntry(void* param);

bool thread_life::StartThread(ThreadLife& life, void*& slot) {
  ThreadRecord& record = Native(life);
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, WorkerThreadEntry, &record, 0, &threadId);
  if (thread == nullptr) return false;
  // Linked before the routine runs (it waits for recorded below), under the lock every reader of
  // the list takes.
  LockRecords();
  record.thread = thread;
  record.threadId = threadId;
  UnlockRecords();
  LinkRecord(record);
  // Until the thread runs the routine it may still be inside the loader's thread start-up, where
  // no unload could wait for it.
  HANDLE wake[] = {record.started, record.thread};
  WaitForMultipleObjects(2, wake, FALSE, INFINITE);
  slot = &record;
  SetEvent(record.recorded);
  return true;
}

// Runs the routines and hands back the event that tells the last has returned, or nullptr when
// the thread is to terminate itself instead (under Wine, an unload waits for it). The record stays
// owned by the starting side (or the list of left-behind threads); only its events are touched
// here.
extern "C" __attribute__((force_align_arg_pointer)) HANDLE __stdcall RunWorkerRoutine(void* param) {
  using namespace thread_life;
  ThreadRecord& record = Native(*static_cast<ThreadLife*>(param));
  HANDLE done = record.done;
  // A new thread's first run reports its start with events (it may have come through the loader's
  // thread start-up); a parked thread's next run under the records lock, where under Wine a
  // condition variable costs a fraction of an event's wineserver round trip.
  RunRoutines(record, [](ThreadLife& life, bool first) {
    if (!first) {
      ReportStarted(life);
      return;
    }
    SetEvent(Native(life).started);
    WaitForSingleObject(Native(life).recorded, INFINITE);
  });
  // How the thread leaves, decided against an unload that waits for it: after this the record may
  // be freed by its waiter as soon as the thread is gone.
  LockRecords();
  const bool terminates = record.endAtUnload;
  record.terminates = terminates;
  record.endDecided = true;
  WakeChangedLocked();
  UnlockRecords();
  // The waiter waits for the thread's handle, signalled only once it has terminated.
  if (terminates) LeaveAsTheSystemsThreadExitWould(reinterpret_cast<HMODULE>(&__ImageBase));
  return terminates ? nullptr : done;
}

// The thread's entry: run the routine, then replace the argument slot with the done event and
// jump into SetEvent. SetEvent returns straight to the system's thread start-up code, which ends
// the thread through ExitThread with SetEvent's result as its exit code (CreateThread's remarks),
// so once the event is signalled no instruction of this library runs on the thread again and an
// unload that has seen the event may unmap the library at once. On Windows every thread ends so.
//
// Under Wine a thread that an unload waits for ends with TerminateThread on itself instead (exit
// code 0): the system's thread exit waits for the loader lock, which the unload holds, so such a
// thread would still be on its way out, in the system's exit code, when FreeLibrary has returned,
// and a process that exits then has Wine kill it wherever it is (in the middle of freeing its
// thread data, and the exit then runs into the half-done state: SIGKILL or SIGSEGV). Terminated,
// it needs no lock, and its handle is signalled once it is gone, which the unload waits for; what
// the system's exit does for the other modules it has done itself before
// (LeaveAsTheSystemsThreadExitWould).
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


#endif
