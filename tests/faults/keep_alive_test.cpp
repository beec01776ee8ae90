// The client under the bridge keeps an idle connection alive as WinHTTP does, and notices a dead
// network: an unsolicited pong after the keep-alive interval without outgoing traffic, and (Linux)
// TCP's user time-out on what it sent. Against a server of the test's own on loopback, with the
// client's intervals shortened through its test hook (SetProviderTimeouts). One source for the
// Linux client and the DLL's own client under Wine (the bridge and the client linked in, the
// binding choosing the own client as the DLL does). The dead network is a network namespace of
// this process whose loopback traffic nftables drops: Linux only. The same wait with the library's
// own intervals runs in the long run (WSB_LONG_RUN=1).
#if !defined(_WIN32)
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvanel_wsbridge32.h"
#include "platform/linux_client/posix_provider.h"
#include "platform/platform_api.h"
#include "platform/websocket_accept.h"
#include "loopback_listener.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wsb_test::Milliseconds;
using wsbridge::provider::ProviderTimeouts;

bool inOwnNetwork = false;  // main() moved the process into a network namespace of its own

using wsb_test::WaitUntil;

// Why a dead network is not played here.
const char* NoDeadNetwork() {
#if defined(_WIN32)
  // Measured with Wine 8.0: TCP_MAXRT, TCP_MAXRTMS and TCP_KEEPCNT are refused (WSAENOPROTOOPT),
  // and the sockets are the wineserver's, in its network namespace.
  return "not under Wine: its Winsock sets no user time-out, and the sockets are the wineserver's";
#else
  return "needs a network namespace of its own (root)";
#endif
}

bool LongRun() { return wsb_test::Env("WSB_LONG_RUN") == "1"; }

// The exports' UTF-16 strings: wchar_t on Windows, char16_t elsewhere, the same 16-bit units.
const WsChar16* W(const char16_t* text) { return reinterpret_cast<const WsChar16*>(text); }

std::string LastErrorText() {
  char text[600];
  const int n = WsGetLastError(text, sizeof(text));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Frame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  std::string payload;
  Clock::time_point at;
};

// Listens on 127.0.0.1, upgrades one client by hand and reads its frames, each read bounded.
class UpgradingServer {
 public:
  UpgradingServer() = default;
  ~UpgradingServer() {
    if (client_ != wsb_test::kNoSocket) wsb_test::CloseSocket(client_);
  }
  int Port() const { return listener_.Port(); }

  // Accepts the client and answers its upgrade request with 101.
  bool AcceptAndUpgrade(Milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    client_ = listener_.Accept(end);
    if (client_ == wsb_test::kNoSocket) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char byte;
      if (!wsb_test::ReadableBefore(client_, end) || recv(client_, &byte, 1, 0) != 1) return false;
      head += byte;
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = head.find(name);
    if (at == std::string::npos) return false;
    const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + WebSocketAcceptFor(key) + "\r\n\r\n";
    return SendAll(answer);
  }

  bool SendText(const std::string& text) {  // short texts only
    std::string frame{static_cast<char>(0x81), static_cast<char>(text.size())};
    return SendAll(frame + text);
  }

  // The client's next frame, or opcode -1 when none came within limit.
  Frame Next(Milliseconds limit) {
    Frame frame;
    const auto end = Clock::now() + limit;
    unsigned char head[2];
    if (!ReadExactly(head, 2, end)) return frame;
    frame.at = Clock::now();
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    frame.masked = (head[1] & 0x80) != 0;
    std::size_t length = head[1] & 0x7F;
    unsigned char extended[8];
    if (length == 126) {
      if (!ReadExactly(extended, 2, end)) return Frame{};
      length = (std::size_t{extended[0]} << 8) | extended[1];
    } else if (length == 127) {
      return Frame{};  // nothing here sends that much
    }
    unsigned char mask[4] = {};
    if (frame.masked && !ReadExactly(mask, 4, end)) return Frame{};
    std::vector<unsigned char> payload(length);
    if (length > 0 && !ReadExactly(payload.data(), length, end)) return Frame{};
    for (std::size_t i = 0; i < length; ++i) frame.payload += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
  }

 private:
  bool ReadExactly(unsigned char* out, std::size_t size, Clock::time_point end) {
    std::size_t got = 0;
    while (got < size) {
      if (!wsb_test::ReadableBefore(client_, end)) return false;
      const auto n = recv(client_, reinterpret_cast<char*>(out) + got, static_cast<int>(size - got), 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool SendAll(const std::string& data) {
    return send(client_, data.data(), static_cast<int>(data.size()), wsb_test::kNoSignal) ==
           static_cast<int>(data.size());
  }

  wsb_test::LoopbackListener listener_;
  wsb_test::Socket client_ = wsb_test::kNoSocket;
};

constexpr int kPong = 0xA;
constexpr int kText = 0x1;

class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = wsbridge::provider::GetProviderTimeouts();
    ASSERT_NE(0, server_.Port());
  }
  void TearDown() override {
    WsDisconnect();
    wsbridge::provider::SetProviderTimeouts(saved_);
  }
  void Shorten(Milliseconds keepAlive, Milliseconds deadPeer) {
    ProviderTimeouts shortened = saved_;
    shortened.keepAlive = keepAlive;
    shortened.deadPeer = deadPeer;
    wsbridge::provider::SetProviderTimeouts(shortened);
  }
  void Connect() {
    WsConnect(W(u"127.0.0.1"), server_.Port(), W(u"/"), 0);
    ASSERT_TRUE(server_.AcceptAndUpgrade());
    ASSERT_TRUE(WaitUntil([] { return WsGetStatus() != WS_STATUS_CONNECTING; }, 10s));
    ASSERT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
  }

  ProviderTimeouts saved_;
  UpgradingServer server_;
};

// An idle connection: empty, masked, final pongs, never sooner than the interval after the frame
// before (the upgrade request counts as the first traffic); the connection stays open.
TEST_F(KeepAlive, AnIdleConnectionSendsAnEmptyUnsolicitedPongEachInterval) {
  const Milliseconds interval = 300ms;
  Shorten(interval, 30s);
  const auto upgraded = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto previous = upgraded;
  for (int i = 0; i < 4; ++i) {
    const Frame frame = server_.Next(10s);
    ASSERT_EQ(kPong, frame.opcode) << "frame " << i;
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked) << "a client's frames are masked";
    EXPECT_EQ("", frame.payload);
    EXPECT_GE(frame.at - previous, interval * 8 / 10) << "pong " << i << " came early";
    previous = frame.at;
  }
  EXPECT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
  ASSERT_TRUE(server_.SendText("still there"));
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s));
}

// Messages the host sends are traffic: no pong comes sooner than an interval after the frame
// before it, so while the host sends twice an interval there are none, and once it stops they
// come again.
TEST_F(KeepAlive, OutgoingMessagesPostponeIt) {
  const Milliseconds interval = 600ms;
  Shorten(interval, 30s);
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kMessages = 8;
  std::thread host([] {
    for (int i = 0; i < kMessages; ++i) {
      std::this_thread::sleep_for(300ms);  // the host's own pace
      WsSendMessage(W(u"tick"));
    }
  });
  int texts = 0;
  int pongsAfterTheLast = 0;
  Clock::time_point previous = Clock::now();
  while (pongsAfterTheLast < 2) {
    const Frame frame = server_.Next(10s);
    if (frame.opcode == -1) break;
    if (frame.opcode == kText) {
      ++texts;
    } else {
      EXPECT_EQ(kPong, frame.opcode);
      EXPECT_GE(frame.at - previous, interval * 8 / 10) << "a pong only " <<
          std::chrono::duration_cast<Milliseconds>(frame.at - previous).count() << " ms after the frame before";
      if (texts == kMessages) ++pongsAfterTheLast;
    }
    previous = frame.at;
  }
  host.join();
  EXPECT_EQ(kMessages, texts);
  EXPECT_EQ(2, pongsAfterTheLast) << "no keep-alive once the host went quiet";
}

// ---- A dead network -----------------------------------------------------------------------------

// Drops every TCP packet to or from port in this network namespace: no answer, no reset, no close.
class DeadNetwork {
 public:
  explicit DeadNetwork(int port) {
    const std::string p = std::to_string(port);
    const std::string rules = "nft 'add table inet wsb_dead_network; "
                              "add chain inet wsb_dead_network input { type filter hook input priority 0; policy accept; }; "
                              "add rule inet wsb_dead_network input tcp dport " + p + " drop; "
                              "add rule inet wsb_dead_network input tcp sport " + p + " drop'";
    active_ = std::system(rules.c_str()) == 0;
  }
  ~DeadNetwork() {
    if (active_) std::system("nft delete table inet wsb_dead_network");
  }
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

// An idle connection whose network dies silently ends with status 0 and 12030, as WinHTTP's does
// once its keep-alive goes unanswered; messages that came before stay readable.
void ExpectTheDeadNetworkNoticed(KeepAlive& test, UpgradingServer& server, Milliseconds bound, const char* figure) {
  ASSERT_TRUE(server.SendText("before"));
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s));
  DeadNetwork dead(server.Port());
  ASSERT_TRUE(dead.Active()) << "nft could not install the rules";
  const auto start = Clock::now();
  const bool ended = WaitUntil([] { return WsGetStatus() != WS_STATUS_CONNECTED; }, bound + 60s);
  const auto took = std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
  std::printf("RELIABILITY-FIGURE %s=%lld ms, '%s'\n", figure, static_cast<long long>(took.count()),
              LastErrorText().c_str());
  ASSERT_TRUE(ended) << "still connected " << took.count() << " ms after the network died";
  EXPECT_EQ(WS_STATUS_DISCONNECTED, WsGetStatus());
  EXPECT_EQ("WebSocketReceive failed (Error 12030)", LastErrorText());
  EXPECT_LT(took, bound) << "the dead network took " << took.count() << " ms to notice";
  char text[64];
  EXPECT_EQ(6, WsReadMessage(text, sizeof(text)));
  EXPECT_STREQ("before", text);
  (void)test;
}

TEST_F(KeepAlive, ADeadNetworkEndsTheConnectionWithinTheUserTimeOut) {
  if (!inOwnNetwork) GTEST_SKIP() << NoDeadNetwork();
  Shorten(1s, 2s);  // a pong after 1 s, given up on 2 s later
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectTheDeadNetworkNoticed(*this, server_, 20s, "dead-network-notice-shortened");
}

TEST_F(KeepAlive, ADeadNetworkIsNoticedWithinTwoMinutes) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): takes about a minute";
  if (!inOwnNetwork) GTEST_SKIP() << NoDeadNetwork();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectTheDeadNetworkNoticed(*this, server_, 120s, "dead-network-notice");
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // Before any thread exists, so that every thread of the test (the library's worker included)
  // lives in it; the namespace goes with the process. (Under Wine the sockets are the
  // wineserver's, and Winsock there has no user time-out to set: see docs/internals/bindings.md.)
  if (unshare(CLONE_NEWNET) == 0) {
    inOwnNetwork = std::system("ip link set lo up") == 0;
    if (!inOwnNetwork) std::fprintf(stderr, "could not bring up loopback in the new network namespace\n");
  } else {
    std::perror("unshare(CLONE_NEWNET)");
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
