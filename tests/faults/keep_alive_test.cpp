// The client under the bridge keeps an idle connection alive as WinHTTP does, and notices a dead
// network or a silent peer: an unsolicited pong after the keep-alive interval without outgoing
// traffic, (Linux) TCP's user time-out on what it sent, and a ping after a quiet interval with
// nothing received, whose answer window ends the connection when nothing comes. Against a server
// of the test's own on loopback, with the client's intervals shortened through its test hook
// (SetProviderTimeouts). One source for the Linux client and the DLL's own client under Wine (the
// bridge and the client linked in, the binding choosing the own client as the DLL does). The
// silent peer is a relay of the test's own that stops forwarding; the dead network is a network
// namespace of this process whose loopback traffic nftables drops: Linux only. The same waits
// with the library's own intervals run in the long run (WSB_LONG_RUN=1).
#if !defined(_WIN32)
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/inbox.h"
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

constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
constexpr int kText = 0x1;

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

  bool SendText(const std::string& text) { return SendFrame(0x1, text); }

  // One final, unmasked frame; payloads up to 65,535 bytes.
  bool SendFrame(int opcode, const std::string& payload) {
    std::string frame{static_cast<char>(0x80 | opcode)};
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else {
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    return SendAll(frame + payload);
  }

  // Reads the client's next text frame slowly, chunk bytes of its payload at a time with pause
  // after each (a server slow to read), answering the pings that come before it; its payload's
  // size, or -1 when it did not come whole within limit.
  long long TakeTextSlowly(std::size_t chunk, Milliseconds pause, Milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      unsigned char head[2];
      if (!ReadExactly(head, 2, end)) return -1;
      unsigned long long length = head[1] & 0x7F;
      const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extended > 0) {
        unsigned char bytes[8];
        if (!ReadExactly(bytes, static_cast<std::size_t>(extended), end)) return -1;
        length = 0;
        for (int i = 0; i < extended; ++i) length = (length << 8) | bytes[i];
      }
      unsigned char mask[4];
      if ((head[1] & 0x80) == 0 || !ReadExactly(mask, 4, end)) return -1;
      std::vector<unsigned char> payload(std::min<unsigned long long>(length, chunk));
      if ((head[0] & 0x0F) == kPing) {
        if (!ReadExactly(payload.data(), payload.size(), end)) return -1;
        std::string answer;
        for (std::size_t i = 0; i < payload.size(); ++i) answer += static_cast<char>(payload[i] ^ mask[i % 4]);
        if (!SendFrame(kPong, answer)) return -1;
        continue;
      }
      if ((head[0] & 0x0F) != kText) return -1;
      for (unsigned long long got = 0; got < length;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<unsigned long long>(chunk, length - got));
        if (!ReadExactly(payload.data(), piece, end)) return -1;
        got += piece;
        std::this_thread::sleep_for(pause);  // the server's own pace
      }
      return static_cast<long long>(length);
    }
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


// A TCP connection to 127.0.0.1:port, or kNoSocket.
wsb_test::Socket ConnectToLoopback(int port) {
  const wsb_test::Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == wsb_test::kNoSocket) return socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    wsb_test::CloseSocket(socket);
    return wsb_test::kNoSocket;
  }
  return socket;
}

// Stands between the client and the server on loopback and forwards both ways until Stop; from
// then on it forwards nothing either way and keeps both connections open, as a hung server, or a
// relay, proxy or load balancer that lost its other side: TCP stays healthy (the kernel
// acknowledges every byte), no frame gets through.
class SilentRelay {
 public:
  explicit SilentRelay(int serverPort) : serverPort_(serverPort), thread_([this] { Run(); }) {}
  ~SilentRelay() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (client_ != wsb_test::kNoSocket) wsb_test::CloseSocket(client_);
    if (server_ != wsb_test::kNoSocket) wsb_test::CloseSocket(server_);
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  int Port() const { return listener_.Port(); }

  // Returns once nothing more is forwarded; false when the relay had already ended.
  bool Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopAsked_ = true;
    return changed_.wait_for(lock, 10s, [this] { return stopped_ || ended_; }) && stopped_;
  }

 private:
  void Run() {
    client_ = listener_.Accept(Clock::now() + 10s);
    if (client_ != wsb_test::kNoSocket) server_ = ConnectToLoopback(serverPort_);
    if (server_ != wsb_test::kNoSocket) Forward();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopped_) ended_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 15min, [this] { return done_; });  // holding both connections open
  }
  // Until Stop, a side's end, or the longest any case takes.
  void Forward() {
    const auto end = Clock::now() + 15min;
    char buffer[16 * 1024];
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        if (stopAsked_) {
          stopped_ = true;
          changed_.notify_all();
          return;
        }
      }
      wsb_test::PollEntry sides[2] = {};
      sides[0].fd = client_;
      sides[1].fd = server_;
      sides[0].events = sides[1].events = POLLIN;
      if (wsb_test::PollSockets(sides, 2, 10) <= 0) continue;
      for (int from = 0; from < 2; ++from) {
        if ((sides[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto n = recv(sides[from].fd, buffer, static_cast<int>(sizeof(buffer)), 0);
        if (n <= 0) return;
        const wsb_test::Socket to = from == 0 ? server_ : client_;
        if (send(to, buffer, static_cast<int>(n), wsb_test::kNoSignal) != n) return;
      }
    }
  }

  wsb_test::LoopbackListener listener_;
  const int serverPort_;
  wsb_test::Socket client_ = wsb_test::kNoSocket;
  wsb_test::Socket server_ = wsb_test::kNoSocket;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopAsked_ = false;
  bool stopped_ = false;  // Forward has returned at the request
  bool ended_ = false;    // the relay ended without being asked (a side closed, no connection)
  bool done_ = false;
  std::thread thread_;    // last: starts once everything above is made
};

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
  // The quiet interval before a ping and the answer window after it.
  void WatchEvery(Milliseconds quietPing, Milliseconds pingAnswer) {
    ProviderTimeouts shortened = saved_;
    shortened.quietPing = quietPing;
    shortened.pingAnswer = pingAnswer;
    wsbridge::provider::SetProviderTimeouts(shortened);
  }
  // Through a relay when port is the relay's.
  void Connect(int port = 0) {
    WsConnect(W(u"127.0.0.1"), port != 0 ? port : server_.Port(), W(u"/"), 0);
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

// ---- A quiet server ----------------------------------------------------------------------------

// Answers each of the client's pings, delay after it came, for as many pings; the client's
// keep-alive pongs are let be. Each ping is empty, masked and final, and never comes sooner than
// the quiet interval after the server's last frame; the connection stays open throughout.
void AnswerPings(UpgradingServer& server, int pings, Milliseconds quietPing, Milliseconds delay) {
  auto lastFromServer = Clock::now();  // the upgrade's answer, about
  for (int i = 0; i < pings;) {
    const Frame frame = server.Next(quietPing + 60s);
    ASSERT_NE(-1, frame.opcode) << "no ping " << i << "; " << LastErrorText();
    if (frame.opcode == kPong) continue;
    ASSERT_EQ(kPing, frame.opcode) << "frame before ping " << i;
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked) << "a client's frames are masked";
    EXPECT_EQ("", frame.payload);
    EXPECT_GE(frame.at - lastFromServer, quietPing * 9 / 10) << "ping " << i << " came early";
    if (delay > Milliseconds(0)) std::this_thread::sleep_for(delay);  // the server's own pace
    ASSERT_TRUE(server.SendFrame(kPong, frame.payload));
    lastFromServer = Clock::now();
    ASSERT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << "after ping " << i << ": " << LastErrorText();
    ++i;
  }
  ASSERT_TRUE(server.SendText("still there"));
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s)) << LastErrorText();
  EXPECT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
}

struct QuietServerCase {
  const char* name;
  int answerDelayPercent;  // of the answer window
};

class QuietServer : public KeepAlive, public ::testing::WithParamInterface<QuietServerCase> {};

// A server that sends nothing but answers the client's pings, at once or late within the window,
// keeps the connection over many quiet intervals.
TEST_P(QuietServer, ThatAnswersPingsStaysConnected) {
  const Milliseconds quietPing = 300ms;
  const Milliseconds window = 2s;
  WatchEvery(quietPing, window);
  ASSERT_NO_FATAL_FAILURE(Connect());
  AnswerPings(server_, 8, quietPing, window * GetParam().answerDelayPercent / 100);
}

INSTANTIATE_TEST_SUITE_P(, QuietServer,
                         ::testing::Values(QuietServerCase{"AtOnce", 0}, QuietServerCase{"HalfTheWindowLate", 50}),
                         [](const ::testing::TestParamInfo<QuietServerCase>& info) { return info.param.name; });

// A server that pings on its own more often than the quiet interval keeps the connection alive:
// its pings are answered, and the client sends none over several quiet intervals.
TEST_F(KeepAlive, AServerThatPingsNeedsNoPingOfOurs) {
  const Milliseconds quietPing = 2s;
  WatchEvery(quietPing, 2s);
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Milliseconds pace = quietPing / 8;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < 2 * quietPing; ++i) {
    const std::string payload = "p" + std::to_string(i);
    ASSERT_TRUE(server_.SendFrame(kPing, payload));
    const Frame answer = server_.Next(10s);
    ASSERT_EQ(kPong, answer.opcode) << "ping " << i;
    EXPECT_EQ(payload, answer.payload);
    // The server's pace: nothing more may come from the client until its next ping.
    const Frame between = server_.Next(pace);
    ASSERT_EQ(-1, between.opcode) << "a frame of the client's own while the server pinged every " << pace.count()
                                  << " ms";
  }
  EXPECT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
}

// A host that does not read holds the library back once the inbox is over its mark: it receives
// nothing then, so the server's silence meanwhile is not judged. Past the quiet interval and the
// answer window the connection is still open and the client has sent nothing; once the host reads
// again, the quiet interval starts then.
TEST_F(KeepAlive, AHostHoldingTheLibraryBackAtTheMarkKeepsItsConnection) {
  const Milliseconds quietPing = 300ms;
  const Milliseconds window = 600ms;
  WatchEvery(quietPing, window);
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr std::size_t kSize = 60000;
  // Exactly enough to pass the mark, so that nothing is left to receive when the host reads again.
  const std::size_t count = kInboxMarkBytes / InboxCost(kSize) + 1;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    text.resize(kSize, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(server_.SendText(text)) << "message " << i;
  }
  BridgeState& state = Bridge();
  ASSERT_TRUE(WaitUntil([&] { return state.waitingCount.load() == count; }, 120s)) << state.waitingCount.load();
  ASSERT_GT(state.inboxBytes.load(), kInboxMarkBytes);

  const Frame held = server_.Next(2 * (quietPing + window));
  EXPECT_EQ(-1, held.opcode) << "the client sent opcode " << held.opcode << " while held back";
  ASSERT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();

  std::vector<char> buffer(kSize + 1);
  const auto readAgain = Clock::now();
  ASSERT_EQ(static_cast<int>(kSize), WsReadMessage(buffer.data(), static_cast<int>(buffer.size())));
  Frame ping;
  do {
    ping = server_.Next(10s);
  } while (ping.opcode == kPong);
  ASSERT_EQ(kPing, ping.opcode) << LastErrorText();
  EXPECT_GE(ping.at - readAgain, quietPing * 9 / 10) << "the time held back counted as the server's silence";
  ASSERT_TRUE(server_.SendFrame(kPong, ping.payload));
  ASSERT_TRUE(server_.SendText("after"));
  for (std::size_t i = 1; i < count; ++i) {
    ASSERT_EQ(static_cast<int>(kSize), WsReadMessage(buffer.data(), static_cast<int>(buffer.size()))) << i;
    ASSERT_EQ(std::to_string(i), std::string(buffer.data(), std::to_string(i).size()));
  }
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s)) << LastErrorText();
  ASSERT_EQ(5, WsReadMessage(buffer.data(), static_cast<int>(buffer.size())));
  EXPECT_STREQ("after", buffer.data());
  EXPECT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
}

// A host's message that takes the network longer than a frame may stall to take, to a server
// that says nothing meanwhile: the ping waits until the message is out (the send's own stall
// limit watches the connection until then) instead of waiting for its turn to send, and the
// connection stays. The answer window covers what the socket still holds of the message when the
// ping goes after it.
TEST_F(KeepAlive, AHostsLongSendToAQuietServerKeepsItsConnection) {
  ProviderTimeouts timeouts = saved_;
  timeouts.quietPing = 300ms;
  timeouts.pingAnswer = 5s;
  timeouts.send = 2s;  // a frame may make no progress for this long
  wsbridge::provider::SetProviderTimeouts(timeouts);
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  const std::u16string text(kSize, u'a');
  std::atomic<int> sent{-1};
  const auto start = Clock::now();
  std::thread host([&] { sent.store(WsSendMessage(W(text.c_str()))); });
  const long long taken = server_.TakeTextSlowly(64 * 1024, 10ms, 120s);
  host.join();
  const auto took = Clock::now() - start;
  ASSERT_EQ(static_cast<long long>(kSize), taken) << "status " << WsGetStatus() << ", " << LastErrorText();
  ASSERT_EQ(1, sent.load()) << LastErrorText();
  ASSERT_GT(took, timeouts.quietPing + timeouts.send) << "the message went out too fast to judge";
  EXPECT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
  // Then the server has been quiet for long: the ping comes, and its answer keeps the connection.
  Frame ping;
  do {
    ping = server_.Next(10s);
  } while (ping.opcode == kPong);
  ASSERT_EQ(kPing, ping.opcode) << LastErrorText();
  ASSERT_TRUE(server_.SendFrame(kPong, ping.payload));
  const Frame next = server_.Next(timeouts.quietPing / 2);
  EXPECT_EQ(-1, next.opcode) << "opcode " << next.opcode << " right after the answer";
  ASSERT_TRUE(server_.SendText("still there"));
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s)) << LastErrorText();
  EXPECT_EQ(WS_STATUS_CONNECTED, WsGetStatus()) << LastErrorText();
}

TEST_F(KeepAlive, AQuietServerThatAnswersLateStaysConnectedAtTheLibrarysIntervals) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): takes about 80 s";
  ASSERT_NO_FATAL_FAILURE(Connect());
  AnswerPings(server_, 2, saved_.quietPing, saved_.pingAnswer / 3);
}

// Ten minutes of a server that sends nothing but the answers to the library's pings.
TEST_F(KeepAlive, AQuietServerThatAnswersStaysConnectedForTenMinutes) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): takes ten minutes";
  ASSERT_NO_FATAL_FAILURE(Connect());
  const int pings = static_cast<int>(std::chrono::minutes(10) / saved_.quietPing);
  AnswerPings(server_, pings, saved_.quietPing, Milliseconds(0));
}

// ---- A silent peer ------------------------------------------------------------------------------

// Waits for the connection to end after start and expects it ended as a dead network ends it:
// status 0 and 12030 within bound; the message "before", which came first, still readable.
void ExpectEndedAsADeadNetworkEndsIt(Clock::time_point start, Milliseconds bound, const char* figure,
                                     const char* cause) {
  const bool ended = WaitUntil([] { return WsGetStatus() != WS_STATUS_CONNECTED; }, bound + 60s);
  const auto took = std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
  std::printf("RELIABILITY-FIGURE %s=%lld ms, '%s'\n", figure, static_cast<long long>(took.count()),
              LastErrorText().c_str());
  ASSERT_TRUE(ended) << "still connected " << took.count() << " ms after " << cause;
  EXPECT_EQ(WS_STATUS_DISCONNECTED, WsGetStatus());
  EXPECT_EQ("WebSocketReceive failed (Error 12030)", LastErrorText());
  EXPECT_LT(took, bound) << "noticed " << took.count() << " ms after " << cause;
  char text[64];
  EXPECT_EQ(6, WsReadMessage(text, sizeof(text)));
  EXPECT_STREQ("before", text);
}

// The host sends a message every step while the connection is open: its own traffic, which says
// nothing of the server.
class TickingHost {
 public:
  explicit TickingHost(Milliseconds step)
      : thread_([this, step] {
          while (!stop_.load() && WsGetStatus() == WS_STATUS_CONNECTED) {
            WsSendMessage(W(u"tick"));
            WaitUntil([this] { return stop_.load() || WsGetStatus() != WS_STATUS_CONNECTED; }, step);
          }
        }) {}
  ~TickingHost() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A relay that stops forwarding both ways, the TCP connections kept open, ends the connection
// once the quiet interval and the answer window have passed with nothing from the server, though
// the host keeps sending meanwhile.
void ExpectTheSilentRelayNoticed(UpgradingServer& server, SilentRelay& relay, Milliseconds bound, const char* figure) {
  const ProviderTimeouts timeouts = wsbridge::provider::GetProviderTimeouts();
  ASSERT_TRUE(server.SendText("before"));
  const auto lastFromServer = Clock::now();
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s));
  ASSERT_TRUE(relay.Stop()) << "the relay had ended";
  const auto start = Clock::now();
  {
    TickingHost host(timeouts.quietPing / 3);
    ExpectEndedAsADeadNetworkEndsIt(start, bound, figure, "the relay went silent");
  }
  EXPECT_GE(Clock::now() - lastFromServer, (timeouts.quietPing + timeouts.pingAnswer) * 9 / 10)
      << "given up on before the ping's answer window had passed";
}

TEST_F(KeepAlive, ASilentRelayEndsTheConnectionAfterTheAnswerWindow) {
  WatchEvery(300ms, 600ms);
  SilentRelay relay(server_.Port());
  ASSERT_NO_FATAL_FAILURE(Connect(relay.Port()));
  ExpectTheSilentRelayNoticed(server_, relay, 10s, "silent-relay-notice-shortened");
}

TEST_F(KeepAlive, ASilentRelayIsNoticedWithinAMinuteAtTheLibrarysIntervals) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): takes about a minute";
  SilentRelay relay(server_.Port());
  ASSERT_NO_FATAL_FAILURE(Connect(relay.Port()));
  ExpectTheSilentRelayNoticed(server_, relay, 65s, "silent-relay-notice");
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
    if (active_ && std::system("nft delete table inet wsb_dead_network") != 0) {
      std::fprintf(stderr, "the dead network's nftables table could not be deleted\n");
    }
  }
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

// An idle connection whose network dies silently ends with status 0 and 12030, as WinHTTP's does
// once its keep-alive goes unanswered; messages that came before stay readable.
void ExpectTheDeadNetworkNoticed(UpgradingServer& server, Milliseconds bound, const char* figure) {
  ASSERT_TRUE(server.SendText("before"));
  ASSERT_TRUE(WaitUntil([] { return WsHasMessages() == 1; }, 10s));
  DeadNetwork dead(server.Port());
  ASSERT_TRUE(dead.Active()) << "nft could not install the rules";
  ExpectEndedAsADeadNetworkEndsIt(Clock::now(), bound, figure, "the network died");
}

TEST_F(KeepAlive, ADeadNetworkEndsTheConnectionWithinTheUserTimeOut) {
  if (!inOwnNetwork) GTEST_SKIP() << NoDeadNetwork();
  Shorten(1s, 2s);  // a pong after 1 s, given up on 2 s later
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectTheDeadNetworkNoticed(server_, 20s, "dead-network-notice-shortened");
}

TEST_F(KeepAlive, ADeadNetworkIsNoticedWithinTwoMinutes) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): takes about a minute";
  if (!inOwnNetwork) GTEST_SKIP() << NoDeadNetwork();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectTheDeadNetworkNoticed(server_, 120s, "dead-network-notice");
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
