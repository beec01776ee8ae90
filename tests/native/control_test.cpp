// Connecting and disconnecting: settings, reconnects, stops during a handshake.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "bridge/bridge_state.h"
#include "bridge/connection_control.h"
#include "bridge_test_support.h"
#include "platform/worker_thread.h"

namespace {

using ControlTest = BridgeTest;

bool ThreadExists(int threadId) {
  return access(("/proc/self/task/" + std::to_string(threadId)).c_str(), F_OK) == 0;
}

TEST_F(ControlTest, ANewConnectionRunsOnTheThreadTheLastOneLeftParked) {
  ConnectAndWait();
  const int worker = fake::LastReceiverThread();
  ASSERT_NE(worker, 0);
  WsDisconnect();
  EXPECT_TRUE(ThreadExists(worker)) << "the worker's thread ended with its connection";
  // A stop does not wait for the closing thread to leave its close call. A connect that came
  // before would leave that thread behind and start a closing thread, which takes the parked one.
  const int closer = fake::LastCloseThread();
  ASSERT_NE(closer, 0);
  ASSERT_TRUE(ThreadComesToAWait(closer));
  ConnectAndWait();
  EXPECT_EQ(fake::LastReceiverThread(), worker) << "a second thread was made for the new connection";
  // Unload ends the parked thread itself.
  WsDisconnect();
  ASSERT_TRUE(EndParkedThread(1000));
  // Joined; the kernel lists an exiting thread until it has been released, moments after.
  EXPECT_TRUE(Eventually([worker] { return !ThreadExists(worker); }));
}

TEST_F(ControlTest, NullHostAndPathBecomeEmptyStrings) {
  EXPECT_EQ(WsConnect(nullptr, 80, nullptr, 0), 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  EXPECT_TRUE(Bridge().settings.host.empty());
  EXPECT_TRUE(Bridge().settings.path.empty());
}

struct PortCase {
  int port;
  int secure;
  const char* connectCall;
  const char* requestCall;
};

class ConnectArguments : public BridgeTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ConnectArguments, OnlyTheLow16BitsOfThePortAndTheSecureFlagReachTheRequest) {
  const PortCase& c = GetParam();
  WsConnect(u"example.test", c.port, u"/", c.secure);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  const auto calls = fake::Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), c.connectCall), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), c.requestCall), calls.end());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ConnectArguments,
    ::testing::Values(PortCase{443, 1, "WinHttpConnect(443)", "WinHttpOpenRequest(secure)"},
                      PortCase{80, 0, "WinHttpConnect(80)", "WinHttpOpenRequest(plain)"},
                      PortCase{65536 + 8080, 7, "WinHttpConnect(8080)",
                               "WinHttpOpenRequest(secure)"},
                      PortCase{-1, 0, "WinHttpConnect(65535)", "WinHttpOpenRequest(plain)"},
                      // 0 in the low 16 bits reaches WinHTTP as 0, its INTERNET_DEFAULT_PORT: the
                      // scheme's default port (the provider's side: default_port_test.cpp).
                      PortCase{0, 0, "WinHttpConnect(0)", "WinHttpOpenRequest(plain)"},
                      PortCase{-65536, 1, "WinHttpConnect(0)", "WinHttpOpenRequest(secure)"}));

TEST_F(ControlTest, ConnectingAgainDropsTheOldConnectionAndItsMessages) {
  fake::QueueText("old");
  ConnectAndWait();
  ASSERT_EQ(WsHasMessages(), 1);

  WsConnect(u"other.test", 443, u"/", 1);
  EXPECT_EQ(WsHasMessages(), 0);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  const auto closed = fake::ClosedHandles();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), "socket"), 1);
  EXPECT_EQ(fake::OpenHandleCount(), 3);
}

TEST_F(ControlTest, ConnectingAfterAWorkerEndedByItselfStartsAfresh) {
  fake::FailOperation("WinHttpOpen");
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_FAILED));
  fake::Reset();
  WsConnect(u"example.test", 443, u"/", 1);
  EXPECT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
}

TEST_F(ControlTest, DisconnectWithoutAConnectionOnlySetsDisconnected) {
  WsDisconnect();
  WsDisconnect();
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(ControlTest, MessagesStayReadableAfterDisconnect) {
  fake::QueueText("kept");
  ConnectAndWait();
  WsDisconnect();
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(ReadMessage(), "kept");
}

// A stop during a handshake returns at once, and the handshake's outcome reaches nothing of the
// host's. Asynchronous WinHTTP cuts the handshake short (closing its request ends the pending
// call): the worker has ended when the stop returns. Elsewhere the handshake cannot be cut short
// (its handles are the worker's alone): the stop leaves the worker behind.
using HandshakeStop = FormTest;

TEST_P(HandshakeStop, DisconnectDuringTheHandshakeReturnsAndDropsItsOutcome) {
  fake::HoldOperation("WinHttpSendRequest");
  fake::FailOperation("WinHttpSendRequest", 12002);
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(fake::WaitUntilHeld());

  std::atomic<bool> returned{false};
  std::thread disconnect([&returned] {
    WsDisconnect();
    returned = true;
  });
  EXPECT_TRUE(Eventually([&returned] { return returned.load(); })) << "the stop waited for the handshake";
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(LeftBehindThreads(), fake::AsyncForm() ? 0u : 1u);
  if (fake::AsyncForm()) {
    const auto closed = fake::ClosedHandles();
    EXPECT_NE(std::find(closed.begin(), closed.end(), "request"), closed.end()) << "the handshake was not cut";
  }
  fake::ReleaseGate();
  disconnect.join();
  ASSERT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(LastErrorText(), "") << "the stopped handshake stored its text";
}

INSTANTIATE_TEST_SUITE_P(Forms, HandshakeStop, kEveryForm, FormTestName);

// The same with a second WsConnect: the new connection starts at once and keeps its state when
// the first handshake succeeds after all.
TEST_F(ControlTest, ConnectDuringTheHandshakeStartsAfreshAndTheOldOneTouchesNothing) {
  fake::HoldOperation("WinHttpReceiveResponse", true);
  WsConnect(u"example.test", 443, u"/first", 1);
  ASSERT_TRUE(fake::WaitUntilHeld());
  fake::QueueText("from the second");
  std::atomic<bool> returned{false};
  std::thread reconnect([&returned] {
    WsConnect(u"example.test", 443, u"/second", 1);
    returned = true;
  });
  EXPECT_TRUE(Eventually([&returned] { return returned.load(); })) << "the stop waited for the handshake";
  reconnect.join();
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  EXPECT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  fake::ReleaseGate();  // the first handshake completes its upgrade now
  ASSERT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
  EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTED);
  EXPECT_EQ(LastErrorText(), "Connected");
  EXPECT_EQ(ReadMessage(), "from the second");
  EXPECT_EQ(WsSendMessage(u"still the second"), 1);
}

TEST_F(ControlTest, StatusIsConnectingAsSoonAsConnectReturns) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    fake::FailOperation("WinHttpOpen");
    WsConnect(u"example.test", 443, u"/", 1);
    ASSERT_NE(WsGetStatus(), WS_STATUS_DISCONNECTED) << "attempt " << attempt;
    ASSERT_TRUE(StatusBecomes(WS_STATUS_FAILED));
    WsDisconnect();
  }
}

TEST_F(ControlTest, StatusReadsAValidValueWhileAnotherThreadConnectsAndDisconnects) {
  std::atomic<bool> done{false};
  std::thread poller([&done] {
    while (!done.load()) {
      const int status = WsGetStatus();
      ASSERT_GE(status, 0);
      ASSERT_LE(status, 3);
    }
  });
  for (int i = 0; i < 200; ++i) {
    WsConnect(u"example.test", 443, u"/", i % 2);
    if (i % 3 == 0) WsDisconnect();
  }
  done = true;
  poller.join();
}

}  // namespace

namespace {

// A host that polls WsGetLastError during a new attempt still reads what ended the previous one;
// the text changes only with the new attempt's own outcome.
struct OutcomeCase {
  const char* name;
  const char* failingOperation;  // null: the attempt succeeds
  const char* text;
};

class LastErrorAcrossAttempts : public BridgeTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(LastErrorAcrossAttempts, KeepsThePreviousTextUntilTheNewOutcome) {
  const OutcomeCase& c = GetParam();
  fake::QueueReceive({0, "", WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE});
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_DISCONNECTED));
  ASSERT_EQ(LastErrorText(), "Server closed WebSocket connection");

  fake::HoldOperation("WinHttpReceiveResponse");
  if (c.failingOperation != nullptr) fake::FailOperation(c.failingOperation);
  WsConnect(u"example.test", 443, u"/", 1);
  EXPECT_EQ(LastErrorText(), "Server closed WebSocket connection") << "right after WsConnect";
  ASSERT_TRUE(fake::WaitUntilHeld());
  EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTING);
  EXPECT_EQ(LastErrorText(), "Server closed WebSocket connection") << "during the handshake";
  fake::ReleaseGate();
  ASSERT_TRUE(StatusBecomes(c.failingOperation != nullptr ? WS_STATUS_FAILED : WS_STATUS_CONNECTED));
  EXPECT_EQ(LastErrorText(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    , LastErrorAcrossAttempts,
    ::testing::Values(OutcomeCase{"Succeeds", nullptr, "Connected"},
                      OutcomeCase{"Fails", "WinHttpReceiveResponse", "WinHttpReceiveResponse failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unload's stop meets a worker still finishing when the stop's bound has run out (a starved
// machine). Letting it go, the stop says so (the library must then stay loaded). Waiting for the
// end (the Linux library's dlclose: every wait of the worker ends at the cut, and a library that
// cannot pin itself must not leave a thread in code about to be unmapped), the stop returns only
// once the thread is gone, however long that takes.
struct AfterTheBoundCase {
  const char* name;
  AfterTheBound afterTheBound;
  bool stopped;
};

class UnloadPastItsBound : public BridgeTest, public ::testing::WithParamInterface<AfterTheBoundCase> {
 protected:
  void TearDown() override {
    heldThreadMayGoOn.Open();
    EXPECT_TRUE(Eventually([] { return heldThreadEnding.load(); }));
    SetWorkerThreadStageHook(nullptr);
    BridgeTest::TearDown();
  }

  // Holds the first thread whose routine returns (the worker's: the closing thread's returns
  // only when the stop ends it, after the worker) until the gate opens.
  static void HoldFirstReturn(WorkerThreadStage stage) {
    if (stage == WorkerThreadStage::kRoutineReturned && heldThread.exchange(CurrentThreadId()) == 0) {
      heldThreadMayGoOn.WaitOpen();
    }
    if (stage == WorkerThreadStage::kEnding && heldThread.load() == CurrentThreadId()) {
      heldThreadEnding.store(true);
    }
  }

  static inline std::atomic<int> heldThread{0};
  static inline std::atomic<bool> heldThreadEnding{false};
  static inline Gate heldThreadMayGoOn;
};

TEST_P(UnloadPastItsBound, LetsTheWorkerGoOrWaitsForItsEnd) {
  const AfterTheBoundCase& c = GetParam();
  constexpr std::uint32_t kBoundMs = 50;
  heldThread.store(0);
  heldThreadEnding.store(false);
  heldThreadMayGoOn.Close();
  SetWorkerThreadStageHook(HoldFirstReturn);
  ConnectAndWait();
  const auto start = std::chrono::steady_clock::now();
  // The worker finishes long after the bound: its routine has returned (the stop's close frame
  // was answered) and it is held on its way out.
  std::thread slowEnd([start] {
    EXPECT_TRUE(Eventually([] { return heldThread.load() != 0; }));
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBoundMs * 6)) {
      std::this_thread::yield();
    }
    heldThreadMayGoOn.Open();
  });
  const bool stopped = StopConnectionWithin(kBoundMs, c.afterTheBound);
  const bool endedBeforeTheReturn = heldThreadEnding.load();
  slowEnd.join();
  EXPECT_EQ(stopped, c.stopped);
  if (c.stopped) {
    EXPECT_TRUE(endedBeforeTheReturn) << "the stop returned with the worker still running";
    EXPECT_FALSE(Bridge().worker.HoldsThread());
  }
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    , UnloadPastItsBound,
    ::testing::Values(AfterTheBoundCase{"LetsItGo", AfterTheBound::kLetGo, false},
                      AfterTheBoundCase{"WaitsForTheEnd", AfterTheBound::kWaitForTheEnd, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
