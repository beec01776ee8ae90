// The close frame of a stop whose write never returns (a peer that stops reading with the send
// buffer full; Wine's WinHTTP racing its own pong): the stop, the next connection and the unload
// go on without it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/bridge_state.h"
#include "bridge/close_frame_sender.h"
#include "bridge/connection_control.h"
#include "bridge_test_support.h"
#include "waits.h"
#include "platform/worker_thread.h"

namespace {

using CloseFrameTest = FormTest;
using Clock = std::chrono::steady_clock;

constexpr auto kStopPromise = std::chrono::milliseconds(2000);

long CloseFramesWritten() { return fake::CloseFrameCalls(); }

long ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_P(CloseFrameTest, DisconnectReturnsWhileTheCloseFrameNeverReturns) {
  ConnectAndWait();
  fake::HoldCloses(/*firstCallOnly=*/true);
  const auto start = Clock::now();
  WsDisconnect();
  const long took = ElapsedMs(start);
  EXPECT_LT(took, kStopPromise.count()) << "the stop waited for the close frame's write";
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(fake::HeldCloseCount(), 1) << "the close frame was not even asked for";

  // The next connection works at once, and its own stop gets its close frame out.
  ConnectAndWait();
  EXPECT_EQ(WsSendMessage(u"after a stuck close"), 1);
  WsDisconnect();
  EXPECT_EQ(CloseFramesWritten(), 2);
  ASSERT_EQ(fake::Sent().size(), 1u);
  EXPECT_EQ(fake::Sent()[0].bytes, "after a stuck close");

  // Once its write returns (and, in the uncancelled form, the server's reset ends the first
  // worker's receive), the threads left behind end by themselves.
  fake::ReleaseCloses();
  fake::ReleaseBlockedCalls();
  EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
}

// A host's message that waits for its turn behind the stuck close of an earlier connection would
// hang the host: the new connection has turns of its own.
TEST_P(CloseFrameTest, AStuckCloseKeepsOnlyItsOwnConnectionsTurn) {
  ConnectAndWait();
  fake::HoldCloses();
  WsDisconnect();
  ASSERT_EQ(fake::HeldCloseCount(), 1);
  ConnectAndWait();
  const auto start = Clock::now();
  EXPECT_EQ(WsSendMessage(u"not behind the old close"), 1);
  EXPECT_LT(ElapsedMs(start), 1000);
  // This connection's close frame is held as well: two closing threads now wait, and the stop
  // still returns in time.
  const auto stop = Clock::now();
  WsDisconnect();
  EXPECT_LT(ElapsedMs(stop), kStopPromise.count());
  EXPECT_EQ(fake::HeldCloseCount(), 2);
  fake::ReleaseCloses();
  fake::ReleaseBlockedCalls();
  EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0 && fake::HeldCloseCount() == 0; }));
}

// The worker's own close frame, after the server broke the connection, whose write never
// returns: the worker holds no lock a stop needs across it, so WsDisconnect still returns in time
// (the worker is left behind) and the next connection works.
TEST_P(CloseFrameTest, AWorkersOwnCloseFrameThatNeverReturnsHoldsNoStop) {
  ConnectAndWait();
  fake::HoldCloses(/*firstCallOnly=*/true);
  fake::QueueReceive({12030, "", WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
  ASSERT_TRUE(fake::WaitForHeldClose());
  const auto start = Clock::now();
  WsDisconnect();
  EXPECT_LT(ElapsedMs(start), kStopPromise.count()) << "the stop waited behind the worker's close frame";
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  ConnectAndWait();
  EXPECT_EQ(WsSendMessage(u"next"), 1);
  WsDisconnect();
  fake::ReleaseCloses();
  EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
}

// Unload: no thread can be started in an unload notification, so the closing thread must exist
// already; when its write does not return, the unload returns within its bound and says the
// library must stay (the entry point then pins it). Asynchronous WinHTTP ends the write when the
// cut closes the handle: the closing thread is free again, and the unload may end everything.
TEST_P(CloseFrameTest, UnloadReturnsWhileTheCloseFrameNeverReturns) {
  ConnectAndWait();
  fake::HoldCloses();
  const auto start = Clock::now();
  EXPECT_EQ(StopConnectionWithin(1800), fake::AsyncForm())
      << "the unload destroyed the state under a running thread, or kept it for none";
  EXPECT_LT(ElapsedMs(start), kStopPromise.count());
  EXPECT_EQ(fake::HeldCloseCount(), 1) << "the unload sent no close frame";
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  fake::ReleaseCloses();
  EXPECT_TRUE(Eventually([] { return fake::HeldCloseCount() == 0; }));
}

// The ordinary unload: the close frame goes out (from the closing thread) and the closing thread
// ends, so the state may be destroyed.
TEST_P(CloseFrameTest, UnloadSendsTheCloseFrameAndEndsTheClosingThread) {
  ConnectAndWait();
  EXPECT_TRUE(StopConnectionWithin(1800));
  EXPECT_EQ(CloseFramesWritten(), 1);
  EXPECT_FALSE(Bridge().closerThread.HoldsThread()) << "the closing thread was not ended";
}

// A closing thread that stands still between its decision and its write for longer than the stop
// waits (a busy machine): the stop cuts the connection and returns, and the frame is then never
// written on the handle the cut has closed (its value may name a newer handle by then).
Gate closerDecided;
Gate closerMayWrite;
std::atomic<int> closerThread{0};
std::atomic<bool> closerWentOn{false};

TEST_P(CloseFrameTest, AClosingThreadHeldPastTheCutWritesNothing) {
  ConnectAndWait();
  closerDecided.Close();
  closerMayWrite.Close();
  closerWentOn = false;
  SetCloseFrameDecidedHook([] {
    closerThread = CurrentThreadId();
    closerDecided.Open();
    closerMayWrite.WaitOpen();
    closerWentOn = true;
  });
  const auto start = Clock::now();
  WsDisconnect();
  EXPECT_LT(ElapsedMs(start), kStopPromise.count());
  EXPECT_TRUE(closerDecided.WaitOpen()) << "the closing thread never decided on the frame";
  EXPECT_EQ(fake::OpenHandleCount(), 0) << "the stop did not cut the connection";
  closerMayWrite.Open();
  ASSERT_TRUE(Eventually([] { return closerWentOn.load(); }));
  ASSERT_TRUE(ThreadComesToAWait(closerThread.load())) << "the closing thread did not come back to its mailbox";
  SetCloseFrameDecidedHook(nullptr);
  EXPECT_EQ(CloseFramesWritten(), 0);
  EXPECT_TRUE(fake::Faults().empty()) << fake::Faults().front();
}

INSTANTIATE_TEST_SUITE_P(Forms, CloseFrameTest, kEveryForm, FormTestName);

}  // namespace
