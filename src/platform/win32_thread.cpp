// Worker threads on Windows: raw CreateThread routines whose last act leaves the library's code.
#if defined(_WIN32)

#include <windows.h>

#include <new>

#include "platform/worker_thread.h"

namespace {

// The reference the running worker holds on this library during its handshake.
HMODULE libraryHold = nullptr;
// Set by an unload that waits for the worker: a worker waiting for its hold to be dropped stops
// waiting, since that unload is what dropping the hold set off. The running worker's, owned by its
// record.
HANDLE unloadWaiting = nullptr;

HMODULE TakeLibraryHold() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&TakeLibraryHold), &self);
  return self;
}

struct ThreadRecord {
  HANDLE thread = nullptr;
  HANDLE started = nullptr;
  HANDLE recorded = nullptr;  // the starting side has recorded the thread
  HANDLE done = nullptr;
  HANDLE unloadWaiting = nullptr;
  WorkerThread::Routine firstStep = nullptr;
  WorkerThread::Routine routine = nullptr;
};

// WinHTTP must outlive this library: a worker abandoned at unload may still be inside it, and
// unloading this library would otherwise unload WinHTTP under that worker's feet.
void PinWinHttp() {
  static bool pinned = false;
  if (pinned) return;
  HMODULE winhttp = nullptr;
  pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winhttp.dll", &winhttp) != FALSE;
}

void CloseRecord(ThreadRecord* record) {
  CloseHandle(record->thread);
  CloseHandle(record->started);
  CloseHandle(record->recorded);
  CloseHandle(record->done);
  if (record->unloadWaiting != nullptr) CloseHandle(record->unloadWaiting);
  delete record;
}

}  // namespace

// Runs the routine and hands back the event that tells it has returned. The record stays owned
// by the starting side; only the events are touched here.
extern "C" __attribute__((force_align_arg_pointer)) HANDLE __stdcall RunWorkerRoutine(void* param) {
  auto* record = static_cast<ThreadRecord*>(param);
  HANDLE done = record->done;
  WorkerThread::Routine routine = record->routine;
  record->firstStep();
  // Report the start, then wait until the starting side has recorded this thread: whatever the
  // routine sets off (an unload included) then finds the record complete.
  SetEvent(record->started);
  WaitForSingleObject(record->recorded, INFINITE);
  routine();
  return done;
}

extern "C" DWORD __stdcall WorkerThreadEntry(void* param);

// The thread's entry: run the routine, then replace the argument slot with the done event and
// jump into SetEvent. SetEvent returns straight to the system's thread start-up code, so once the
// event is signalled no instruction of this library runs on the thread again and an unload that
// has seen the event may unmap the library at once.
asm(R"(
    .text
    .globl _WorkerThreadEntry@4
    .def _WorkerThreadEntry@4; .scl 2; .type 32; .endef
_WorkerThreadEntry@4:
    pushl 4(%esp)
    call _RunWorkerRoutine@4
    movl %eax, 4(%esp)
    jmp *__imp__SetEvent@4
)");

WorkerThread::~WorkerThread() {
  // A thread still held here is left running; its record is deliberately kept.
}

bool WorkerHoldsLibrary() { return libraryHold != nullptr; }

void ReleaseLibraryHold() {
  HMODULE hold = libraryHold;
  libraryHold = nullptr;
  if (hold == nullptr) return;
  // FreeLibrary itself is the thread's routine: if this is the last reference, the unload runs on
  // that thread and the thread then returns into the system, not into this library.
  HANDLE releaser = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                                 reinterpret_cast<void*>(&FreeLibrary)),
                                 hold, 0, nullptr);
  if (releaser == nullptr) return;  // the reference stays: the library is kept, never lost early
  // Once the worker goes on, the host may unload at once and must find the reference dropped.
  HANDLE wake[] = {releaser, unloadWaiting};
  WaitForMultipleObjects(unloadWaiting != nullptr ? 2 : 1, wake, FALSE, INFINITE);
  CloseHandle(releaser);
}

bool WorkerThread::Start(Routine firstStep, Routine routine) {
  PinWinHttp();
  auto* record = new (std::nothrow) ThreadRecord;
  if (record == nullptr) return false;
  // Taken on the starting thread: the host holds its own reference while it calls in, so the
  // library cannot go away between here and the worker's start.
  libraryHold = TakeLibraryHold();
  record->firstStep = firstStep;
  record->routine = routine;
  record->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->recorded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->unloadWaiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  unloadWaiting = record->unloadWaiting;
  if (record->started != nullptr && record->recorded != nullptr && record->done != nullptr &&
      record->unloadWaiting != nullptr) {
    record->thread = CreateThread(nullptr, 0, WorkerThreadEntry, record, 0, nullptr);
  }
  if (record->thread == nullptr) {
    CloseRecord(record);
    if (libraryHold != nullptr) FreeLibrary(libraryHold);
    libraryHold = nullptr;
    return false;
  }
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
  WaitForSingleObject(record->thread, INFINITE);
  CloseRecord(record);
  native_ = nullptr;
}

bool WorkerThread::JoinWithin(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  if (WaitForSingleObject(record->thread, timeoutMs) != WAIT_OBJECT_0) return false;
  CloseRecord(record);
  native_ = nullptr;
  return true;
}

bool WorkerThread::WaitDone(std::uint32_t timeoutMs) {
  auto* record = static_cast<ThreadRecord*>(native_);
  if (record == nullptr) return true;
  SetEvent(record->unloadWaiting);
  if (WaitForSingleObject(record->done, timeoutMs) != WAIT_OBJECT_0) return false;
  CloseRecord(record);
  native_ = nullptr;
  return true;
}

void WorkerThread::Forget() { native_ = nullptr; }

#endif
