// What judges the client under the bridge, whichever transport it runs over (the Linux client,
// the DLL's own client under Wine, WinHTTP): the keys a peer must not be able to predict, a quiet
// connection that costs no processor time, and polls that never wait behind a send the network
// does not take, and the keep-alive. Through the library as a host loads it, against
// tests/faults/fault_server.py.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_bridge.h"

namespace wsb_fault {
namespace {

int FaultPort() { return wsb_test::EnvPort("WSB_FAULT_PORT"); }  // 0 fails the connect

Milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// ---- Keys ---------------------------------------------------------------------------------------

using Keys = LoadedBridgeTest;

// RFC 6455 4.1 and 5.3: the handshake's key is a fresh random 16-byte value for each connection,
// and every frame's masking key is fresh and unpredictable. Two connections of messages: no mask
// key repeats within or across them, none is zero, and the two handshake keys differ.
TEST_F(Keys, EachFrameAndEachConnectionHasFreshKeys) {
  constexpr int kMessages = 16;
  std::vector<std::string> handshakeKeys;
  std::vector<std::string> maskKeys;
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    const std::string id = UniqueId("keys");
    bridge_.Connect("127.0.0.1", FaultPort(), "/ok?id=" + id);
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = "message " + std::to_string(i);
      ASSERT_TRUE(bridge_.Send(U16(text))) << bridge_.Describe();
      ASSERT_EQ(text, bridge_.Next());
    }
    const ServerRecord record = ServerRecord::Fetch(id, "messages:" + std::to_string(kMessages));
    handshakeKeys.push_back(record.Get("handshake_key"));
    const std::vector<std::string> keys = Split(record.Get("mask_keys"), ',');
    EXPECT_GE(keys.size(), static_cast<std::size_t>(kMessages)) << record.Body();
    maskKeys.insert(maskKeys.end(), keys.begin(), keys.end());
    bridge_.Disconnect();
  }
  for (const std::string& key : handshakeKeys) {
    // base64 of 16 bytes: 22 characters and "==".
    EXPECT_EQ(24u, key.size()) << key;
    EXPECT_EQ("==", key.substr(key.size() < 2 ? 0 : key.size() - 2)) << key;
  }
  EXPECT_NE(handshakeKeys[0], handshakeKeys[1]) << "the same handshake key for two connections";
  std::map<std::string, int> seen;
  for (const std::string& key : maskKeys) ++seen[key];
  for (const auto& [key, count] : seen) {
    EXPECT_EQ(1, count) << "mask key " << key << " used for " << count << " frames";
    EXPECT_NE("00000000", key) << "a zero mask key leaves the payload in the clear";
  }
}

// ---- Keep-alive ---------------------------------------------------------------------------------

using KeepAlive = LoadedBridgeTest;

// The library's keep-alive interval, WinHTTP's: the loaded library has no setting, so this waits
// it out, in the long run only (keep_alive_tests shorten it through the client's test hook, over
// both clients).
constexpr Milliseconds kKeepAliveInterval = 30s;

// An open connection without outgoing traffic for the interval sends an empty, unsolicited pong,
// and the host's messages are outgoing traffic: while the host sends every third of an interval,
// for longer than an interval, none comes; the first comes an interval after the last message.
TEST_F(KeepAlive, APongAfterTheIntervalWithoutOutgoingTrafficAndMessagesPostponeIt) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): waits the library's own interval, about 70 s";
  if (OnWinesWinHttp()) GTEST_SKIP() << "Wine's WinHTTP sends no keep-alive";
  const std::string id = UniqueId("keep-alive");
  bridge_.Connect("127.0.0.1", FaultPort(), "/ok?id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  const auto connected = std::chrono::steady_clock::now();
  auto lastSent = connected;
  const int paceSeconds = static_cast<int>(kKeepAliveInterval.count() / 3000);
  while (std::chrono::steady_clock::now() - connected < kKeepAliveInterval + kKeepAliveInterval / 3) {
    // The host's pace: the server's record, once it has waited a third of an interval for a pong.
    const ServerRecord record = ServerRecord::Fetch(id, "unsolicited_pongs:1", paceSeconds);
    ASSERT_EQ("0", record.Get("unsolicited_pongs"))
        << "a pong " << Since(lastSent).count() << " ms after the host's last message";
    const std::string text = "tick " + std::to_string(Since(connected).count());
    ASSERT_TRUE(bridge_.Send(U16(text))) << bridge_.Describe();
    lastSent = std::chrono::steady_clock::now();
    ASSERT_EQ(text, bridge_.Next());
  }
  const ServerRecord record = ServerRecord::Fetch(id, "unsolicited_pongs:1", 3 * paceSeconds + 30);
  const Milliseconds after = Since(lastSent);
  ASSERT_EQ("1", record.Get("unsolicited_pongs")) << "no keep-alive " << after.count() << " ms after the last message";
  EXPECT_GE(after, kKeepAliveInterval - 1s) << "the pong came early";
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"still open"));
  EXPECT_EQ("still open", bridge_.Next());
}

// ---- A quiet connection -------------------------------------------------------------------------

using QuietConnection = LoadedBridgeTest;

// Once the traffic has stopped, the threads the library started sleep: in some window of the
// step's length none of them gets any processor time. A receive that polls instead of sleeping
// (its wait ending at once, say) runs in every window.
TEST_F(QuietConnection, TheLibrarysThreadsSleep) {
  std::set<unsigned long> before;
  for (const auto& [thread, cpu] : wsb_test::ThreadCpuTimes()) before.insert(thread);
  const std::string id = UniqueId("quiet");
  bridge_.Connect("127.0.0.1", FaultPort(), "/ok?id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"one exchange, then quiet"));
  ASSERT_EQ("one exchange, then quiet", bridge_.Next());

  std::map<unsigned long, std::chrono::nanoseconds> previous;
  for (const auto& [thread, cpu] : wsb_test::ThreadCpuTimes()) {
    if (before.count(thread) == 0) previous[thread] = cpu;
  }
  ASSERT_FALSE(previous.empty()) << "the connection shows no thread of the library's";
  std::string ran;
  constexpr Milliseconds kWindow = 300ms;
  // The first look only opens a window; a look sooner than a window after the one before judges
  // nothing.
  std::optional<std::chrono::steady_clock::time_point> windowStart;
  const bool slept = wsb_test::WaitUntil(
      [&] {
        const auto looked = std::chrono::steady_clock::now();
        const auto now = wsb_test::ThreadCpuTimes();
        const bool judged = windowStart && looked - *windowStart >= kWindow;
        windowStart = looked;
        std::string running;
        for (auto& [thread, cpu] : previous) {
          const auto found = now.find(thread);
          if (found == now.end()) continue;  // gone: not running
          if (found->second != cpu) {
            running += " " + std::to_string(thread) + " (+" +
                       std::to_string((found->second - cpu).count() / 1000) + " us)";
          }
          cpu = found->second;
        }
        if (!judged) return false;
        ran = running;
        return running.empty();
      },
      20s, kWindow);
  EXPECT_TRUE(slept) << "a quiet connection kept the library's threads running; in the last window:" << ran
                     << wsb_test::DescribeThreads();
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
}

// ---- A send the network does not take -------------------------------------------------------------

using HeldSend = LoadedBridgeTest;

// While one host thread is held inside WsSendMessage (the server stopped reading), another
// thread's polls answer at once: each within a second, however often it asks, and the send is
// still held after them.
TEST_F(HeldSend, PollsAnswerAtOnce) {
  // Wine's WinHTTP ends the send only at the server's reset: keep the hold short there.
  const int hold = OnWinesWinHttp() ? 10 : 30;
  bridge_.Connect("127.0.0.1", FaultPort(), "/no-read?hold=" + std::to_string(hold) + "&id=" + UniqueId("held"));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  BlockedSender sender(bridge_);
  if (!sender.StartAndWaitUntilBlocked()) {
    sender.Join();
    FAIL() << "no send blocked after " << sender.Sent() << " messages; last result " << sender.LastResult();
  }
  const int sentBefore = sender.Sent();

  const struct {
    const char* name;
    std::function<int()> poll;
    int expected;
  } polls[] = {
      {"WsHasMessages", [&] { return bridge_.Api().WsHasMessages(); }, 0},
      {"WsGetStatus", [&] { return bridge_.Api().WsGetStatus(); }, WS_STATUS_CONNECTED},
      {"WsGetLastError", [&] {
         char text[64];
         return bridge_.Api().WsGetLastError(text, sizeof(text));
       }, static_cast<int>(std::string("Connected").size())},
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& p : polls) {
      SCOPED_TRACE(p.name);
      const auto start = std::chrono::steady_clock::now();
      int result = -1;
      {
        wsb_test::HangGuard guard(std::string(p.name) + " behind a held send", 30s);
        result = p.poll();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(p.expected, result);
      ASSERT_LT(took, 1s) << p.name << " waited "
                          << std::chrono::duration_cast<Milliseconds>(took).count() << " ms";
    }
  }
  EXPECT_TRUE(sender.InSend()) << "the send ended during the polls: they proved nothing";
  EXPECT_EQ(sentBefore, sender.Sent()) << "a send finished during the polls: they proved nothing";

  bridge_.Disconnect(60s);
  EXPECT_TRUE(wsb_test::WaitUntil([&] { return !sender.InSend(); }, Milliseconds((hold + 40) * 1000)));
  sender.Join();
  EXPECT_EQ(0, sender.LastResult()) << "the held send reported success";
}

}  // namespace
}  // namespace wsb_fault
