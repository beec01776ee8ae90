// Stops against peers and networks that never let go (tests/faults/fault_server.py): a server that
// stops reading while a send is blocked, a network gone silent, a handshake that is never
// answered. WsDisconnect and the stop inside WsConnect return within the library's bound; a send
// the stop cut returns 0; the next connection works at once; a worker the stop left behind writes
// nothing into the new connection's state when its call finally returns. And sends from many
// threads during a stop reach the server as whole, valid frames.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_bridge.h"

namespace wsb_fault {
namespace {

// What the library promises for a stop, plus slack for a slow, loaded machine.
constexpr Milliseconds kStopPromise = 2000ms;
constexpr Milliseconds kStopSlack = 1000ms;

int FaultPort() {
  const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
  if (port == 0) ADD_FAILURE() << "WSB_FAULT_PORT is not set: run through tests/faults/run_with_fault_server";
  return port;
}

// How long the silent peers stay before they reset the connection: far longer than a cut send
// may take to return, so a send or receive that the stop left behind is seen. Wine's WinHTTP does
// not end a blocked send when its handle closes (measured): there the reset ends it, sooner.
int SilentHold() { return OnWinesWinHttp() ? 6 : 30; }
// How long a send cut by a stop may take to return.
Milliseconds CutSendReturns() {
  return OnWinesWinHttp() ? Milliseconds((SilentHold() + 40) * 1000) : Milliseconds(5000);
}

Milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
}

class Stops : public LoadedBridgeTest {
 protected:
  void Connect(const std::string& path) { bridge_.Connect("127.0.0.1", FaultPort(), path); }

  // Times one call of stop (WsDisconnect or WsConnect), records the figure, checks the bound.
  template <typename Call>
  void ReturnsWithinTheBound(const std::string& figure, Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const Milliseconds took = Since(start);
    Figure(figure, std::to_string(took.count()));
    EXPECT_LT(took.count(), (kStopPromise + kStopSlack).count()) << figure << " took " << took.count() << " ms";
  }

  // A new connection echoes at once, whatever a worker left behind is still doing.
  void NextConnectionEchoes(const std::u16string& text) {
    Connect("/ok?id=" + UniqueId("after-stop"));
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome(10s)) << bridge_.Describe();
    ASSERT_TRUE(bridge_.Send(text)) << bridge_.Describe();
    EXPECT_EQ(std::string(text.begin(), text.end()), bridge_.Next(4096, 10s));
  }

};

// One host thread sends 64 KiB messages to a server that never reads; WsDisconnect comes from
// another thread while a send is blocked in the network.
TEST_F(Stops, DisconnectWhileASendIsBlockedReturnsAndTheSendFails) {
  Connect("/no-read?hold=" + std::to_string(SilentHold()) + "&id=" + UniqueId("no-read"));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();

  BlockedSender sender(bridge_);
  if (!sender.StartAndWaitUntilBlocked()) {
    sender.Join();
    FAIL() << "no send blocked after " << sender.Sent() << " messages; last result " << sender.LastResult();
  }
  Figure("blocked-send-after-messages", std::to_string(sender.Sent()));

  ReturnsWithinTheBound("stop-blocked-send-ms", [&] { bridge_.Disconnect(60s); });
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());

  // The cut ends the send (the own clients' close wakes it; Windows documents that closing the
  // handle ends an asynchronous operation), long before the server's reset could.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wsb_test::WaitUntil([&] { return !sender.InSend(); }, CutSendReturns()))
      << "the stop left the send blocked";
  sender.Join();
  Figure("blocked-send-returned-after-stop-ms", std::to_string(Since(start).count()));
  EXPECT_EQ(0, sender.LastResult()) << "the blocked send reported success";
  NextConnectionEchoes(u"echo after a blocked send");
}

// A network gone silent: no answer to anything, no close, no reset.
TEST_F(Stops, DisconnectAgainstASilentNetworkReturns) {
  Connect("/blackhole?hold=" + std::to_string(SilentHold()) + "&id=" + UniqueId("blackhole"));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"into the void"));
  ReturnsWithinTheBound("stop-silent-network-ms", [&] { bridge_.Disconnect(60s); });
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"after the stop")));
  NextConnectionEchoes(u"echo after a silent network");
}

// A server that pings without a pause while the host disconnects. Wine's WinHTTP answers each
// ping with a pong written from the worker's receive, through the same unlocked frame buffer of
// the socket as the close frame: a close frame written during a pong is garbled, and both writes
// then spin for ever (docs/reliability.md, finding 9). Whatever becomes of the close frame, the
// stop returns within its bound and the next connection echoes. The server ends each connection
// with a reset, which ends a write left spinning.
TEST_F(Stops, DisconnectDuringAPingStormReturns) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = UniqueId("ping-storm-stop");
    Connect("/ping-storm?size=8388608&fragment=256&ping_ms=0&payload=0&reset=1&id=" + id);
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
    ASSERT_NE("0", ServerRecord::Fetch(id, "pongs:20", 10).Get("pongs")) << "no ping was answered";
    ReturnsWithinTheBound("stop-ping-storm-ms", [&] { bridge_.Disconnect(60s); });
    EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  }
  NextConnectionEchoes(u"echo after a ping storm");
}

// Unload with a connection over a silent network: FreeLibrary/dlclose returns within the bound.
TEST_F(Stops, UnloadAgainstASilentNetworkReturns) {
  Connect("/blackhole?hold=" + std::to_string(SilentHold()) + "&id=" + UniqueId("blackhole-unload"));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  ReturnsWithinTheBound("unload-silent-network-ms", [&] { bridge_.Unload(60s); });
  // The cut ended the worker's receive: nothing keeps the library loaded.
  EXPECT_FALSE(bridge_.StillMapped()) << "the unload left the worker behind and the library loaded";
}

// A server that accepts TCP and never answers the upgrade; the stop comes from WsDisconnect or
// from a second WsConnect. Seconds later the server answers after all and the first worker's
// handshake succeeds: that outcome never reaches the host (no status, no text, no handles taking
// the place of the new connection's).
struct HandshakeStopCase {
  const char* name;
  bool reconnect;  // stop by a second WsConnect (to an echo server) instead of WsDisconnect
};

class SilentHandshakeStops : public Stops, public ::testing::WithParamInterface<HandshakeStopCase> {};

TEST_P(SilentHandshakeStops, ReturnAtOnceAndTheHandshakeOutcomeIsDropped) {
  const std::string id = UniqueId("silent-stop");
  Connect("/silent?hold=3&then=upgrade&id=" + id);
  ASSERT_NE("<target missing>", ServerRecord::Fetch(id, "target").Get("target"));
  ASSERT_EQ(WS_STATUS_CONNECTING, bridge_.Status()) << bridge_.Describe();

  std::string expectedText;
  int expectedStatus = WS_STATUS_DISCONNECTED;
  if (GetParam().reconnect) {
    ReturnsWithinTheBound("stop-silent-handshake-by-connect-ms",
                          [&] { Connect("/ok?id=" + UniqueId("after-silent")); });
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome(10s)) << bridge_.Describe();
    ASSERT_TRUE(bridge_.Send(u"first"));
    EXPECT_EQ("first", bridge_.Next(4096, 10s));
    expectedText = "Connected";
    expectedStatus = WS_STATUS_CONNECTED;
  } else {
    expectedText = bridge_.LastError();
    ReturnsWithinTheBound("stop-silent-handshake-ms", [&] { bridge_.Disconnect(60s); });
    EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  }

  // The late upgrade succeeds; the left-behind worker closes that connection and ends.
  EXPECT_EQ("1006", ServerRecord::Fetch(id, "close", 60).Get("close_code"));
  EXPECT_EQ(expectedStatus, bridge_.Status()) << bridge_.Describe();
  EXPECT_EQ(expectedText, bridge_.LastError());
  if (GetParam().reconnect) {
    ASSERT_TRUE(bridge_.Send(u"second")) << bridge_.Describe();
    EXPECT_EQ("second", bridge_.Next(4096, 10s));
  } else {
    NextConnectionEchoes(u"echo after a silent handshake");
  }
}

INSTANTIATE_TEST_SUITE_P(, SilentHandshakeStops,
                         ::testing::Values(HandshakeStopCase{"ByDisconnect", false},
                                           HandshakeStopCase{"BySecondConnect", true}),
                         [](const ::testing::TestParamInfo<HandshakeStopCase>& info) {
                           return std::string(info.param.name);
                         });

// The text "N:" followed by N times 'x', which the sink checks.
std::u16string CheckedMessage(std::size_t size) {
  const std::string head = std::to_string(size) + ":";
  std::u16string text(head.begin(), head.end());
  text.append(size, u'x');
  return text;
}

// Several host threads send messages of many sizes while another thread stops the connection:
// every frame the server gets is a whole, valid client frame, every message is intact, and the
// close frame never arrives inside a message.
// The server reads slowly, so that the stop comes while sends are under way.
TEST_F(Stops, SendsFromManyThreadsDuringAStopArriveAsWholeFrames) {
  const std::string id = UniqueId("sink");
  Connect("/sink?slow=1&id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();

  constexpr int kThreads = 6;
  const std::size_t sizes[] = {1, 125, 126, 65535, 65536, 200000, 700000};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        if (bridge_.Api().WsSendMessage(W(CheckedMessage(sizes[(t + i) % 7]))) == 0) return;
        ++sent;
      }
    });
  }
  ASSERT_TRUE(wsb_test::WaitUntil([&] { return sent.load() >= 30; }, 60s)) << sent.load();
  ReturnsWithinTheBound("stop-during-sends-ms", [&] { bridge_.Disconnect(60s); });
  for (std::thread& sender : senders) sender.join();

  const ServerRecord record = ServerRecord::Fetch(id, "close");
  Figure("sends-before-stop", std::to_string(sent.load()) + " sent, close code " + record.Get("close_code"));
  const std::string closeCode = record.Get("close_code");
  EXPECT_TRUE(closeCode == "1000" || closeCode == "1006") << closeCode;
  // Wine's asynchronous WinHTTP, when the cut closes the handle part-way through a send, goes on
  // writing the later chunks of that frame after the part it cancelled (measured: a bad frame head
  // in about half the runs that end in 1006, never after a close frame): the connection is gone
  // either way, but what the server read of its last frames is not judged there.
  if (OnWinesWinHttp() && closeCode == "1006") return;
  EXPECT_EQ(0, record.Number("violations")) << record.Get("first_violation");
  EXPECT_EQ(0, record.Number("bad_messages"));
  EXPECT_GE(record.Number("messages"), 30);
  EXPECT_LE(record.Number("messages"), sent.load());
}

}  // namespace
}  // namespace wsb_fault
