// Linked into the test programs that have the bridge built in (no library to unload): at the end
// of the program the library's threads are ended as an unload ends them (the worker's thread
// parked for the next connection, the closing thread, and threads left behind that have finished
// since, which are reaped). A finished thread nobody joined shows to ThreadSanitizer as a thread
// leak, and a live one to valgrind as its thread-local storage, possibly lost.
//
// On Windows those threads have signalled their end when the stop returns, but may still be in
// the system's thread exit: a process that ends at that moment is ended by Wine 8.0 with SIGSEGV
// (docs/reliability.md, finding 19). So the program waits until every thread started at the
// library's thread entry is gone.
#include <gtest/gtest.h>

#include <cstdio>

#include "bridge/connection_control.h"

#if defined(_WIN32)
#include <windows.h>

#include "test_support.h"

extern "C" DWORD __stdcall WorkerThreadEntry(void* param);

namespace {

void AwaitLibraryThreadsGone(DWORD timeoutMs) {
  for (void* thread : wsb_test::OpenThreadsStartedAt(reinterpret_cast<const void*>(&WorkerThreadEntry))) {
    if (WaitForSingleObject(thread, timeoutMs) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "a thread of the library had not left at the end\n");
    }
    CloseHandle(thread);
  }
}

}  // namespace
#endif

namespace {

// Long enough for a thread left behind against a peer that lets go in the end; a fault case may
// leave one that never does, which is said and not failed on.
constexpr std::uint32_t kEndWaitMs = 10000;

class EndTheLibrarysThreads : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!StopConnectionWithin(kEndWaitMs)) {
      std::fprintf(stderr, "a thread of the library was still running at the end\n");
      return;
    }
#if defined(_WIN32)
    AwaitLibraryThreadsGone(kEndWaitMs);
#endif
  }
};

::testing::Environment* const endTheLibrarysThreads = ::testing::AddGlobalTestEnvironment(new EndTheLibrarysThreads);

}  // namespace
