// The blocking front over asynchronous WinHTTP (platform/winhttp_async.h), called directly against
// the asynchronous forms of the platform double: what WinHTTP forbids never happens however the
// calls of several threads and a close meet, each operation returns only with its completion, a
// cancelled handshake stays cancelled, and the wait at unload sees every handle's closing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "platform/winhttp_async.h"

namespace {

namespace async = winhttp_async;

struct Handles {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  HINTERNET socket = nullptr;
};

class WinHttpAsync : public BridgeTest, public ::testing::WithParamInterface<fake::Form> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    fake::SetForm(GetParam());
  }
  void TearDown() override {
    for (HINTERNET* handle : {&h_.socket, &h_.request, &h_.connection, &h_.session}) {
      if (*handle != nullptr) async::WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
    BridgeTest::TearDown();
  }

  // Session, connection and request, the request sent and answered.
  void Request() {
    h_.session = async::WinHttpOpen(u"Orvanel_Lumatic/2.0", 0, nullptr, nullptr, 0);
    ASSERT_NE(h_.session, nullptr);
    h_.connection = async::WinHttpConnect(h_.session, u"example.test", 443, 0);
    ASSERT_NE(h_.connection, nullptr);
    h_.request = async::WinHttpOpenRequest(h_.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(h_.request, nullptr);
    ASSERT_TRUE(async::WinHttpSetOption(h_.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
    ASSERT_TRUE(async::WinHttpSendRequest(h_.request, nullptr, 0, nullptr, 0, 0, 0));
  }

  void Open() {
    ASSERT_NO_FATAL_FAILURE(Request());
    ASSERT_TRUE(async::WinHttpReceiveResponse(h_.request, nullptr));
    h_.socket = async::WinHttpWebSocketCompleteUpgrade(h_.request, 0);
    ASSERT_NE(h_.socket, nullptr);
    ASSERT_TRUE(async::WinHttpCloseHandle(h_.request));
    h_.request = nullptr;
  }

  // Into a buffer of its own, given back as soon as the receive returns.
  DWORD Receive(std::string* text) {
    constexpr DWORD kSize = 65536;
    std::unique_ptr<char[]> buffer(new char[kSize]);
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    const DWORD error = async::WinHttpWebSocketReceive(h_.socket, buffer.get(), kSize, &bytes, &type);
    if (error == 0) text->assign(buffer.get(), bytes);
    return error;
  }

  Handles h_;
};

TEST_P(WinHttpAsync, AReceiveReturnsWithWhatItsCompletionBrought) {
  ASSERT_NO_FATAL_FAILURE(Open());
  fake::QueueText("first");
  fake::QueueText("second");
  std::string text;
  ASSERT_EQ(Receive(&text), 0u);
  EXPECT_EQ(text, "first");
  ASSERT_EQ(Receive(&text), 0u);
  EXPECT_EQ(text, "second");
}

// The cut: a receive pending on the WebSocket returns once its handle is closed, with WinHTTP's
// cancellation, and only after its completion (the double touches the buffer then).
TEST_P(WinHttpAsync, ClosingTheHandleEndsAPendingReceiveWithTheCancellation) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::atomic<DWORD> result{1};
  std::thread receiver([&] {
    std::string text;
    result = Receive(&text);
  });
  ASSERT_TRUE(fake::WaitUntilReceivePending());
  ASSERT_TRUE(async::WinHttpCloseHandle(h_.socket));
  h_.socket = nullptr;
  receiver.join();
  EXPECT_EQ(result.load(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

// Sends and receives on two threads while a third closes the handle: the close waits for the call
// under way, never runs beside it (the double counts that as a fault), and every operation after
// it fails without reaching WinHTTP.
TEST_P(WinHttpAsync, AClosesNeverRunsBesideACallOnItsHandle) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Open());
    for (int i = 0; i < 1000; ++i) fake::QueueText("x");
    std::atomic<long> sends{0};
    std::atomic<long> receives{0};
    std::atomic<DWORD> lastSend{0};
    std::atomic<DWORD> lastReceive{0};
    char message[] = "hello";
    std::thread sender([&] {
      DWORD error = 0;
      while ((error = async::WinHttpWebSocketSend(h_.socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                  message, 5)) == 0) {
        ++sends;
      }
      lastSend = error;
    });
    std::thread receiver([&] {
      std::string text;
      DWORD error = 0;
      while ((error = Receive(&text)) == 0) ++receives;
      lastReceive = error;
    });
    ASSERT_TRUE(Eventually([&] { return sends.load() > 5 && receives.load() > 5; }));
    ASSERT_TRUE(async::WinHttpCloseHandle(h_.socket));
    sender.join();
    receiver.join();
    // The operation under way is cancelled; one that starts after the close finds no handle.
    for (DWORD last : {lastSend.load(), lastReceive.load()}) {
      EXPECT_TRUE(last == ERROR_WINHTTP_OPERATION_CANCELLED || last == ERROR_INVALID_HANDLE) << last;
    }
    h_.socket = nullptr;
    ASSERT_TRUE(async::WinHttpCloseHandle(h_.connection));
    ASSERT_TRUE(async::WinHttpCloseHandle(h_.session));
    h_.connection = h_.session = nullptr;
    ASSERT_TRUE(fake::Faults().empty()) << fake::Faults().front();
  }
}

// A handshake waiting for the server's answer is cut short: the wait ends with the cancellation,
// every later stage of that connection fails the same way, and the caller's own close of the
// request (which WinHTTP closed already) closes nothing twice.
TEST_P(WinHttpAsync, ACancelledHandshakeEndsItsWaitAndStaysCancelled) {
  fake::HoldOperation("WinHttpReceiveResponse");
  ASSERT_NO_FATAL_FAILURE(Request());
  std::atomic<bool> answered{true};
  std::atomic<DWORD> error{0};
  std::thread handshake([&] {
    answered = async::WinHttpReceiveResponse(h_.request, nullptr) != FALSE;
    error = GetLastError();
  });
  ASSERT_TRUE(fake::WaitUntilHeld());
  async::CancelHandshakes();
  handshake.join();
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(error.load(), ERROR_WINHTTP_OPERATION_CANCELLED);
  EXPECT_EQ(async::WinHttpWebSocketCompleteUpgrade(h_.request, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_OPERATION_CANCELLED);
  fake::ReleaseGate();
  EXPECT_TRUE(async::WinHttpCloseHandle(h_.request));
  h_.request = nullptr;
}

// An open connection is no handshake: a cancel leaves it working.
TEST_P(WinHttpAsync, ACancelLeavesAnOpenConnectionAlone) {
  ASSERT_NO_FATAL_FAILURE(Open());
  async::CancelHandshakes();
  fake::QueueText("still here");
  std::string text;
  ASSERT_EQ(Receive(&text), 0u);
  EXPECT_EQ(text, "still here");
}

// The unload's wait: it ends once WinHTTP has reported the last handle closed, not before.
TEST_P(WinHttpAsync, TheWaitForClosedHandlesEndsWithTheLastOnesClosing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(async::WinHttpCloseHandle(h_.socket));
  ASSERT_TRUE(async::WinHttpCloseHandle(h_.connection));
  h_.socket = h_.connection = nullptr;
  EXPECT_FALSE(async::AwaitHandlesClosed(50)) << "the session is still open";
  ASSERT_TRUE(async::WinHttpCloseHandle(h_.session));
  h_.session = nullptr;
  EXPECT_TRUE(async::AwaitHandlesClosed(5000));
}

// A handle once closed is unknown: a call on it, or a second close, reaches no WinHTTP handle.
TEST_P(WinHttpAsync, ACallOnAClosedHandleReachesNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HINTERNET socket = h_.socket;
  ASSERT_TRUE(async::WinHttpCloseHandle(socket));
  h_.socket = nullptr;
  char message[] = "late";
  EXPECT_NE(async::WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, message, 4), 0u);
  EXPECT_FALSE(async::WinHttpCloseHandle(socket));
}

INSTANTIATE_TEST_SUITE_P(Forms, WinHttpAsync,
                         ::testing::Values(fake::Form::kWindowsAsync, fake::Form::kWindowsAsyncInline),
                         FormTestName);

}  // namespace
