// The connection worker: handshake stages, the stage texts, the receive loop and its endings.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/connection_control.h"
#include "bridge/connection_worker.h"
#include "bridge_test_support.h"
#include "platform/websocket_receive.h"

namespace {

using WorkerTest = BridgeTest;

// One row of the handshake table. An empty operation injects no failure, so the server's
// statusCode alone decides the outcome; closed lists the handles in the order they must be closed.
struct StageCase {
  const char* name;
  const char* operation;
  DWORD error;
  DWORD statusCode;
  const char* text;
  std::vector<std::string> closed;
};

class HandshakeStage : public BridgeTest, public ::testing::WithParamInterface<StageCase> {};

// The double is set up before WsConnect because the handshake runs on the worker's thread and may
// reach the failing stage at once.
TEST_P(HandshakeStage, FailsWithItsTextAndClosesItsHandlesInOrder) {
  const StageCase& c = GetParam();
  if (c.operation[0] != '\0') fake::FailOperation(c.operation, c.error);
  fake::SetStatusCode(c.statusCode);

  // Accepting the attempt is not the same as connecting: the result is 1 even for the row where
  // WinHttpOpen fails, and the failure shows up later in the status and its text.
  EXPECT_EQ(WsConnect(u"example.test", 443, u"/feed", 1), 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_FAILED));
  EXPECT_EQ(LastErrorText(), c.text);
  // There is no wait between seeing Failed and this check, so the worker has to close its handles
  // before it publishes that status.
  EXPECT_EQ(fake::ClosedHandles(), c.closed);
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  EXPECT_EQ(WsHasMessages(), 0);
}

// The reverse of the order they are opened in: session, connection, request.
const std::vector<std::string> kAllThree{"request", "connection", "session"};

// SendRequest is the row whose text carries the host and the error number. A status of 200 or 403,
// or one that cannot be read, gives the same text as a failed upgrade call. A failure at
// WinHttpOpen leaves nothing to close, and later stages add one handle at a time up to kAllThree.
INSTANTIATE_TEST_SUITE_P(
    Stages, HandshakeStage,
    ::testing::Values(
        StageCase{"Open", "WinHttpOpen", 0, 101, "WinHttpOpen failed", {}},
        StageCase{"Connect", "WinHttpConnect", 0, 101, "WinHttpConnect failed", {"session"}},
        StageCase{"OpenRequest", "WinHttpOpenRequest", 0, 101, "WinHttpOpenRequest failed",
                  {"connection", "session"}},
        StageCase{"SetOption", "WinHttpSetOption", 0, 101,
                  "WinHttpSetOption WebSocket upgrade failed", kAllThree},
        StageCase{"SendRequest", "WinHttpSendRequest", 12029, 101,
                  "WinHttpSendRequest to 'example.test' failed (Error 12029)", kAllThree},
        StageCase{"ReceiveResponse", "WinHttpReceiveResponse", 0, 101,
                  "WinHttpReceiveResponse failed", kAllThree},
        StageCase{"CompleteUpgrade", "WinHttpWebSocketCompleteUpgrade", 0, 101,
                  "WinHttpWebSocketCompleteUpgrade failed", kAllThree},
        StageCase{"AnswerOk", "", 0, 200, "WinHttpWebSocketCompleteUpgrade failed", kAllThree},
        StageCase{"AnswerForbidden", "", 0, 403, "WinHttpWebSocketCompleteUpgrade failed",
                  kAllThree},
        StageCase{"StatusUnreadable", "WinHttpQueryHeaders", 0, 101,
                  "WinHttpWebSocketCompleteUpgrade failed", kAllThree}),
    [](const auto& info) { return std::string(info.param.name); });

// The request handle is closed once the upgrade has given a socket, which leaves socket,
// connection and session open.
TEST_F(WorkerTest, SuccessfulHandshakeClosesTheRequestAndPublishesTheRest) {
  ConnectAndWait();
  EXPECT_EQ(LastErrorText(), "Connected");
  EXPECT_EQ(fake::ClosedHandles(), std::vector<std::string>{"request"});
  EXPECT_EQ(fake::OpenHandleCount(), 3);

  WsDisconnect();
  // Checked straight after WsDisconnect, so the stop must not return before the handles are
  // closed.
  EXPECT_EQ(fake::ClosedHandles(),
            (std::vector<std::string>{"request", "socket", "connection", "session"}));
  const auto calls = fake::Calls();
  const auto close = std::find(calls.begin(), calls.end(), "WinHttpWebSocketClose(1000)");
  ASSERT_NE(close, calls.end());
  // The close frame has to go out while the socket handle is still open, and no other recorded
  // call may come between the two.
  EXPECT_EQ(*(close + 1), "WinHttpCloseHandle(socket)");
}

// The worker turns the receive spin on for its socket before it receives, unless the
// process may use only one processor (where it would only keep the host's thread from running).
TEST_F(WorkerTest, TurnsTheReceiveSpinOnUnlessThereIsOneProcessor) {
  ConnectAndWait();
  // The spin is set before the first receive, so once a receive is pending the call is either in
  // the list or not coming; without this wait a count of 0 would prove nothing.
  ASSERT_TRUE(fake::WaitUntilReceivePending());
  cpu_set_t usable;
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has.
  ASSERT_EQ(sched_getaffinity(0, sizeof(usable), &usable), 0);
  const auto calls = fake::Calls();
  const std::string spin =
      "WinHttpWebSocketSetReceiveSpin(socket, " + std::to_string(kReceiveSpinMicroseconds) + ")";
  // Counts by prefix, whatever the arguments, so that a second call with another handle or
  // duration would show as a total above the one exact match.
  const auto count = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.rfind("WinHttpWebSocketSetReceiveSpin", 0) == 0;
  });
  if (CPU_COUNT(&usable) >= 2) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), spin), 1);
    EXPECT_EQ(count, 1);
  } else {
    EXPECT_EQ(count, 0);
  }
}

struct HostTextCase {
  const char* name;
  std::u16string host;
  DWORD error;
  std::string expected;
};

// Needs no bridge fixture: SendRequestFailureText is called directly, without a connection.
class SendRequestText : public ::testing::TestWithParam<HostTextCase> {};

TEST_P(SendRequestText, NamesTheHostAndTheErrorNumber) {
  const HostTextCase& c = GetParam();
  EXPECT_EQ(SendRequestFailureText(c.host, c.error), c.expected);
}

// The host is cut at 127 bytes of UTF-8, not at 127 UTF-16 units. In CutNeverSplitsACharacter 126
// letters are followed by a two-byte character that would end at byte 128, so it is left out
// whole; the z after it would fit in byte 127 but must not move up. The largest error number must
// print as unsigned.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SendRequestText,
    ::testing::Values(
        HostTextCase{"LargestErrorNumber", u"127.0.0.1", 4294967295u,
                     "WinHttpSendRequest to '127.0.0.1' failed (Error 4294967295)"},
        HostTextCase{"LongHostCutAt127Bytes", std::u16string(300, u'h'), 12007,
                     "WinHttpSendRequest to '" + std::string(127, 'h') +
                         "' failed (Error 12007)"},
        HostTextCase{"NonAsciiHost", u"b\u00FCcher.example", 12007,
                     "WinHttpSendRequest to 'b\xC3\xBC" "cher.example' failed (Error 12007)"},
        HostTextCase{"CutNeverSplitsACharacter", std::u16string(126, u'a') + u"\u00E9z", 1,
                     "WinHttpSendRequest to '" + std::string(126, 'a') + "' failed (Error 1)"},
        HostTextCase{"EmptyHost", u"", 12007, "WinHttpSendRequest to '' failed (Error 12007)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cuts one 300 KiB text into receives of kReceiveBufferSize; the repeating run of 23 letters helps
// misplaced bytes show up in the comparison.
TEST_F(WorkerTest, FragmentsAreJoinedIntoOneMessage) {
  constexpr std::size_t kLength = 300 * 1024;
  std::string message(kLength, '\0');
  for (std::size_t i = 0; i < kLength; ++i) message[i] = static_cast<char>('A' + i % 23);
  for (std::size_t offset = 0; offset < kLength; offset += kReceiveBufferSize) {
    // The comparison includes equality, so a piece that ends exactly at the message's end is
    // already the final one and no empty piece has to follow.
    const bool last = offset + kReceiveBufferSize >= kLength;
    fake::QueueReceive({0, message.substr(offset, kReceiveBufferSize),
                        last ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                             : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE});
  }
  // A second message shows that joining starts afresh and carries nothing over from the long one.
  fake::QueueText("after");
  ConnectAndWait();
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  EXPECT_EQ(ReadMessage(), message);
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  EXPECT_EQ(ReadMessage(), "after");
}

// An empty text is a message of its own: WsHasMessages must report it and the read must give an
// empty string, not skip to the next.
TEST_F(WorkerTest, MessagesBackToBackAndEmptyOnesArriveInOrder) {
  fake::QueueText("one");
  fake::QueueText("");
  fake::QueueText("two");
  ConnectAndWait();
  for (const char* expected : {"one", "", "two"}) {
    ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
    EXPECT_EQ(ReadMessage(), expected);
  }
  EXPECT_EQ(WsHasMessages(), 0);
}

// Whole texts that the platform has already buffered come with the message before them, in one
// publish: every message in order, between fragments, binary ones and a block's end, then the
// server's close after the last of them.
TEST_F(WorkerTest, BufferedTextsJoinTheMessageBeforeThemInOrder) {
  fake::SetBuffersTexts(true);
  std::vector<std::string> expected;
  // Queues a text and records it as expected in one step, so the two lists stay aligned; the
  // binary message below is queued directly because it must not be read back.
  const auto text = [&expected](const std::string& bytes) {
    fake::QueueText(bytes);
    expected.push_back(bytes);
  };
  for (int i = 0; i < 40; ++i) text("small " + std::to_string(i));
  text("");
  fake::QueueReceive({0, "\x01", WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE});
  text(std::string(1000, 'k'));
  // The fragment and the text queued after it count as one expected message.
  fake::QueueReceive({0, "frag", WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE});
  fake::QueueText("mented");
  expected.push_back("fragmented");
  // Enough bytes to run past the end of the inbox's first block, in messages of every size.
  for (int i = 0; i < 600; ++i) text(std::string(static_cast<std::size_t>(i * 7 % 1500), static_cast<char>('a' + i % 26)));
  fake::QueueReceive({0, "", WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE});
  // Does not wait for Connected: the queued close can end the connection before a poll sees that
  // status.
  WsConnect(u"example.test", 443, u"/feed", 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; })) << "message " << i;
    ASSERT_EQ(ReadMessage(), expected[i]) << "message " << i;
  }
  // The reads above may run after the connection has ended, so messages already in the inbox must
  // outlive it.
  ASSERT_TRUE(Eventually([] { return WsGetStatus() == WS_STATUS_DISCONNECTED; }));
  EXPECT_EQ(WsHasMessages(), 0);
  // Of the 643 expected messages more than 500 must have been taken from the platform's buffer;
  // without this check the test would also pass with one receive per message.
  EXPECT_GT(fake::BufferedTextsTaken(), 500);
  EXPECT_TRUE(fake::Faults().empty());
}

// The text queued last is the first to be read, so both the binary fragment and the message that
// completes it were dropped.
TEST_F(WorkerTest, BinaryPayloadsNeverReachTheInbox) {
  fake::QueueReceive({0, "\x01\x02", WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE});
  fake::QueueReceive({0, "\x03", WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE});
  fake::QueueText("text");
  ConnectAndWait();
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  EXPECT_EQ(ReadMessage(), "text");
  EXPECT_EQ(WsHasMessages(), 0);
}

// One way for the receive loop to end. The step holds an error (0 for success), the bytes and the
// buffer type.
struct EndingCase {
  const char* name;
  fake::ReceiveStep step;
  const char* text;
};

using ReceiveEnding = FormCaseTest<EndingCase>;

TEST_P(ReceiveEnding, EndsDisconnectedWithItsTextAndClosesEverything) {
  const EndingCase& c = TheCase();
  fake::QueueText("before");
  fake::QueueReceive(c.step);
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(Eventually([] { return WsGetStatus() == WS_STATUS_DISCONNECTED && WsHasMessages(); }));
  ASSERT_TRUE(Eventually([] { return fake::OpenHandleCount() == 0; }));
  EXPECT_EQ(LastErrorText(), c.text);
  EXPECT_EQ(ReadMessage(), "before");
  EXPECT_EQ(WsSendMessage(u"late"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ReceiveEnding,
    ::testing::Combine(
        ::testing::Values(
            EndingCase{"ServerClose", {0, "", WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE},
                       "Server closed WebSocket connection"},
            EndingCase{"ReceiveError", {12030, "", WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
                       "WebSocketReceive failed (Error 12030)"},
            EndingCase{"LargestErrorNumber",
                       {4294967295u, "", WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
                       "WebSocketReceive failed (Error 4294967295)"}),
        kEveryForm),
    FormCaseName<EndingCase>);

TEST_F(WorkerTest, APartlyReceivedMessageIsDroppedWhenTheConnectionEnds) {
  fake::QueueReceive({0, "half", WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE});
  fake::QueueReceive({0, "", WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE});
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_DISCONNECTED));
  // Waits for the worker to close its handles first, so that the empty inbox is checked after its
  // receive loop is over.
  ASSERT_TRUE(Eventually([] { return fake::OpenHandleCount() == 0; }));
  EXPECT_EQ(WsHasMessages(), 0);
}

// The stops, in every form of the platform.
using WorkerStop = FormTest;

// A stop sends the close frame and leaves the handles to the worker: its receive gets the
// server's answer over a handle that is still open, and the worker closes the handles itself.
TEST_P(WorkerStop, AStopEndsTheReceiveWithTheServersCloseAnswer) {
  ConnectAndWait();
  ASSERT_TRUE(fake::WaitUntilReceivePending());
  WsDisconnect();
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(LastErrorText(), "Server closed WebSocket connection");
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

// A server that never answers: after a bounded wait the stop closes the socket handle, which
// wakes the receive where the platform ends a call on a closed handle; where it does not (the
// uncancelled form), the worker is left behind in its receive and the host reads the state the
// stop left: nothing of that worker's reaches it any more.
TEST_P(WorkerStop, AStopClosesTheHandleUnderTheReceiveWhenNoAnswerComes) {
  fake::SetServerAnswersClose(false);
  fake::SetReceiveErrorOnClose(12017);
  ConnectAndWait();
  ASSERT_TRUE(fake::WaitUntilReceivePending());
  WsDisconnect();
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(LastErrorText(), GetParam() == fake::Form::kWindowsUncancelled
                                 ? "Connected"
                                 : "WebSocketReceive failed (Error 12017)");
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  EXPECT_EQ(fake::CloseFrameCalls(), 1);
  EXPECT_EQ(fake::HandleClosesUnderACall(), 1) << "only the cut closes a handle under a call";
  fake::ReleaseBlockedCalls();
  EXPECT_TRUE(Eventually([] { return LeftBehindThreads() == 0; }));
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED) << "a worker left behind wrote the status";
}

TEST_F(WorkerTest, AMessageCompletedWhileTheCloseReadsTheSocketIsNotDelivered) {
  fake::QueueText("before");
  ConnectAndWait();
  // The first message must be in the inbox before the stop begins, or it could be discarded along
  // with the one delivered during the close.
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  fake::DeliverOnClose({0, "ree\x88\x02", WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
  WsDisconnect();
  EXPECT_EQ(ReadMessage(), "before");
  EXPECT_EQ(WsHasMessages(), 0) << "bytes read while the close runs cannot be trusted";
}

// The unload's stop against a server that never answers: it cuts the connection and returns within
// its bound; where the cut does not end the receive, it says the library must stay (the entry
// point then pins it for the worker).
TEST_P(WorkerStop, AnUnloadCutsAConnectionWhoseServerNeverAnswers) {
  fake::SetServerAnswersClose(false);
  ConnectAndWait();
  const auto start = std::chrono::steady_clock::now();
  const bool ended = StopConnectionWithin(1800);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(ended, GetParam() != fake::Form::kWindowsUncancelled);
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  EXPECT_EQ(fake::CloseFrameCalls(), 1);
  fake::ReleaseBlockedCalls();
  EXPECT_TRUE(Eventually([] { return fake::CallsPending() == 0; }));
}

TEST_P(WorkerStop, AWorkerThatPublishesAfterAStopEndsByItself) {
  fake::HoldOperation("WinHttpReceiveResponse");
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(fake::WaitUntilHeld());
  EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTING);

  std::thread disconnect([] { WsDisconnect(); });
  ASSERT_TRUE(Eventually([] { return Bridge().stopRequested.load(); }));
  fake::ReleaseGate();
  disconnect.join();

  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(LastErrorText(), "Connected");
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  const auto calls = fake::Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WinHttpWebSocketReceive"), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, WorkerStop, kEveryForm, FormTestName);

}  // namespace
