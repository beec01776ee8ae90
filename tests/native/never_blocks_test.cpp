// The four polling functions return at once whatever another thread is waiting for: a send held
// in the network, a handshake that does not end, a disconnect held behind a send. Each case sets
// up the wait on other threads, polls, and then checks that the wait is still in force: a poll
// that had waited behind it would only have returned once it was over.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge_test_support.h"

namespace {

struct BlockedCase {
  const char* name;
  // Puts threads into the wait (pushing them onto threads) and returns once they are in it.
  std::function<void(BridgeTest&, std::vector<std::thread>&)> block;
  // Whether the wait is still in force.
  std::function<bool()> stillBlocked;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

void ConnectForCase() {
  WsConnect(u"example.test", 443, u"/feed", 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  ASSERT_TRUE(fake::WaitUntilReceivePending());
}

void HoldASend(std::vector<std::thread>& threads) {
  fake::HoldSends();
  threads.emplace_back([] { WsSendMessage(u"held in the network"); });
  ASSERT_TRUE(fake::WaitForHeldSends(1));
}

const BlockedCase kBlockedCases[] = {
    {"SendHeldInTheNetwork",
     [](BridgeTest&, std::vector<std::thread>& threads) {
       ASSERT_NO_FATAL_FAILURE(ConnectForCase());
       ASSERT_NO_FATAL_FAILURE(HoldASend(threads));
     },
     [] { return fake::HeldSendCount() == 1; }},
    {"HandshakeThatDoesNotEnd",
     [](BridgeTest&, std::vector<std::thread>&) {
       fake::HoldOperation("WinHttpReceiveResponse");
       WsConnect(u"example.test", 443, u"/feed", 1);
       ASSERT_TRUE(fake::WaitUntilHeld());
     },
     [] { return fake::HeldAtGate(); }},
    {"DisconnectBehindAHeldSend",
     [](BridgeTest&, std::vector<std::thread>& threads) {
       ASSERT_NO_FATAL_FAILURE(ConnectForCase());
       ASSERT_NO_FATAL_FAILURE(HoldASend(threads));
       static std::atomic<int> disconnecting;
       disconnecting = 0;
       threads.emplace_back([] {
         disconnecting = CurrentThreadId();
         WsDisconnect();
       });
       ASSERT_TRUE(Eventually([] { return disconnecting.load() != 0 && Bridge().stopRequested.load(); }));
       ASSERT_TRUE(ThreadComesToAWait(disconnecting.load()));
     },
     [] { return fake::HeldSendCount() == 1; }},
};

class NeverBlocks : public BridgeTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(NeverBlocks, PollingReturnsAtOnceWhileAnotherThreadWaits) {
  const BlockedCase& c = GetParam();
  std::vector<std::thread> threads;
  c.block(*this, threads);
  if (!HasFatalFailure()) {
    PushMessage("waiting");
    EXPECT_GE(WsGetStatus(), WS_STATUS_DISCONNECTED);
    EXPECT_LE(WsGetStatus(), WS_STATUS_FAILED);
    EXPECT_EQ(WsHasMessages(), 1);
    char buffer[16];
    EXPECT_EQ(WsReadMessage(buffer, sizeof(buffer)), 7);
    EXPECT_EQ(std::string(buffer), "waiting");
    EXPECT_GE(WsGetLastError(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(c.stillBlocked()) << "a poll returned only after the wait was over";
  }
  fake::ReleaseGate();
  fake::ReleaseSends();
  for (auto& thread : threads) thread.join();
}

INSTANTIATE_TEST_SUITE_P(, NeverBlocks, ::testing::ValuesIn(kBlockedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
