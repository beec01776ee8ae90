// The inbox's blocks: messages that straddle a block's end (their length field included), that
// span several blocks, readers on several threads against the worker, a clear while a worker
// still writes, and no heap traffic per message once the blocks are in place.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bridge/bridge_state.h"
#include "bridge_test_support.h"
#include "failing_allocator.h"

namespace {

using InboxTest = BridgeTest;

// Message number i, length bytes: its number first, then a pattern that depends on both.
std::string Numbered(long i, std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t k = 0; k < length; ++k) text[k] = static_cast<char>((i * 31 + k * 7) & 0xFF);
  const std::string number = std::to_string(i) + ":";
  text.replace(0, std::min(number.size(), length), number, 0, std::min(number.size(), length));
  return text;
}

struct StraddleCase {
  const char* name;
  std::size_t headerStartsBeforeEnd;  // where the probe's length field starts: this far before a block's end
  std::size_t probeLength;
};

class BlockEnds : public InboxTest, public ::testing::WithParamInterface<StraddleCase> {};

// A filler puts the probe's length field at a chosen distance from the first block's end; the
// probe, a message behind it and a second probe read back byte for byte, whole or cut.
TEST_P(BlockEnds, AMessageAcrossABlocksEndReadsBackExactly) {
  const StraddleCase& c = GetParam();
  const std::size_t fillerLength = kInboxBlockSize - c.headerStartsBeforeEnd - kMessageHeaderSize;
  const std::string filler = Numbered(0, fillerLength);
  const std::string probe = Numbered(1, c.probeLength);
  PushMessage(filler);
  PushMessage(probe);
  PushMessage("after");
  PushMessage(probe);

  EXPECT_EQ(ReadMessage(static_cast<int>(kInboxBlockSize)), filler);
  EXPECT_EQ(ReadMessage(static_cast<int>(probe.size()) + 1), probe);
  EXPECT_EQ(ReadMessage(), "after");
  // Cut short: what fits, and the rest is gone with it.
  const std::size_t cut = probe.size() / 2;
  EXPECT_EQ(ReadMessage(static_cast<int>(cut) + 1), probe.substr(0, cut));
  EXPECT_EQ(WsHasMessages(), 0);
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BlockEnds,
    ::testing::Values(StraddleCase{"LengthAtTheNextBlocksStart", 0, 100},
                      StraddleCase{"LengthSplitThreeOne", 1, 100},
                      StraddleCase{"LengthSplitTwoTwo", 2, 100},
                      StraddleCase{"LengthSplitOneThree", 3, 100},
                      StraddleCase{"LengthFillsTheBlock", 4, 100},
                      StraddleCase{"EmptyMessageAtTheEnd", 4, 0},
                      StraddleCase{"BytesSplit", 50, 100},
                      StraddleCase{"LargerThanTwoBlocks", 10, 2 * kInboxBlockSize + 77}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker's view: small messages fill the block until a whole receive no longer fits (those
// are copied in), then a message in fragments runs over several blocks (received in place).
TEST_F(InboxTest, ReceivedMessagesAcrossBlocksArriveWholeAndInOrder) {
  std::vector<std::string> sent;
  for (long i = 0; i < 3000; ++i) sent.push_back(Numbered(i, 100 + static_cast<std::size_t>(i % 7)));
  std::string large;
  for (int part = 0; part < 9; ++part) large += Numbered(100 + part, 65536);
  for (const std::string& text : sent) fake::QueueText(text);
  for (int part = 0; part < 9; ++part) {
    fake::QueueReceive({0, large.substr(static_cast<std::size_t>(part) * 65536, 65536),
                        part < 8 ? WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE
                                 : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
  }
  fake::QueueReceive({0, "binary between", WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE});
  fake::QueueText("last");
  sent.push_back(large);
  sent.push_back("last");
  WsConnect(u"example.test", 443, u"/feed", 1);

  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(Eventually([] { return WsHasMessages() == 1; })) << "message " << i;
    ASSERT_EQ(ReadMessage(static_cast<int>(large.size()) + 1), sent[i]) << "message " << i;
  }
  EXPECT_TRUE(fake::WaitUntilReceivePending());
  EXPECT_EQ(WsHasMessages(), 0);
}

// One writer and four readers, messages from a few bytes to a few KiB, so that block ends fall
// everywhere; some readers take with a short buffer. Every message is taken exactly once, each
// reader sees them in order, and every byte that reaches a buffer is the message's own.
TEST_F(InboxTest, ReadersOnSeveralThreadsTakeEveryMessageOnceAndIntact) {
  constexpr long kMessages = 20000;
  constexpr int kReaders = 4;
  // Long enough for the number: each message says which it is.
  const auto length = [](long i) { return 8 + static_cast<std::size_t>((i * 2654435761u) % 3000); };
  std::atomic<long> taken{0};
  std::vector<std::vector<long>> seen(kReaders);
  std::atomic<long> wrong{0};

  std::thread writer([&] {
    InboxWriter inbox;
    for (long i = 0; i < kMessages; ++i) {
      const std::string text = Numbered(i, length(i));
      inbox.Append(text.data(), text.size());
      inbox.Commit();
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::vector<char> buffer(t % 2 == 0 ? 4096 : 40);
      while (taken.load() < kMessages) {
        if (WsHasMessages() == 0) continue;
        bool took = false;
        const int n = TakeMessageInto(buffer.data(), buffer.size(), &took);
        if (!took) continue;  // another reader took it first
        const std::string got(buffer.data(), static_cast<std::size_t>(n));
        const long i = std::stol(got.substr(0, got.find(':')));
        if (i < 0 || i >= kMessages || got != Numbered(i, length(i)).substr(0, buffer.size() - 1)) {
          wrong.fetch_add(1);
          taken.fetch_add(1);
          continue;
        }
        seen[static_cast<std::size_t>(t)].push_back(i);
        taken.fetch_add(1);
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(wrong.load(), 0);
  std::vector<int> count(kMessages, 0);
  for (const auto& values : seen) {
    for (std::size_t k = 1; k < values.size(); ++k) {
      EXPECT_LT(values[k - 1], values[k]) << "one reader saw messages out of order";
    }
    for (long v : values) ++count[static_cast<std::size_t>(v)];
  }
  for (long i = 0; i < kMessages; ++i) ASSERT_EQ(count[static_cast<std::size_t>(i)], 1) << i;
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);
}

// WsConnect clears the inbox while host threads may be taking messages: whatever the
// interleaving, the counts end at zero once the last message is taken. (A count lowered after the
// clear zeroed it wraps around, and the worker then waits for room that never comes.)
TEST_F(InboxTest, ClearsDuringTakesLeaveTheCountsTrue) {
  constexpr int kRounds = 2000;
  constexpr int kPerRound = 20;
  std::atomic<bool> done{false};
  long wrongCounts = 0;
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kPerRound; ++i) PushMessage(Numbered(i, 40));
      // At most what was pushed since the clear can be waiting.
      if (Bridge().inboxBytes.load() > kPerRound * InboxCost(40)) ++wrongCounts;
      ClearInbox();
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      char buffer[64];
      while (!done.load()) TakeMessageInto(buffer, sizeof(buffer));
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrongCounts, 0) << "a take lowered the count of the inbox after it";
}

// A worker that a stop had to leave behind may go on writing after the host connected anew:
// what it commits then never shows, and the messages cleared do not wait for it to end to be
// freed.
TEST_F(InboxTest, AClearWhileAWorkerStillWritesDropsItsMessagesAndFreesTheBlocks) {
  if (!TestAllocatorInUse()) GTEST_SKIP() << kNotTheTestAllocator;
  InboxWriter leftBehind;
  const std::string text = Numbered(7, 1000);
  for (int i = 0; i < 4000; ++i) {  // about 15 blocks
    leftBehind.Append(text.data(), text.size());
    leftBehind.Commit();
  }
  leftBehind.Append(text.data(), 10);  // a message in progress
  {
    CountAllocations heap;
    ClearInbox();
    EXPECT_LT(heap.LiveBytes(), -static_cast<long long>(12 * kInboxBlockSize))
        << "the cleared messages stay in memory while the worker lives";
  }
  EXPECT_EQ(WsHasMessages(), 0);

  leftBehind.Append(text.data(), text.size());
  leftBehind.Commit();
  leftBehind.Append(text.data(), text.size());
  leftBehind.Commit();
  EXPECT_EQ(WsHasMessages(), 0) << "a message of the cleared connection shows";
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);

  PushMessage("new connection");
  EXPECT_EQ(ReadMessage(), "new connection");
  EXPECT_EQ(WsHasMessages(), 0);
}

// Writes messages as records (each behind its length) into the writer's record room.
std::size_t WriteRecords(InboxWriter& writer, const std::vector<std::string>& messages) {
  std::size_t room = 0;
  char* at = writer.RecordRoom(&room);
  std::size_t used = 0;
  for (const std::string& message : messages) {
    const auto length = static_cast<std::uint32_t>(message.size());
    if (at == nullptr || room - used < sizeof(length) + message.size()) break;
    std::memcpy(at + used, &length, sizeof(length));
    std::memcpy(at + used + sizeof(length), message.data(), message.size());
    used += sizeof(length) + message.size();
  }
  writer.KeepRecords(used, messages.size());
  return used;
}

// Several messages published at once: none shows before the publish, all of them after it, in
// order, with their cost on the mark's count; the record room is there only between messages.
TEST_F(InboxTest, MessagesClosedTogetherShowAtTheirPublishInOrder) {
  InboxWriter writer;
  writer.Append("first", 5);
  std::size_t room = 0;
  EXPECT_EQ(writer.RecordRoom(&room), nullptr) << "room for records while a message is open";
  writer.Close();
  const std::vector<std::string> records = {"second", "", Numbered(3, 2000)};
  const std::size_t used = WriteRecords(writer, records);
  EXPECT_EQ(WsHasMessages(), 0);
  writer.Publish();
  EXPECT_EQ(Bridge().waitingCount.load(), 4u);
  EXPECT_EQ(Bridge().inboxBytes.load(), InboxCost(5) + used);
  EXPECT_EQ(ReadMessage(), "first");
  for (const std::string& record : records) EXPECT_EQ(ReadMessage(), record);
  EXPECT_EQ(WsHasMessages(), 0);
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);
}

// A clear between the close and the publish drops every message of the batch, and the writer's
// next messages take their place.
TEST_F(InboxTest, AClearBeforeThePublishDropsTheWholeBatch) {
  InboxWriter writer;
  writer.Append("kept", 4);
  writer.Commit();
  writer.Append("dropped", 7);
  writer.Close();
  WriteRecords(writer, {"dropped too", "and this"});
  EXPECT_EQ(ReadMessage(), "kept");
  ClearInbox();
  writer.Publish();
  EXPECT_EQ(WsHasMessages(), 0) << "a message of the cleared inbox shows";
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);
  PushMessage("new connection");
  EXPECT_EQ(ReadMessage(), "new connection");
  EXPECT_EQ(WsHasMessages(), 0);
}

// A worker that a stop gave up on writes into the inbox it started with; before the host has
// connected anew, the inbox is still the current one, so its generation alone must keep its
// messages out.
TEST_F(InboxTest, AWorkerGivenUpOnCommitsNothing) {
  InboxWriter givenUp(Bridge().generation.load());
  const std::string text = Numbered(9, 300);
  givenUp.Append(text.data(), text.size());
  givenUp.Commit();
  DisownWorker();
  givenUp.Append(text.data(), text.size());
  givenUp.Commit();
  givenUp.Close();
  WriteRecords(givenUp, {text, text});
  givenUp.Publish();
  EXPECT_EQ(ReadMessage(), text);
  EXPECT_EQ(WsHasMessages(), 0) << "a message of a worker given up on shows";
  EXPECT_EQ(Bridge().inboxBytes.load(), 0u);
  // Its dropped messages left no trace in front of the next one written.
  PushMessage("next");
  EXPECT_EQ(ReadMessage(), "next");
}

// A host that keeps up: once the blocks are in place, a message in and out costs no allocation,
// also for large messages, which go on in large blocks (two of them in turn, one kept spare).
TEST_F(InboxTest, AMessageInAndOutAllocatesNothingOnceTheBlocksAreInPlace) {
  if (!TestAllocatorInUse()) GTEST_SKIP() << kNotTheTestAllocator;
  const struct {
    std::size_t size;
    int warmUp, counted;  // the counted ones run through about 40 blocks' worth
  } cases[] = {{100, 10000, 100000}, {(1 << 20) + 3, 20, 40}, {3 * kInboxBlockSize + 1, 20, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ClearInbox();
    InboxWriter inbox;
    const std::string text = Numbered(3, c.size);
    std::vector<char> buffer(c.size + 1);
    int taken = 0;
    const auto inAndOut = [&](int messages) {
      for (int i = 0; i < messages; ++i) {
        inbox.Append(text.data(), text.size());
        inbox.Commit();
        taken = TakeMessageInto(buffer.data(), buffer.size());
      }
    };
    inAndOut(c.warmUp);
    CountAllocations heap;
    inAndOut(c.counted);
    EXPECT_EQ(heap.Count(), 0);
    EXPECT_TRUE(std::string(buffer.data(), static_cast<std::size_t>(taken)) == text);
  }
}

}  // namespace
