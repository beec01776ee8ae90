#include "bridge_test_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "bridge/bridge_state.h"
#include "platform/winhttp_async.h"

void BridgeTest::SetUp() {
  WsDisconnect();
  fake::Reset();
  ClearInbox();
  SetLastErrorText("");
}

void BridgeTest::TearDown() {
  fake::ReleaseGate();
  fake::ReleaseSends();
  fake::ReleaseCloses();
  WsDisconnect();
  // A worker the uncancelled form left blocked ends before the next test resets the double.
  fake::ReleaseBlockedCalls();
  EXPECT_TRUE(Eventually([] { return fake::CallsPending() == 0 && LeftBehindThreads() == 0; }))
      << "a call or a thread left behind never ended";
  EXPECT_EQ(fake::OpenHandleCount(), 0) << "every handle is closed by the end of a test";
  // The asynchronous forms: WinHTTP has reported every handle closed, and nothing of the test's
  // connections is left for a callback to reach.
  EXPECT_TRUE(winhttp_async::AwaitHandlesClosed(5000)) << "a handle's closing was never reported";
  EXPECT_TRUE(fake::Faults().empty()) << fake::Faults().front();
}

void BridgeTest::ConnectAndWait() {
  WsConnect(u"example.test", 443, u"/feed", 1);
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));
  ASSERT_TRUE(fake::WaitUntilReceivePending());
}

bool StatusBecomes(int status) {
  return Eventually([status] { return WsGetStatus() == status; });
}

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

bool ThreadWaitsOrHasEnded(int threadId) {
  std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // the thread is gone
  // The state follows the command name, which is in parentheses and may itself hold spaces.
  const std::size_t end = line.rfind(')');
  // For "7 (a b) S 1" the last parenthesis is at 6 and the state at 8.
  if (end == std::string::npos || end + 2 >= line.size()) return false;
  const char state = line[end + 2];
  return state == 'S' || state == 'Z' || state == 'X';
}

bool ThreadComesToAWait(int threadId) {
  return Eventually([threadId] { return ThreadWaitsOrHasEnded(threadId); });
}

std::string LastErrorText() {
  char text[kLastErrorTextSize + 8] = {};
  const int length = WsGetLastError(text, sizeof(text));
  // The returned length bounds the text, so an embedded zero byte would be kept.
  return std::string(text, static_cast<std::size_t>(length));
}

std::string ReadMessage(int bufferSize) {
  std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
  const int length = WsReadMessage(buffer.data(), bufferSize);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}
