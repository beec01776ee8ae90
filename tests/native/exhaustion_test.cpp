// Running out of memory or threads: the host gets a clear status and text, the connection ends
// with every handle closed, messages already complete stay readable, and the next WsConnect works.
#include <pthread.h>

#include <string>

#include "bridge/bridge_state.h"
#include "bridge/connection_worker.h"
#include "bridge_test_support.h"
#include "failing_allocator.h"
#include "platform/worker_thread.h"

namespace {

using ExhaustionTest = BridgeTest;

constexpr std::size_t kFragment = 60000;  // under the 64 KiB a scripted receive may carry

void ExpectAFreshConnectionWorks() {
  fake::Reset();
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  EXPECT_EQ(LastErrorText(), "Connected");
}

TEST_F(ExhaustionTest, NoMemoryForTheReceiveBufferEndsTheConnection) {
  if (!TestAllocatorInUse()) GTEST_SKIP() << kNotTheTestAllocator;
  {
    FailingAllocations fail(kReceiveBufferSize);
    WsConnect(u"example.test", 443, u"/", 1);
    ASSERT_TRUE(Eventually([] { return LastErrorText() == "Out of memory"; })) << LastErrorText();
    ASSERT_TRUE(StatusBecomes(WS_STATUS_DISCONNECTED));
    EXPECT_GE(fail.Failed(), 1);
  }
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  ExpectAFreshConnectionWorks();
}

TEST_F(ExhaustionTest, NoMemoryForAGrowingMessageEndsTheConnectionAndKeepsEarlierMessages) {
  if (!TestAllocatorInUse()) GTEST_SKIP() << kNotTheTestAllocator;
  fake::QueueText("before");
  ConnectAndWait();
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  {
    FailingAllocations fail(kFragment + kFragment / 2);
    // Longer than the rest of the inbox's first block: the message needs a block of its own.
    for (int part = 0; part < 4; ++part) {
      fake::QueueReceive({0, std::string(kFragment, 'a'), WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE});
    }
    fake::QueueReceive({0, std::string(kFragment, 'b'), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
    ASSERT_TRUE(StatusBecomes(WS_STATUS_DISCONNECTED));
    EXPECT_GE(fail.Failed(), 1);
  }
  EXPECT_EQ(LastErrorText(), "Out of memory");
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  EXPECT_EQ(ReadMessage(), "before");
  EXPECT_EQ(WsHasMessages(), 0) << "part of the message that did not fit was delivered";
  ExpectAFreshConnectionWorks();
}

TEST_F(ExhaustionTest, NoMemoryForTheSettingsFailsWithoutStartingAWorker) {
  if (!TestAllocatorInUse()) GTEST_SKIP() << kNotTheTestAllocator;
  const std::u16string host(100000, u'h');
  {
    FailingAllocations fail(host.size());
    EXPECT_EQ(WsConnect(host.c_str(), 443, u"/", 1), 1);
    EXPECT_GE(fail.Failed(), 1);
  }
  EXPECT_EQ(WsGetStatus(), WS_STATUS_FAILED);
  EXPECT_EQ(LastErrorText(), "Out of memory");
  EXPECT_TRUE(fake::Calls().empty()) << "a worker ran: " << fake::Calls().front();
  ExpectAFreshConnectionWorks();
}

// A default thread stack larger than the address space: every new thread fails to be made.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, static_cast<std::size_t>(1) << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST_F(ExhaustionTest, NoThreadForTheWorkerFailsTheConnection) {
  // The thread an earlier connection left parked would be reused instead of a new one.
  ASSERT_TRUE(EndParkedThread(1000));
  {
    NoNewThreads noThreads;
    EXPECT_EQ(WsConnect(u"example.test", 443, u"/", 1), 1);
  }
  EXPECT_EQ(WsGetStatus(), WS_STATUS_FAILED);
  EXPECT_EQ(LastErrorText(), "Could not start the connection thread");
  EXPECT_TRUE(fake::Calls().empty());
  WsDisconnect();
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  ExpectAFreshConnectionWorks();
}

}  // namespace
