// The worker thread's life between routines: handed back to the park by a join, or given up by a
// stop that stopped waiting, at every point of the thread's own decision after its routine.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/worker_thread.h"
#include "waits.h"

namespace {

// Shared with the thread's steps and the stage hook (a plain function).
Gate routineMayReturn;
Gate decisionMayGo;
Gate reachedDecision;
Gate reachedPark;
Gate endMayGo;
Gate reachedEnd;
std::atomic<bool> holdAtDecision{false};
std::atomic<bool> holdAtEnd{false};
std::atomic<int> threadsMade{0};

#if defined(_WIN32)
// A thread that ends for an unload under Wine terminates itself, which runs no thread-local
// destructor: the threads' ends are read from their handles instead.
std::mutex watchedLock;
std::vector<HANDLE> watched;

int ThreadsEnded() {
  std::lock_guard<std::mutex> lock(watchedLock);
  int ended = 0;
  for (HANDLE thread : watched) ended += WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 ? 1 : 0;
  return ended;
}

// Counts the threads that ran a routine: made when a thread first touches it, ended once its
// handle says so.
struct ThreadWatch {
  ThreadWatch() {
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                    SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
    std::lock_guard<std::mutex> lock(watchedLock);
    watched.push_back(self);
    threadsMade.fetch_add(1);
  }
  void Touch() {}
};

// The handle of the thread that touched its watch last.
HANDLE NewestThread() {
  std::lock_guard<std::mutex> lock(watchedLock);
  return watched.empty() ? nullptr : watched.back();
}

extern "C" LONG NTAPI LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
extern "C" LONG NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);

// Whether a thread that an unload ends terminates itself: under Wine, unless this build takes the
// Windows way there too.
bool UnloadsTerminateThreads() {
#if defined(WSBRIDGE_THREAD_EXIT_WINDOWS_ONLY)
  return false;
#else
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#endif
}

// How a thread left, told by its exit code: TerminateThread's, or SetEvent's result (TRUE), which
// the system's thread exit takes after the entry's tail jump.
constexpr DWORD kTerminated = 0;
constexpr DWORD kLeftThroughTheSystemsExit = TRUE;
#else
std::atomic<int> threadsEnded{0};

int ThreadsEnded() { return threadsEnded.load(); }

// Counts the threads that ran a routine: made when a thread first touches it, ended at its exit.
struct ThreadWatch {
  ThreadWatch() { threadsMade.fetch_add(1); }
  ~ThreadWatch() { threadsEnded.fetch_add(1); }
  void Touch() {}
};
#endif
thread_local ThreadWatch watch;

// Start returns once the first step is done: the count is up to date then.
void CountingFirstStep(void*) { watch.Touch(); }

void BlockingRoutine(void*) { routineMayReturn.WaitOpen(); }

void OnStage(WorkerThreadStage stage) {
  switch (stage) {
    case WorkerThreadStage::kRoutineReturned:
      reachedDecision.Open();
      if (holdAtDecision.load()) decisionMayGo.WaitOpen();
      break;
    case WorkerThreadStage::kParked: reachedPark.Open(); break;
    case WorkerThreadStage::kEnding:
      reachedEnd.Open();
      if (holdAtEnd.load()) endMayGo.WaitOpen();
      break;
  }
}

// How the stop that stopped waiting for the thread lets it go.
enum class GiveUp { kLeaveBehind, kAbandon, kUnloadWait };
// When, against the thread's decision after its routine.
enum class Moment { kWhileItsRoutineRuns, kJustBeforeItDecides, kOnceItHasParked };

struct RaceCase {
  const char* name;
  GiveUp giveUp;
  Moment moment;
};

class WorkerThreadTest : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
    // A thread that an earlier test left parked would be reused here.
    ASSERT_TRUE(EndParkedThread(2000));
    // A thread that has left the library's code may still be on its way out of the system (its
    // thread-local objects go last): its end must not count as one of this test's threads.
    ASSERT_TRUE(Eventually([] { return ThreadsEnded() == threadsMade.load(); }));
    routineMayReturn.Close();
    decisionMayGo.Close();
    reachedDecision.Close();
    reachedPark.Close();
    endMayGo.Close();
    reachedEnd.Close();
    holdAtDecision.store(false);
    holdAtEnd.store(false);
    SetWorkerThreadStageHook(OnStage);
  }
  void TearDown() override {
    routineMayReturn.Open();
    decisionMayGo.Open();
    endMayGo.Open();
    EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
    EXPECT_TRUE(EndParkedThread(2000));
    SetWorkerThreadStageHook(nullptr);
  }
};

TEST_F(WorkerThreadTest, AJoinedThreadRunsTheNextRoutine) {
  WorkerThread first;
  const int made = threadsMade.load();
  ASSERT_TRUE(first.Start(CountingFirstStep, BlockingRoutine, nullptr));
  routineMayReturn.Open();
  ASSERT_TRUE(first.JoinWithin(10000));
  EXPECT_EQ(threadsMade.load(), made + 1);
  const int ended = ThreadsEnded();

  WorkerThread second;
  ASSERT_TRUE(second.Start(CountingFirstStep, BlockingRoutine, nullptr));
  ASSERT_TRUE(second.JoinWithin(10000));
  EXPECT_EQ(threadsMade.load(), made + 1) << "a new thread was made although one was parked";
  EXPECT_EQ(ThreadsEnded(), ended);
  // Ending the parked thread leaves nothing for the next start to take.
  ASSERT_TRUE(EndParkedThread(2000));
  EXPECT_TRUE(Eventually([ended] { return ThreadsEnded() == ended + 1; }));
  WorkerThread third;
  ASSERT_TRUE(third.Start(CountingFirstStep, BlockingRoutine, nullptr));
  EXPECT_EQ(threadsMade.load(), made + 2);
  third.Join();
}

// An unload that cannot wait for the parked thread to end takes it out of the park all the same:
// the next start makes a thread instead of handing work to one that is ending.
TEST_F(WorkerThreadTest, AParkedThreadTooSlowToEndIsNeverHandedWork) {
  WorkerThread first;
  const int made = threadsMade.load();
  ASSERT_TRUE(first.Start(CountingFirstStep, BlockingRoutine, nullptr));
  routineMayReturn.Open();
  ASSERT_TRUE(first.JoinWithin(10000));
  const int ended = ThreadsEnded();
  holdAtEnd.store(true);
  EXPECT_FALSE(EndParkedThread(20)) << "the thread ended although it is held on its way out";
  ASSERT_TRUE(reachedEnd.WaitOpen());

  // On a thread of the test's own, so that a start that waits for ever shows as a failure.
  auto* started = new std::atomic<bool>(false);
  auto* next = new WorkerThread;
  std::thread starter([started, next] { started->store(next->Start(CountingFirstStep, BlockingRoutine, nullptr)); });
  const bool startReturned = Eventually([started] { return started->load(); });
  EXPECT_TRUE(startReturned) << "the next start handed its work to the thread that is ending";
  endMayGo.Open();
  if (!startReturned) {
    starter.detach();  // it stays blocked: the objects it uses are never freed
    return;
  }
  starter.join();
  EXPECT_EQ(threadsMade.load(), made + 2);
  next->Join();
  delete next;
  delete started;
  EXPECT_TRUE(Eventually([ended] { return ThreadsEnded() == ended + 1; }));
  EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
}

// A stop waits for the routine in vain, then gives the thread up; meanwhile the routine returns.
// Whichever comes first, the thread ends: it is never parked for the next start as well.
TEST_P(WorkerThreadTest, AThreadGivenUpEndsAndIsNeverHandedOn) {
  const RaceCase& race = GetParam();
  WorkerThread worker;
  const int made = threadsMade.load();
  const int ended = ThreadsEnded();
  ASSERT_TRUE(worker.Start(CountingFirstStep, BlockingRoutine, nullptr));
  ASSERT_FALSE(worker.JoinWithin(20)) << "the routine has not returned yet";

  holdAtDecision.store(race.moment == Moment::kJustBeforeItDecides);
  if (race.moment != Moment::kWhileItsRoutineRuns) {
    routineMayReturn.Open();
    ASSERT_TRUE(race.moment == Moment::kJustBeforeItDecides ? reachedDecision.WaitOpen()
                                                           : reachedPark.WaitOpen());
  }
  bool unloadWaitEnded = false;
  switch (race.giveUp) {
    case GiveUp::kLeaveBehind: worker.LeaveBehind(); break;
    case GiveUp::kAbandon: worker.Abandon(); break;
    case GiveUp::kUnloadWait: {
      // The unload's wait goes on while the thread comes to its decision.
      std::thread unload([&worker, &unloadWaitEnded] { unloadWaitEnded = worker.WaitDone(10000); });
      routineMayReturn.Open();
      decisionMayGo.Open();
      unload.join();
      EXPECT_TRUE(unloadWaitEnded);
      break;
    }
  }
  EXPECT_FALSE(worker.HoldsThread());
  routineMayReturn.Open();
  decisionMayGo.Open();

  EXPECT_TRUE(Eventually([ended] { return ThreadsEnded() == ended + 1; }))
      << "the thread that was given up still exists (parked with nobody to end it?)";
  EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
  EXPECT_FALSE(WorkerHoldsLibrary());
  // The park is empty: the next start makes a thread of its own.
  WorkerThread next;
  ASSERT_TRUE(next.Start(CountingFirstStep, BlockingRoutine, nullptr));
  EXPECT_EQ(threadsMade.load(), made + 2) << "the next start took the thread that was given up";
  next.Join();
}

#if defined(_WIN32)
// How a parked thread leaves when it is ended with and without the loader lock held (as an unload
// holds it): through the system's thread exit, which waits for that lock, so that it is not gone
// until the lock is let go; or, where an unload's end terminates the thread (under Wine), gone
// before the end returns, with the lock still held.
TEST_F(WorkerThreadTest, AThreadLeavesThroughTheSystemsExitUnlessAnUnloadUnderWineEndsIt) {
  const bool terminates = UnloadsTerminateThreads();
  struct EndCase {
    const char* name;
    bool underTheLoaderLock;
    DWORD exitCode;
  };
  const EndCase cases[] = {
      {"no loader lock held (a stop)", false, kLeftThroughTheSystemsExit},
      {"the loader lock held (an unload)", true,
       terminates ? kTerminated : kLeftThroughTheSystemsExit},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    routineMayReturn.Close();
    WorkerThread worker;
    ASSERT_TRUE(worker.Start(CountingFirstStep, BlockingRoutine, nullptr));
    const HANDLE thread = NewestThread();
    routineMayReturn.Open();
    ASSERT_TRUE(worker.JoinWithin(10000));  // parked
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    if (c.underTheLoaderLock) ASSERT_GE(LdrLockLoaderLock(0, &disposition, &cookie), 0);
    const bool ended = EndParkedThread(10000);
    const bool goneUnderTheLock = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    if (c.underTheLoaderLock) LdrUnlockLoaderLock(0, cookie);
    ASSERT_TRUE(ended);
    if (c.underTheLoaderLock) {
      EXPECT_EQ(terminates, goneUnderTheLock)
          << (terminates ? "the thread was still there when the unload's wait returned"
                         : "the thread was gone before the loader lock was let go: it did not "
                           "leave through the system's thread exit");
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000)) << "the thread did not end";
    DWORD code = STILL_ACTIVE;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(c.exitCode, code) << "exit code " << code;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(
    Interleavings, WorkerThreadTest,
    ::testing::Values(
        RaceCase{"LeftBehindWhileItsRoutineRuns", GiveUp::kLeaveBehind, Moment::kWhileItsRoutineRuns},
        RaceCase{"LeftBehindJustBeforeItDecides", GiveUp::kLeaveBehind, Moment::kJustBeforeItDecides},
        RaceCase{"LeftBehindOnceItHasParked", GiveUp::kLeaveBehind, Moment::kOnceItHasParked},
        RaceCase{"AbandonedWhileItsRoutineRuns", GiveUp::kAbandon, Moment::kWhileItsRoutineRuns},
        RaceCase{"AbandonedJustBeforeItDecides", GiveUp::kAbandon, Moment::kJustBeforeItDecides},
        RaceCase{"AbandonedOnceItHasParked", GiveUp::kAbandon, Moment::kOnceItHasParked},
        RaceCase{"UnloadWaitsWhileItsRoutineRuns", GiveUp::kUnloadWait,
                 Moment::kWhileItsRoutineRuns}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

}  // namespace
