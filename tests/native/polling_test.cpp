// The polling surface: inbox order and the buffer, truncation and terminator rules.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge_test_support.h"

namespace {

using PollingTest = BridgeTest;

// All three messages are queued before the first read, so an inbox that gave back the newest
// first, or held just one, would fail here. The closing check shows that each read also removed
// its message.
TEST_F(PollingTest, MessagesAreTakenInTheOrderTheyArrived) {
  for (const char* text : {"first", "second", "third"}) PushMessage(text);
  EXPECT_EQ(ReadMessage(), "first");
  EXPECT_EQ(ReadMessage(), "second");
  EXPECT_EQ(ReadMessage(), "third");
  EXPECT_EQ(WsHasMessages(), 0);
}

// WsReadMessage returns 0 and writes a lone terminator both for an empty inbox and for an empty
// message, so a caller that must tell them apart has to ask WsHasMessages before it reads.
TEST_F(PollingTest, AnEmptyMessageIsToldApartFromAnEmptyInboxOnlyByHasMessages) {
  char buffer[8];
  // The buffer is filled with 'x' so that a zero in its first byte can only have been written by
  // the call; the fill is repeated before the second read for the same reason.
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(WsHasMessages(), 0);
  EXPECT_EQ(WsReadMessage(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], '\0');

  PushMessage("");
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(WsHasMessages(), 1);
  EXPECT_EQ(WsReadMessage(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(WsHasMessages(), 0);
}

// One message and one buffer size. expectedLength counts the copied bytes without the terminator,
// so it is the smaller of messageLength and bufferSize - 1: 16 bytes into a buffer of 16 give 15.
struct TruncationCase {
  const char* name;
  std::size_t messageLength;
  int bufferSize;
  int expectedLength;
};

class ReadTruncation : public BridgeTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(ReadTruncation, CopiesWhatFitsTerminatesAndDropsTheMessage) {
  const TruncationCase& c = GetParam();
  std::string message(c.messageLength, '\0');
  // Neighbouring letters differ, so a copy that started at the wrong byte would not match the
  // expected prefix.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  PushMessage(message);
  PushMessage("next");

  // Four bytes more than the size told to the call are allocated and serve as a guard. With
  // bufferSize 1 the vector holds 5 bytes: index 0 must become the terminator and indexes 1 to 4
  // must still be '#'.
  std::vector<char> buffer(static_cast<std::size_t>(c.bufferSize) + 4, '#');
  EXPECT_EQ(WsReadMessage(buffer.data(), c.bufferSize), c.expectedLength);
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(c.expectedLength)),
            message.substr(0, static_cast<std::size_t>(c.expectedLength)));
  EXPECT_EQ(buffer[static_cast<std::size_t>(c.expectedLength)], '\0');
  for (std::size_t i = static_cast<std::size_t>(c.bufferSize); i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], '#') << "written beyond the buffer at " << i;
  }
  EXPECT_EQ(ReadMessage(), "next") << "the read message is gone, whole or not";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadTruncation,
    ::testing::Values(TruncationCase{"SizeOneKeepsOnlyTheTerminator", 5, 1, 0},
                      TruncationCase{"ExactlyBufferSizeMinusOneFits", 15, 16, 15},
                      TruncationCase{"OneByteLongerLosesItsLastByte", 16, 16, 15},
                      TruncationCase{"ShortMessageInLargeBuffer", 3, 64, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollingTest, ZeroBytesInsideAMessageAreCopiedAsTheyAre) {
  // The explicit length keeps all five bytes; built from the literal alone, the string would end
  // at the first zero and hold just "a". The comparison below passes the length for the same
  // reason.
  const std::string message("a\0b\0c", 5);
  PushMessage(message);
  char buffer[16];
  ASSERT_EQ(WsReadMessage(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), message);
}

// A size of zero or less, or a null buffer, makes both calls return 0 without writing even a
// terminator, and the waiting message stays in the inbox for the next valid read.
TEST_F(PollingTest, BadBufferArgumentsChangeNothing) {
  PushMessage("kept");
  SetLastErrorText("stored");
  char buffer[4] = {'#', '#', '#', '#'};
  // The last value is the smallest int. It is spelled as a subtraction because 2147483648 does not
  // fit in an int, so negating that literal would not give an int.
  for (int size : {0, -1, -2147483647 - 1}) {
    EXPECT_EQ(WsReadMessage(buffer, size), 0);
    EXPECT_EQ(WsGetLastError(buffer, size), 0);
  }
  EXPECT_EQ(WsReadMessage(nullptr, 16), 0);
  EXPECT_EQ(WsGetLastError(nullptr, 16), 0);
  EXPECT_EQ(std::string(buffer, 4), "####");
  EXPECT_EQ(ReadMessage(), "kept");
}

TEST_F(PollingTest, LastErrorTextIsCutAt511Characters) {
  const std::string exact(511, 'e');
  SetLastErrorText(exact.c_str());
  EXPECT_EQ(LastErrorText(), exact);

  // The 512th character differs from the rest, so the result shows that the end of the text is
  // dropped and the first 511 characters stay.
  const std::string longer = std::string(511, 'f') + "g";
  SetLastErrorText(longer.c_str());
  EXPECT_EQ(LastErrorText(), std::string(511, 'f'));
}

// WsGetLastError fills the rest of the given size with zeros, not just one terminator. With size
// 14, "Connected" takes 9 bytes and zeros take the other 5, while the byte at index 14 stays
// untouched. The return value counts the copied characters alone: 0, 4 and 9 for sizes 1, 5 and
// 14.
TEST_F(PollingTest, LastErrorCopyIsTruncatedTerminatedAndPadded) {
  SetLastErrorText("Connected");
  char buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(WsGetLastError(buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');

  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(WsGetLastError(buffer, 5), 4);
  EXPECT_EQ(std::string(buffer, 5), std::string("Conn\0", 5));
  EXPECT_EQ(buffer[5], '#');

  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(WsGetLastError(buffer, 14), 9);
  EXPECT_EQ(std::string(buffer, 14), std::string("Connected\0\0\0\0\0", 14));
  EXPECT_EQ(buffer[14], '#');
  EXPECT_EQ(LastErrorText(), "Connected") << "a short copy leaves the stored text whole";
}

TEST_F(PollingTest, PollersOnSeveralThreadsTakeEveryMessageOnceWhileAPusherPushes) {
  constexpr int kMessages = 20000;
  constexpr int kPollers = 4;
  std::atomic<int> taken{0};
  // Every poller gets a vector of its own, made before the threads start, so the appends need no
  // lock. The main thread reads them only after the joins.
  std::vector<std::vector<int>> seen(kPollers);

  std::thread pusher([] {
    for (int i = 0; i < kMessages; ++i) PushMessage(std::to_string(i));
  });
  std::vector<std::thread> pollers;
  for (int t = 0; t < kPollers; ++t) {
    pollers.emplace_back([t, &taken, &seen] {
      char buffer[32];
      while (taken.load() < kMessages) {
        WsGetStatus();
        if (WsHasMessages() == 0) continue;
        const int length = WsReadMessage(buffer, sizeof(buffer));
        // Each pushed text has at least one digit, so 0 here cannot be an empty message. It means
        // the inbox was emptied between WsHasMessages and this read, which are two separate steps.
        if (length == 0) continue;  // another poller took it first
        seen[static_cast<std::size_t>(t)].push_back(std::stoi(std::string(buffer, length)));
        taken.fetch_add(1);
      }
    });
  }
  pusher.join();
  for (auto& poller : pollers) poller.join();

  std::vector<int> count(kMessages, 0);
  for (const auto& values : seen) {
    // A single thread pushes the numbers in rising order, so whatever share one poller gets must
    // rise too. Gaps are normal, since other pollers took the numbers between.
    for (std::size_t i = 1; i < values.size(); ++i) {
      EXPECT_LT(values[i - 1], values[i]) << "one poller saw messages out of order";
    }
    for (int v : values) ++count[static_cast<std::size_t>(v)];
  }
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(count[static_cast<std::size_t>(i)], 1) << i;
}

}  // namespace
