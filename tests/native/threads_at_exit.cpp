// Linked into the test programs that have the bridge built in (no library to unload): at the end
// of the program the library's threads are ended as an unload ends them (the worker's thread
// parked for the next connection, the closing thread, and threads left behind that have finished
// since, which are reaped). A finished thread nobody joined shows to ThreadSanitizer as a thread
// leak, and a live one to valgrind as its thread-local storage, possibly lost.
#include <gtest/gtest.h>

#include <cstdio>

#include "bridge/connection_control.h"

namespace {

// Long enough for a thread left behind against a peer that lets go in the end; a fault case may
// leave one that never does, which is said and not failed on.
constexpr std::uint32_t kEndWaitMs = 10000;

class EndTheLibrarysThreads : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!StopConnectionWithin(kEndWaitMs)) std::fprintf(stderr, "a thread of the library was still running at the end\n");
  }
};

::testing::Environment* const endTheLibrarysThreads = ::testing::AddGlobalTestEnvironment(new EndTheLibrarysThreads);

}  // namespace
