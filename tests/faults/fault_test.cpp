// A server that misbehaves (tests/faults/fault_server.py), seen through the library as a host
// loads it. For each fault: the status and text the host sees, no crash, no hang (WsDisconnect
// and the unload return, each under a HangGuard), messages that arrived before the fault still
// readable, and memory bounded by what was received.
//
// Sizes: CI runs the small forms; WSB_LONG_RUN=1 (scripts/reliability) runs the full ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_bridge.h"

namespace wsb_fault {
namespace {

int FaultPort() {
  const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
  if (port == 0) ADD_FAILURE() << "WSB_FAULT_PORT is not set: run through tests/faults/run_with_fault_server";
  return port;
}

std::string BigMessage(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The same text as fault_server.py's drip_message().
std::string DripMessage(std::size_t size) {
  const std::string unit = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string text;
  while (text.size() + unit.size() <= size) text += unit;
  return text + std::string(size - text.size(), 'x');
}

::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                       << ", first difference at " << at << ": "
                                       << Hex(actual.substr(at < 8 ? 0 : at - 8, 24));
}

class Faults : public LoadedBridgeTest {
 protected:
  // The base's teardown, timed.
  void TearDown() override {
    if (!bridge_.IsLoaded()) return;
    const auto start = std::chrono::steady_clock::now();
    bridge_.Disconnect();
    const auto disconnected = std::chrono::steady_clock::now();
    bridge_.Unload();
    const auto unloaded = std::chrono::steady_clock::now();
    using std::chrono::duration_cast;
    std::printf("teardown: WsDisconnect %lld ms, unload %lld ms\n",
                static_cast<long long>(duration_cast<Milliseconds>(disconnected - start).count()),
                static_cast<long long>(duration_cast<Milliseconds>(unloaded - disconnected).count()));
  }

  void Connect(const std::string& path) { bridge_.Connect("127.0.0.1", FaultPort(), path); }

  // Connects to a path that sends "before" and waits for "go"; reads "before" and lets the fault go.
  void ConnectAndTrigger(const std::string& path) {
    Connect(path);
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
    ASSERT_TRUE(bridge_.WaitForMessage()) << bridge_.Describe();
    ASSERT_TRUE(bridge_.Send(u"go")) << bridge_.Describe();
  }

  // The same, with the go given over the server's control port once the host has read the
  // server's first message: what follows arrives while no send of the host's is under way. (Under
  // Wine a frame WinHTTP answers by itself, a ping, must not arrive during a send: its pong would
  // race that send through the socket's unlocked frame buffer and both would spin for ever.)
  void ConnectAndTriggerByControl(const std::string& path, const std::string& id) {
    Connect(path);
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
    ASSERT_TRUE(bridge_.WaitForMessage()) << bridge_.Describe();
    ASSERT_TRUE(ServerRecord::Go(id)) << "the server did not take the go";
  }

  // The connection ends: status Disconnected with text, within the deadline.
  ::testing::AssertionResult Ends(const std::string& text, Milliseconds deadline = 30s) {
    if (wsb_test::WaitUntil([&] { return bridge_.Status() == WS_STATUS_DISCONNECTED; }, deadline) &&
        bridge_.LastError() == text) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected status 0 with '" << text << "', have " << bridge_.Describe();
  }

};

// ---- The connection breaks ------------------------------------------------------------------

struct BreakCase {
  const char* name;
  const char* path;
};

class Breaks : public Faults, public ::testing::WithParamInterface<BreakCase> {};

// The error a receive ends with when the connection breaks: 12030 from the Linux provider (and
// Windows' WinHTTP). Wine's WinHTTP says 12152 (invalid response) or, for a reset, sometimes the
// socket's own 10054.
bool IsBrokenConnectionText(const std::string& text) {
  if (!OnWinesWinHttp()) return text == "WebSocketReceive failed (Error 12030)";
  return text == "WebSocketReceive failed (Error 12152)" || text == "WebSocketReceive failed (Error 10054)" ||
         text == "WebSocketReceive failed (Error 12030)";
}

// A reset or FIN in the middle of a frame or a message: the connection ends (12030), the half
// message is never delivered, and the message that came before it is still there.
TEST_P(Breaks, EndTheConnectionAndKeepWhatCameBefore) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndTrigger(std::string(GetParam().path) + "?id=" + UniqueId(GetParam().name)));
  EXPECT_TRUE(wsb_test::WaitUntil([&] { return bridge_.Status() == WS_STATUS_DISCONNECTED; }, 30s))
      << bridge_.Describe();
  Figure(std::string("break-") + GetParam().name, "'" + bridge_.LastError() + "'");
  EXPECT_TRUE(IsBrokenConnectionText(bridge_.LastError())) << bridge_.LastError();
  EXPECT_EQ("before", bridge_.Next(4096, 0ms));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages()) << "part of the broken message was delivered";
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"after the break")));
}

INSTANTIATE_TEST_SUITE_P(, Breaks,
                         ::testing::Values(BreakCase{"ResetInTheMiddleOfAFrame", "/rst-mid-frame"},
                                           BreakCase{"FinInTheMiddleOfAFrame", "/fin-mid-frame"},
                                           BreakCase{"FinInTheMiddleOfAMessage", "/fin-mid-message"}),
                         [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.name); });

// ---- Slow, big and busy servers ---------------------------------------------------------------

TEST_F(Faults, OneBytePerMillisecondDripArrivesWhole) {
  // 256 KiB takes over four minutes at this rate: CI drips 2 KiB, the long run the whole.
  const std::size_t size = LongRun() ? 256 * 1024 : 2 * 1024;
  Connect("/drip?id=" + UniqueId("drip") + "&interval_ms=1&size=" + std::to_string(size));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  const Milliseconds deadline(60000 + static_cast<long long>(size) * 4);
  EXPECT_TRUE(SameBytes(DripMessage(size), bridge_.Next(size + 1, deadline)));
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"after the drip"));
  EXPECT_EQ("after the drip", bridge_.Next());
  Figure("drip-bytes", std::to_string(size));
}

TEST_F(Faults, LargeMessageArrivesWholeWithMemoryBoundedByItsSize) {
  const std::size_t size = LongRun() ? 100 * 1024 * 1024 : 8 * 1024 * 1024;
  // The host's buffer is in place (and its pages touched) before the measurement starts.
  std::vector<char> buffer(size + 1, 'q');
  PeakMemory peak;
  peak.Start();
  Connect("/big?id=" + UniqueId("big") + "&size=" + std::to_string(size) + "&frame=" + std::to_string(1024 * 1024));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  ASSERT_TRUE(wsb_test::WaitUntil([&] {
    peak.Sample();
    return bridge_.Api().WsHasMessages() == 1;
  }, 300s, 1ms)) << bridge_.Describe();
  const int n = bridge_.Api().WsReadMessage(buffer.data(), static_cast<int>(buffer.size()));
  const std::size_t growth = peak.Growth();
  ASSERT_EQ(static_cast<int>(size), n);
  EXPECT_TRUE(SameBytes(BigMessage(size), std::string(buffer.data(), size)));
  const double factor = static_cast<double>(growth) / static_cast<double>(size);
  Figure("large-message-bytes", std::to_string(size));
  Figure("large-message-peak-memory-factor", std::to_string(factor).substr(0, 4));
  std::printf("peak memory growth for a %zu-byte message: %zu bytes (%.2f x)\n", size, growth, factor);
  if (!BuiltWithSanitizer()) {  // a sanitizer's own bookkeeping (quarantine, shadow) is not ours
    EXPECT_LE(growth, 4 * size + 64 * 1024 * 1024) << "memory grew by far more than the message";
  }
  ASSERT_TRUE(bridge_.Send(u"after the big one"));
  EXPECT_EQ("after the big one", bridge_.Next());
}

// Pings every millisecond between the fragments of a large message: each one is answered with
// its own payload, the message arrives whole and the connection stays. Wine's WinHTTP fails a
// receive on a ping with a payload, so the pings are empty there.
TEST_F(Faults, PingsEveryMillisecondDuringALargeMessage) {
  const std::size_t size = LongRun() ? 16 * 1024 * 1024 : 1024 * 1024;
  const std::size_t fragment = LongRun() ? 4096 : 1024;
  const std::string id = UniqueId("ping-storm");
  Connect("/ping-storm?id=" + id + "&size=" + std::to_string(size) + "&fragment=" + std::to_string(fragment) +
          "&ping_ms=1&payload=" + (OnWinesWinHttp() ? "0" : "1"));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  EXPECT_TRUE(SameBytes(BigMessage(size), bridge_.Next(size + 1, 300s)));
  const long long pings = static_cast<long long>((size + fragment - 1) / fragment);
  const ServerRecord record = ServerRecord::Fetch(id, "pongs:" + std::to_string(pings), 30);
  EXPECT_EQ(pings, record.Number("pings"));
  EXPECT_EQ(pings, record.Number("pongs")) << record.Body();
  EXPECT_EQ(0, record.Number("bad_pongs")) << record.Body();
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
  Figure("pings-answered", std::to_string(record.Number("pongs")));
}

// Pings of 0, 1 and 125 bytes (the largest a control frame carries) in turn between the
// fragments of a message: each pong carries its ping's payload, the message arrives whole and
// the connection stays. Not for Wine's WinHTTP, which ends the connection at the first payload.
TEST_F(Faults, PingsOfZeroOneAnd125BytesBetweenFragmentsAreAnsweredWithTheirPayloads) {
  if (OnWinesWinHttp()) GTEST_SKIP() << "Wine's WinHTTP fails the receive at a ping with a payload";
  const std::size_t size = 256 * 1024;
  const std::size_t fragment = 2048;
  const std::string id = UniqueId("ping-sizes");
  Connect("/ping-storm?id=" + id + "&size=" + std::to_string(size) + "&fragment=" + std::to_string(fragment) +
          "&ping_ms=0&payload_sizes=0,1,125");
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  EXPECT_TRUE(SameBytes(BigMessage(size), bridge_.Next(size + 1, 60s)));
  const long long pings = static_cast<long long>((size + fragment - 1) / fragment);
  const ServerRecord record = ServerRecord::Fetch(id, "pongs:" + std::to_string(pings), 30);
  EXPECT_EQ(pings, record.Number("pings"));
  EXPECT_EQ(pings, record.Number("pongs")) << record.Body();
  EXPECT_EQ(0, record.Number("bad_pongs")) << record.Body();
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"after the pings")) << bridge_.Describe();
  EXPECT_EQ("after the pings", bridge_.Next());
}

// ---- A server that never answers the close ---------------------------------------------------

// A server that keeps the connection open and never answers the close frame. A stop waits 1 s
// for the answer, then closes the socket handle under the worker's receive: the Linux provider
// (and Windows' WinHTTP, with 12017) end the receive then. Wine's WinHTTP does not: its receive
// ends only when the server drops the connection, so there WsDisconnect returns then and an
// unload gives up on the worker after its bounded wait, leaving the library loaded. The server
// drops the connection after 15 s (5 s under Wine) in CI, 100 s in the long run.
int SilentCloseHold() { return LongRun() ? 100 : 15; }

constexpr long kStopBoundMs = 10000;

TEST_F(Faults, DisconnectReturnsWhenTheCloseAnswerNeverComes) {
  const std::string id = UniqueId("no-close-answer");
  Connect("/no-close-answer?hold=" + std::to_string(SilentCloseHold()) + "&id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"echo first"));
  EXPECT_EQ("echo first", bridge_.Next());
  const auto start = std::chrono::steady_clock::now();
  bridge_.Disconnect(Milliseconds((SilentCloseHold() + 60) * 1000));
  const auto took = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
  Figure("no-close-answer-disconnect-ms", std::to_string(took.count()));
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  EXPECT_LT(took.count(), kStopBoundMs) << "WsDisconnect waited " << took.count() << " ms for a close answer";
  // Under Wine (either binding): a close answer is waited for 1 s, then the cut is at once.
  if (RunningUnderWine()) {
    EXPECT_LT(took.count(), 2000) << "WsDisconnect waited " << took.count() << " ms for a close answer";
  }
  EXPECT_EQ("1000", ServerRecord::Fetch(id, "close").Get("close_code"));
  Figure("no-close-answer-text", bridge_.LastError());
  // Cut off after its wait: the receive's end, which the README names as no fault.
  EXPECT_EQ("WebSocketReceive failed (Error 12017)", bridge_.LastError());
}

// A server that answers the close frame of WsDisconnect, at once or late but within the 1 s the
// stop waits: a clean end, which the host tells from a broken one by the text.
struct CloseAnswerCase {
  const char* name;
  int answerAfterMs;
};

class DisconnectWithACloseAnswer : public Faults, public ::testing::WithParamInterface<CloseAnswerCase> {};

TEST_P(DisconnectWithACloseAnswer, EndsWithTheServersCloseText) {
  const CloseAnswerCase& c = GetParam();
  const std::string id = UniqueId(std::string("close-answer-") + c.name);
  Connect("/ok?close_answer_ms=" + std::to_string(c.answerAfterMs) + "&id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  ASSERT_TRUE(bridge_.Send(u"echo first"));
  EXPECT_EQ("echo first", bridge_.Next());
  const auto start = std::chrono::steady_clock::now();
  bridge_.Disconnect();
  const auto took = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
  Figure(std::string("close-answer-") + c.name + "-disconnect-ms", std::to_string(took.count()));
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  EXPECT_EQ("Server closed WebSocket connection", bridge_.LastError());
  EXPECT_EQ("1000", ServerRecord::Fetch(id, "close").Get("close_code"));
}

INSTANTIATE_TEST_SUITE_P(Answers, DisconnectWithACloseAnswer,
                         ::testing::Values(CloseAnswerCase{"AtOnce", 0}, CloseAnswerCase{"Late", 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unload with an open connection closes it with close code 1000 and returns at once; a server
// that never answers must not hold the host's FreeLibrary (under the loader lock) for long.
TEST_F(Faults, UnloadDoesNotWaitLongForACloseAnswerThatNeverComes) {
  // This case's FreeLibrary must be the last one. An earlier case's worker that Wine's WinHTTP
  // still holds in a close keeps the library loaded until its server lets go, and the load of
  // SetUp then only counted one more reference: wait for that instance to go, and load afresh.
  bridge_.Unload();
  ASSERT_TRUE(wsb_test::WaitUntil([&] { return !bridge_.StillMapped(); },
                                  std::chrono::seconds(SilentCloseHold() + 30)))
      << "the library of an earlier case stayed loaded";
  std::string error;
  ASSERT_TRUE(bridge_.Load(&error)) << error;
  const std::string id = UniqueId("no-close-answer-unload");
  Connect("/no-close-answer?hold=" + std::to_string(SilentCloseHold()) + "&id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  const auto start = std::chrono::steady_clock::now();
  bridge_.Unload(Milliseconds((SilentCloseHold() + 60) * 1000));
  const auto took = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
  Figure("no-close-answer-unload-ms", std::to_string(took.count()));
  EXPECT_LT(took.count(), kStopBoundMs) << "FreeLibrary/dlclose waited " << took.count() << " ms for a close answer";
  // The cut ended the worker's receive: nothing keeps the library loaded.
  EXPECT_FALSE(bridge_.StillMapped()) << "the unload gave up on the worker and left the library loaded";
  EXPECT_EQ("1000", ServerRecord::Fetch(id, "close").Get("close_code"));
}

// ---- Broken answers to the upgrade ------------------------------------------------------------

struct AnswerCase {
  const char* name;
  const char* path;
  const char* text;     // the stage that fails, with the library's own provider
  const char* wineText; // the same under Wine's WinHTTP; null: the answer is a correct upgrade there
};

class BadAnswers : public Faults, public ::testing::WithParamInterface<AnswerCase> {};

// A head too large or malformed for the Linux provider's reader may be one Wine's WinHTTP reads:
// then what decides is whether the answer is a correct upgrade, which the DLL checks itself
// (101 and the Sec-WebSocket-Accept of its key). A correct upgrade with a large head connects.
TEST_P(BadAnswers, FailTheConnectionWithTheStageText) {
  const AnswerCase& c = GetParam();
  Connect(std::string(c.path) + (std::string(c.path).find('?') == std::string::npos ? "?" : "&") + "id=" +
          UniqueId(c.name));
  const int outcome = bridge_.Outcome(60s);
  Figure(std::string("answer-") + c.name, "status " + std::to_string(outcome) + ", '" + bridge_.LastError() + "'");
  const char* text = OnWinesWinHttp() ? c.wineText : c.text;
  if (text == nullptr) {
    EXPECT_EQ(WS_STATUS_CONNECTED, outcome) << bridge_.Describe();
    EXPECT_EQ("Connected", bridge_.LastError());
    return;
  }
  EXPECT_EQ(WS_STATUS_FAILED, outcome) << bridge_.Describe();
  EXPECT_EQ(text, bridge_.LastError());
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"nobody there")));
}

constexpr const char* kUpgradeFailed = "WinHttpWebSocketCompleteUpgrade failed";

INSTANTIATE_TEST_SUITE_P(
    , BadAnswers,
    ::testing::Values(
        AnswerCase{"Garbage", "/garbage", "WinHttpReceiveResponse failed", "WinHttpReceiveResponse failed"},
        // A 101 without Sec-WebSocket-Accept.
        AnswerCase{"HeaderLineWithoutColon", "/garbage-101", "WinHttpReceiveResponse failed", kUpgradeFailed},
        AnswerCase{"HeaderBlockOf20KiB", "/huge-head?size=20000", "WinHttpReceiveResponse failed", nullptr},
        AnswerCase{"HeaderBlockOf1MiB", "/huge-head?size=1048576", "WinHttpReceiveResponse failed", nullptr},
        AnswerCase{"WrongAccept", "/wrong-accept", kUpgradeFailed, kUpgradeFailed}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- A server that accepts TCP and never answers ----------------------------------------------

// WsDisconnect during a handshake that hangs returns at once, and the handshake's outcome never
// reaches the host. The stop cuts the handshake short where the platform can (WinHTTP, which
// documents that closing an asynchronous request ends it); the library's own clients cannot, and
// leave the worker behind until the server drops the connection a few seconds later, and so
// does Wine's WinHTTP, whose pending answer does not end when its request closes (measured).
TEST_F(Faults, DisconnectDuringASilentHandshakeReturnsAtOnce) {
  const std::string id = UniqueId("silent-drop");
  Connect("/silent?hold=3&id=" + id);
  ASSERT_NE("<target missing>", ServerRecord::Fetch(id, "target").Get("target"));
  EXPECT_EQ(WS_STATUS_CONNECTING, bridge_.Status()) << bridge_.Describe();
  const std::string textBefore = bridge_.LastError();
  bridge_.Disconnect(5s);
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  Figure("silent-dropped-text", "'" + bridge_.LastError() + "'");
  EXPECT_EQ(textBefore, bridge_.LastError());
}

// The full wait (long run only): the Linux provider gives up after its 30 s receive time-out
// (12002, shown as the stage's text); Wine's WinHTTP waits longer, so there the server's drop
// after 100 s ends it. (tests/faults/silent_handshake_test.cpp checks the time-out in CI, with
// the provider's time-outs shortened.)
TEST_F(Faults, SilentServerFailsTheHandshakeAtTheReceiveTimeout) {
  if (!LongRun()) GTEST_SKIP() << "long run only (WSB_LONG_RUN=1): takes 30 s or more";
  const std::string id = UniqueId("silent");
  const auto start = std::chrono::steady_clock::now();
  Connect("/silent?hold=100&id=" + id);
  ASSERT_NE("<target missing>", ServerRecord::Fetch(id, "target").Get("target"));
  EXPECT_EQ(WS_STATUS_FAILED, bridge_.Outcome(150s)) << bridge_.Describe();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  Figure("silent-handshake-seconds", std::to_string(seconds.count()));
  EXPECT_EQ("WinHttpReceiveResponse failed", bridge_.LastError());
}

// ---- Protocol violations ----------------------------------------------------------------------

// What Wine's WinHTTP, which reads the frames for the DLL, makes of a violation (measured with
// Wine 8.0; see docs/reliability.md): it fails the receive, takes a bad close frame for a close,
// or lets the frame through.
enum class UnderWine { FailsTheReceive, TakesItForAClose, LetsItThrough };

struct ViolationCase {
  const char* kind;
  int closeCode;  // what the client must answer with
  UnderWine wine;
};

class Violations : public Faults, public ::testing::WithParamInterface<ViolationCase> {};

// The server breaks RFC 6455: the client closes with 1002 (or 1007 for bad UTF-8), the host sees
// 12152, nothing of the bad frame is delivered, and "before" is still there.
//
// Under Wine the frames are WinHTTP's to read, and what the library owes is judged: a connection
// WinHTTP ends shows status 0 with the receive's error or the server's close, and delivers nothing
// of the bad frame; one it lets through stays usable (a disconnect closes it with 1000); "before"
// is kept either way.
TEST_P(Violations, EndTheConnectionWith12152AndTheRightCloseCode) {
  const ViolationCase& c = GetParam();
  const std::string id = UniqueId(std::string("violation-") + c.kind);
  ASSERT_NO_FATAL_FAILURE(ConnectAndTriggerByControl("/violation?kind=" + std::string(c.kind) + "&id=" + id, id));
  if (OnWinesWinHttp()) {
    switch (c.wine) {
      case UnderWine::FailsTheReceive:
        EXPECT_TRUE(wsb_test::WaitUntil([&] { return bridge_.Status() == WS_STATUS_DISCONNECTED; }, 30s))
            << bridge_.Describe();
        EXPECT_EQ(0u, bridge_.LastError().rfind("WebSocketReceive failed (Error ", 0)) << bridge_.Describe();
        break;
      case UnderWine::TakesItForAClose:
        EXPECT_TRUE(Ends("Server closed WebSocket connection"));
        break;
      case UnderWine::LetsItThrough:
        // A data frame let through arrives as a message after "before"; a fragmented ping shows
        // nothing, so there only the state is judged.
        EXPECT_EQ("before", bridge_.Next(4096, 0ms));
        if (std::string(c.kind) != "fragmented-ping") {
          EXPECT_TRUE(bridge_.WaitForMessage()) << "the frame let through never arrived: " << bridge_.Describe();
        } else {
          // WinHTTP answers the ping with a pong from the worker's receive. Wine's WinHTTP writes
          // every frame through one buffer of the socket without a lock, so a close frame written
          // while that pong is going out is garbled (and both writes spin for ever; the stop
          // returns anyway, docs/reliability.md finding 9). The close code is judged once the pong
          // is out; a stop during pongs is Stops.DisconnectDuringAPingStormReturns' subject.
          // (The server counts the answer to a ping it does not track as a bad pong.)
          EXPECT_EQ("1", ServerRecord::Fetch(id, "pongs:1", 10).Get("bad_pongs")) << bridge_.Describe();
        }
        EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
        bridge_.Disconnect();
        EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
        EXPECT_EQ("1000", ServerRecord::Fetch(id, "close", 10).Get("close_code"));
        break;
    }
    if (c.wine != UnderWine::LetsItThrough) {
      EXPECT_EQ("before", bridge_.Next(4096, 0ms));
    }
    std::string delivered;
    for (int i = 0; i < 10 && bridge_.Api().WsHasMessages() == 1; ++i) delivered += " " + Hex(bridge_.Next(4096, 0ms));
    Figure(std::string("wine-violation-") + c.kind, "status " + std::to_string(bridge_.Status()) + ", '" +
                                                        bridge_.LastError() + "', delivered:" +
                                                        (delivered.empty() ? " nothing" : delivered));
    if (c.wine != UnderWine::LetsItThrough) {
      EXPECT_EQ("", delivered) << "part of the bad frame was delivered";
    }
    return;
  }
  const bool ended = Ends("WebSocketReceive failed (Error 12152)");
  const ServerRecord record = ServerRecord::Fetch(id, "close", 10);
  Figure(std::string("violation-") + c.kind, "status " + std::to_string(bridge_.Status()) + ", '" +
                                                 bridge_.LastError() + "', close " + record.Get("close_code"));
  EXPECT_TRUE(ended);
  EXPECT_EQ(std::to_string(c.closeCode), record.Get("close_code"));
  EXPECT_EQ("before", bridge_.Next(4096, 0ms));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages()) << "part of the bad frame was delivered";
}

constexpr UnderWine kFails = UnderWine::FailsTheReceive;
constexpr UnderWine kClose = UnderWine::TakesItForAClose;
constexpr UnderWine kThrough = UnderWine::LetsItThrough;

INSTANTIATE_TEST_SUITE_P(
    , Violations,
    ::testing::Values(ViolationCase{"rsv1", 1002, kFails}, ViolationCase{"rsv2", 1002, kFails},
                      ViolationCase{"rsv3", 1002, kFails}, ViolationCase{"opcode-3", 1002, kFails},
                      ViolationCase{"opcode-b", 1002, kFails}, ViolationCase{"masked", 1002, kFails},
                      ViolationCase{"control-126", 1002, kFails}, ViolationCase{"fragmented-ping", 1002, kThrough},
                      ViolationCase{"continuation-first", 1002, kFails},
                      ViolationCase{"data-inside-message", 1002, kThrough},
                      ViolationCase{"length-top-bit", 1002, kFails}, ViolationCase{"invalid-utf8", 1007, kThrough},
                      ViolationCase{"invalid-utf8-split", 1007, kThrough},
                      ViolationCase{"truncated-utf8", 1007, kThrough}, ViolationCase{"overlong-utf8", 1007, kThrough},
                      ViolationCase{"surrogate-utf8", 1007, kThrough}, ViolationCase{"close-1-byte", 1002, kFails},
                      ViolationCase{"close-code-1005", 1002, kClose}, ViolationCase{"close-code-999", 1002, kClose},
                      ViolationCase{"close-reason-utf8", 1007, kClose}),
    [](const ::testing::TestParamInfo<ViolationCase>& info) {
      std::string name;
      for (const char* p = info.param.kind; *p; ++p) name += (*p == '-') ? '_' : *p;
      return name;
    });

}  // namespace
}  // namespace wsb_fault
