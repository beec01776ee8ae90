// The inbox's mark: a host that stops reading stops the worker's receives once the waiting
// messages cost more than kInboxMarkBytes, loses nothing, and a stop ends the wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge_test_support.h"

namespace {

using namespace std::chrono_literals;

using BackPressureTest = BridgeTest;

long ReceiveCalls() { return fake::ReceivesStarted(); }

// Like Eventually, but polling gently: a tight poll of the platform double's lock slows the worker
// it waits for (many times over under ThreadSanitizer).
bool Soon(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Message number i of a flood: its number first, then filler up to size bytes.
std::string FloodMessage(long i, std::size_t size) {
  char number[24];
  std::snprintf(number, sizeof(number), "%08ld", i);
  std::string text(number);
  text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
  return text;
}

// How many messages of this size fit under the mark before one more crosses it.
long MessagesToCrossTheMark(std::size_t size) {
  const std::size_t cost = InboxCost(FloodMessage(0, size).size());
  return static_cast<long>(kInboxMarkBytes / cost) + 1;
}

// Nothing more is received for a while: the worker stays where it is. (A worker that does not
// wait runs through the rest of the script in microseconds.)
bool ReceivesStayAt(long count) {
  std::this_thread::sleep_for(200ms);
  return ReceiveCalls() == count;
}

struct FloodCase {
  const char* name;
  std::size_t size;
};

class PausedHost : public BackPressureTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PausedHost, StopsTheReceivesAtTheMarkAndLosesNothing) {
  const std::size_t size = GetParam().size;
  const long atMark = MessagesToCrossTheMark(size);
  const long total = atMark + 40;
  for (long i = 0; i < total; ++i) fake::QueueText(FloodMessage(i, size));
  WsConnect(u"example.test", 443, u"/feed", 1);

  ASSERT_TRUE(Soon([&] { return ReceiveCalls() >= atMark; }));
  EXPECT_TRUE(ReceivesStayAt(atMark)) << ReceiveCalls() << " receives, " << atMark << " expected";
  {
    std::lock_guard<PlatformMutex> lock(Bridge().inboxLock);
    EXPECT_GT(Bridge().inboxBytes.load(), kInboxMarkBytes);
    EXPECT_LE(Bridge().inboxBytes.load(), kInboxMarkBytes + InboxCost(FloodMessage(0, size).size()));
  }

  // One message read brings the inbox under the mark: exactly one more comes in.
  ASSERT_EQ(ReadMessage(), FloodMessage(0, size));
  ASSERT_TRUE(Soon([&] { return ReceiveCalls() >= atMark + 1; }));
  EXPECT_TRUE(ReceivesStayAt(atMark + 1));

  for (long i = 1; i < total; ++i) {
    ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; })) << "message " << i << " of " << total;
    ASSERT_EQ(ReadMessage(static_cast<int>(size) + 16), FloodMessage(i, size)) << "message " << i;
  }
  EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTED);
  EXPECT_TRUE(fake::WaitUntilReceivePending());
  std::lock_guard<PlatformMutex> lock(Bridge().inboxLock);
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Floods, PausedHost,
                         ::testing::Values(FloodCase{"Of64KiBMessages", 65536},
                                           FloodCase{"Of1KiBMessages", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message larger than the mark still arrives whole; what comes after it waits until it is read.
TEST_F(BackPressureTest, AMessageLargerThanTheMarkArrivesWhole) {
  const std::size_t fragments = kInboxMarkBytes / 65536 + 16;
  std::string whole;
  for (std::size_t i = 0; i < fragments; ++i) {
    const std::string part(65536, static_cast<char>('a' + i % 26));
    whole += part;
    fake::QueueReceive({0, part,
                        i + 1 < fragments ? WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE
                                          : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
  }
  fake::QueueText("after");
  WsConnect(u"example.test", 443, u"/feed", 1);

  ASSERT_TRUE(Soon([] { return WsHasMessages() == 1; }));
  // Every fragment was received (a fragment that meets a block's end comes in two receives,
  // the rest into the next block), and nothing after it while the inbox is over the mark.
  const long received = ReceiveCalls();
  EXPECT_GE(received, static_cast<long>(fragments));
  EXPECT_TRUE(ReceivesStayAt(received));
  EXPECT_EQ(ReadMessage(static_cast<int>(whole.size() + 1)), whole);
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  EXPECT_EQ(ReadMessage(), "after");
}

// A stop while the worker waits for the host to read ends that wait at once; what was received
// stays readable until the next WsConnect.
TEST_F(BackPressureTest, AStopEndsTheWaitForRoom) {
  const long atMark = MessagesToCrossTheMark(65536);
  for (long i = 0; i < atMark + 5; ++i) fake::QueueText(FloodMessage(i, 65536));
  WsConnect(u"example.test", 443, u"/feed", 1);
  ASSERT_TRUE(Soon([&] { return ReceiveCalls() >= atMark; }));
  ASSERT_TRUE(ReceivesStayAt(atMark));

  auto stopped = std::async(std::launch::async, [] { WsDisconnect(); });
  const bool returned = stopped.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "WsDisconnect waits for a worker that waits for the host";
  if (!returned) {
    while (WsHasMessages() == 1) ReadMessage();  // let the worker go, so the test can end
    stopped.wait();
  }
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(ReceiveCalls(), atMark);
  EXPECT_EQ(ReadMessage(), FloodMessage(0, 65536));

  // The next connection starts with an empty inbox and room: it gets the rest of the script.
  WsConnect(u"example.test", 443, u"/feed", 1);
  ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; }));
  EXPECT_EQ(ReadMessage(), FloodMessage(atMark, 65536));
}

}  // namespace
