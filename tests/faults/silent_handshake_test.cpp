// A server that accepts TCP and never answers the upgrade, against the Linux provider with its
// time-outs shortened through the provider's test hook (SetProviderTimeouts). The bridge and the
// provider are linked into this program, so the hook is reachable; the exports are called as a
// host calls them. The full 30 s wait runs in the long run (fault_test.cpp, through the .so).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvanel_wsbridge32.h"
#include "platform/platform_api.h"
#include "bridge/bridge_state.h"
#include "platform/linux_client/posix_provider.h"
#include "platform/worker_thread.h"
#include "loopback_listener.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using wsbridge::provider::ProviderTimeouts;

// Takes connections and keeps them open without a word.
class SilentServer {
 public:
  ~SilentServer() {
    for (int client : clients_) close(client);
  }
  int Port() const { return listener_.Port(); }
  // Waits (bounded) for the next connection and keeps it.
  bool Accept(std::chrono::milliseconds limit = 10s) {
    const int client = listener_.Accept(std::chrono::steady_clock::now() + limit);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  wsb_test::LoopbackListener listener_;
  std::vector<int> clients_;
};

using wsb_test::WaitUntil;

std::string LastErrorText() {
  char text[600];
  const int n = WsGetLastError(text, sizeof(text));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Short, so the suite is quick, yet long enough that a poll right after the accept normally falls
// inside it; a poll that comes later on a loaded machine is not judged (see StillConnecting).
constexpr std::chrono::milliseconds kReceiveTimeout = 2s;

// The status must read Connecting as long as the provider's receive time-out cannot have run out:
// its clock starts after the TCP connection is made, which is after started.
::testing::AssertionResult StillConnecting(std::chrono::steady_clock::time_point started) {
  const int status = WsGetStatus();
  if (std::chrono::steady_clock::now() - started >= kReceiveTimeout) return ::testing::AssertionSuccess();
  if (status == WS_STATUS_CONNECTING) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status << " before the receive time-out ran out";
}

class SilentHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = wsbridge::provider::GetProviderTimeouts();
    ProviderTimeouts shortened = saved_;
    shortened.receive = kReceiveTimeout;
    wsbridge::provider::SetProviderTimeouts(shortened);
    ASSERT_NE(0, server_.Port());
  }
  void TearDown() override {
    WsDisconnect();
    EXPECT_TRUE(WaitUntil([] { return LeftBehindThreads() == 0; }, 20s));
    wsbridge::provider::SetProviderTimeouts(saved_);
  }
  ProviderTimeouts saved_;
  SilentServer server_;
};

TEST_F(SilentHandshake, TheProviderTimesOutWith12002) {
  HINTERNET session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", static_cast<INTERNET_PORT>(server_.Port()), 0);
  HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(request != nullptr);
  ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
  ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(server_.Accept());
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(ERROR_WINHTTP_TIMEOUT, GetLastError());
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
}

TEST_F(SilentHandshake, TheHostSeesFailedWithTheStageText) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(1, WsConnect(u"127.0.0.1", server_.Port(), u"/", 0));
  ASSERT_TRUE(server_.Accept());
  EXPECT_TRUE(StillConnecting(started));
  ASSERT_TRUE(WaitUntil([] { return WsGetStatus() != WS_STATUS_CONNECTING; }, 20s));
  EXPECT_EQ(WS_STATUS_FAILED, WsGetStatus());
  EXPECT_EQ("WinHttpReceiveResponse failed", LastErrorText());
}

// The stop does not wait for the handshake: the worker is left behind, and its time-out a second
// later reaches nothing of the host's.
TEST_F(SilentHandshake, DisconnectDuringItReturnsAtOnceAndDropsItsOutcome) {
  SetLastErrorText("before");
  EXPECT_EQ(1, WsConnect(u"127.0.0.1", server_.Port(), u"/", 0));
  ASSERT_TRUE(server_.Accept());
  const auto start = std::chrono::steady_clock::now();
  WsDisconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReceiveTimeout * 3 / 4) << "the stop waited for the handshake";
  EXPECT_EQ(WS_STATUS_DISCONNECTED, WsGetStatus());
  ASSERT_TRUE(WaitUntil([] { return LeftBehindThreads() == 0; }, 20s));
  EXPECT_EQ(WS_STATUS_DISCONNECTED, WsGetStatus());
  EXPECT_EQ("before", LastErrorText());
}

TEST_F(SilentHandshake, ConnectDuringItStartsAfreshAtOnce) {
  EXPECT_EQ(1, WsConnect(u"127.0.0.1", server_.Port(), u"/", 0));
  ASSERT_TRUE(server_.Accept());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, WsConnect(u"127.0.0.1", server_.Port(), u"/", 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReceiveTimeout * 3 / 4) << "the stop waited for the handshake";
  ASSERT_TRUE(server_.Accept());
  // The second connection's own time-out ends it; the first one's outcome never shows.
  ASSERT_TRUE(WaitUntil([] { return WsGetStatus() != WS_STATUS_CONNECTING; }, 20s));
  EXPECT_EQ(WS_STATUS_FAILED, WsGetStatus());
  EXPECT_EQ("WinHttpReceiveResponse failed", LastErrorText());
}

}  // namespace
