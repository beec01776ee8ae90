// Concurrency stress through the library as a host loads it: 8 threads sending, 4 threads
// polling (status, last error, has/read) and a thread that connects and disconnects (or connects
// again over an open connection) in a loop, against the echo server of tests/servers.
//
// Run under ThreadSanitizer (native-tsan) and Wine as well as plainly. WSB_STRESS_SECONDS sets
// the length of the busy part (CI: a few seconds; the long run: 30).
//
// What is checked once every thread has been joined:
//  - every message received is one a sender had handed over (WsSendMessage returned 1), byte
//    for byte, and it arrived once;
//  - each poller saw each sender's messages in the order they were sent;
//  - a message handed over and never echoed was lost only with a disconnect the sender can see.
//    The loop counts each switch of connection twice: "begun" before it calls WsDisconnect or
//    WsConnect, "ended" once that call has returned. A lost message i and a later message j of
//    the same sender that came back must have a switch between them: one that had not ended
//    when i's send began and had begun when j's send returned (begun after j > ended before i).
//    And nothing handed over after the last switch ended was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_bridge.h"

namespace wsb_stress {
namespace {

using namespace wsb_fault;
using wsb_test::WaitUntil;

constexpr int kSenders = 8;
constexpr int kPollers = 4;
// Sent once after every sender has stopped; its echo comes back after all of theirs.
constexpr const char* kEndMarker = "end of the stress run";

// The text of sender s's message number seq: a header that names it, then a filler whose length
// and characters follow from (s, seq), so that the receiving side can check every byte.
std::u16string MessageText(int sender, int seq) {
  char head[32];
  std::snprintf(head, sizeof(head), "s%d:%d:", sender, seq);
  std::u16string text = U16(head);
  const int filler = (seq * 7919 + sender * 131) % 1500;
  for (int i = 0; i < filler; ++i) text += (i % 17 == 0) ? u'\u00E9' : static_cast<char16_t>(u'a' + (i + seq) % 26);
  return text;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {  // only U+00E9 above ASCII here
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct Accepted {
  int seq;
  int endedBefore;  // switches ended, read before WsSendMessage
  int begunAfter;   // switches begun, read after it returned 1
};

struct Received {
  int sender;
  int seq;
  bool intact;
};

class Stress : public LoadedBridgeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoadedBridgeTest::SetUp());
    port_ = wsb_test::EnvPort("WSB_TEST_PORT");
    ASSERT_NE(0, port_) << "WSB_TEST_PORT is not set: run through tests/servers/run_with_servers";
  }

  int port_ = 0;
};

TEST_F(Stress, SendersPollersAndConnectDisconnectLoop) {
  const auto& api = bridge_.Api();
  const long long seconds = EnvNumber("WSB_STRESS_SECONDS", LongRun() ? 30 : 4);

  std::atomic<int> switchesBegun{0};
  std::atomic<int> switchesEnded{0};
  std::vector<std::atomic<long long>> echoed(kSenders);  // messages of each sender read so far
  std::atomic<bool> busy{true};      // the connect/disconnect loop runs
  std::atomic<bool> sending{true};   // the senders send
  std::atomic<bool> polling{true};   // the pollers poll
  std::atomic<long long> receivedCount{0};
  std::atomic<bool> endMarkerSeen{false};  // the echo of the message sent after all the others
  std::atomic<int> cycles{0};
  std::atomic<int> connectFailures{0};
  std::atomic<int> badErrorTexts{0};

  const std::u16string host = u"127.0.0.1", path = u"/echo";
  api.WsConnect(W(host), port_, W(path), 0);
  ASSERT_TRUE(bridge_.Reaches(WS_STATUS_CONNECTED)) << bridge_.Describe();

  std::vector<std::vector<Accepted>> accepted(kSenders);
  std::vector<int> attempted(kSenders, 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      int seq = 0;
      // At most kWindow messages on the way per sender and connection, so that the echo server's
      // backlog (and what a disconnect loses) stays small. The wait is bounded: a message lost
      // with a disconnect never comes back.
      constexpr long long kWindow = 64;
      int windowSwitch = -1;
      long long windowStart = 0, windowSent = 0;
      while (sending.load()) {
        if (windowSwitch != switchesEnded.load()) {
          windowSwitch = switchesEnded.load();
          windowStart = echoed[s].load();
          windowSent = 0;
        }
        WaitUntil([&] { return !sending.load() || echoed[s].load() - windowStart > windowSent - kWindow; }, 20ms, 1ms);
        const std::u16string text = MessageText(s, seq);
        const int before = switchesEnded.load();
        const int result = api.WsSendMessage(W(text));
        if (result == 1) {
          accepted[s].push_back({seq, before, switchesBegun.load()});
          ++windowSent;
        } else {
          // Not connected right now: wait (bounded) for the loop to connect again.
          WaitUntil([&] { return !sending.load() || api.WsGetStatus() == WS_STATUS_CONNECTED; }, 50ms, 1ms);
        }
        ++seq;
      }
      attempted[s] = seq;
    });
  }

  std::vector<std::vector<Received>> received(kPollers);
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      std::vector<char> buffer(64 * 1024);
      char text[600];
      while (polling.load()) {
        const int status = api.WsGetStatus();
        if (status < 0 || status > 3) badErrorTexts.fetch_add(1);
        const int length = api.WsGetLastError(text, sizeof(text));
        if (length < 0 || length > 511 || text[length] != '\0') badErrorTexts.fetch_add(1);
        if (api.WsHasMessages() != 1) {
          WaitUntil([&] { return !polling.load() || api.WsHasMessages() == 1; }, 5ms, 1ms);
          continue;
        }
        const int n = api.WsReadMessage(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) continue;  // another poller took it first
        const std::string message(buffer.data(), static_cast<std::size_t>(n));
        if (message == kEndMarker) {
          endMarkerSeen.store(true);
          continue;
        }
        int sender = -1, seq = -1;
        if (std::sscanf(message.c_str(), "s%d:%d:", &sender, &seq) != 2 || sender < 0 || sender >= kSenders) {
          received[p].push_back({-1, -1, false});
        } else {
          received[p].push_back({sender, seq, message == Utf8(MessageText(sender, seq))});
          echoed[sender].fetch_add(1);
        }
        receivedCount.fetch_add(1);
      }
    });
  }

  std::thread loop([&] {
    while (busy.load()) {
      // Let some traffic through (a deadline on what the pollers see), then end the connection:
      // mostly with WsDisconnect, every third time with a WsConnect over the open connection.
      const long long seen = receivedCount.load();
      WaitUntil([&] { return !busy.load() || receivedCount.load() >= seen + 400; }, 300ms, 1ms);
      const int cycle = cycles.fetch_add(1);
      switchesBegun.fetch_add(1);
      if (cycle % 3 != 2) api.WsDisconnect();
      api.WsConnect(W(host), port_, W(path), 0);
      switchesEnded.fetch_add(1);
      if (!WaitUntil([&] { return api.WsGetStatus() != WS_STATUS_CONNECTING; }, 20s, 1ms) ||
          api.WsGetStatus() != WS_STATUS_CONNECTED) {
        connectFailures.fetch_add(1);
      }
    }
  });

  // The busy part.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  WaitUntil([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds(seconds + 1), 20ms);
  busy.store(false);
  {
    wsb_test::HangGuard guard("the connect/disconnect loop's last round", 120s);
    loop.join();
  }

  // The calm end: connected, no more disconnects; a last stretch of sends, then every message
  // handed over since the last disconnect must come back.
  // (No ASSERT while the threads run: leaving the test would destroy joinable threads.)
  EXPECT_TRUE(WaitUntil([&] { return api.WsGetStatus() == WS_STATUS_CONNECTED; }, 20s)) << bridge_.Describe();
  const long long calmFrom = receivedCount.load();
  WaitUntil([&] { return receivedCount.load() >= calmFrom + 400; }, 3s, 1ms);
  sending.store(false);
  {
    wsb_test::HangGuard guard("the senders' last WsSendMessage", 120s);
    for (int s = 0; s < kSenders; ++s) threads[static_cast<std::size_t>(s)].join();
  }
  const int finalSwitches = switchesEnded.load();
  // Everything handed over after the last disconnect comes back, before the echo of one more
  // message sent after all of them: the server echoes in order and the library queues in order.
  const std::u16string endMarker = U16(kEndMarker);
  EXPECT_EQ(1, api.WsSendMessage(W(endMarker))) << bridge_.Describe();
  EXPECT_TRUE(WaitUntil([&] { return endMarkerSeen.load(); }, 60s, 5ms))
      << "the echo of the last message did not come back: " << bridge_.Describe();
  polling.store(false);
  {
    wsb_test::HangGuard guard("the pollers' last calls", 60s);
    for (std::size_t t = kSenders; t < threads.size(); ++t) threads[t].join();
  }
  EXPECT_EQ(WS_STATUS_CONNECTED, api.WsGetStatus()) << bridge_.Describe();

  // ---- The checks ----
  std::map<std::pair<int, int>, int> times;
  long long total = 0, corrupt = 0;
  for (int p = 0; p < kPollers; ++p) {
    std::vector<int> lastSeq(kSenders, -1);
    for (const Received& r : received[p]) {
      ++total;
      if (r.sender < 0 || !r.intact) {
        ++corrupt;
        continue;
      }
      EXPECT_GT(r.seq, lastSeq[r.sender]) << "poller " << p << " saw sender " << r.sender << " out of order";
      lastSeq[r.sender] = r.seq;
      ++times[{r.sender, r.seq}];
    }
  }
  EXPECT_EQ(0, corrupt) << "messages that were not sent as received";

  long long acceptedTotal = 0, lost = 0, lostAfterLastDisconnect = 0, unexplained = 0, duplicates = 0, strangers = 0;
  for (int s = 0; s < kSenders; ++s) {
    std::set<int> acceptedSeqs;
    int maxLostEnded = -1;  // the latest "ended" count before a lost send so far
    for (const Accepted& a : accepted[s]) {
      acceptedSeqs.insert(a.seq);
      ++acceptedTotal;
      const auto found = times.find({s, a.seq});
      const int count = found == times.end() ? 0 : found->second;
      if (count > 1) ++duplicates;
      if (count == 0) {
        ++lost;
        if (a.endedBefore == finalSwitches) ++lostAfterLastDisconnect;
        maxLostEnded = std::max(maxLostEnded, a.endedBefore);
      } else if (maxLostEnded >= 0 && a.begunAfter <= maxLostEnded) {
        ++unexplained;  // an earlier send was lost, this later one came back, with no switch between
      }
    }
    for (const auto& entry : times) {
      if (entry.first.first == s && acceptedSeqs.count(entry.first.second) == 0) ++strangers;
    }
  }
  EXPECT_EQ(0, duplicates) << "messages that arrived twice";
  EXPECT_EQ(0, strangers) << "messages that arrived although WsSendMessage had returned 0";
  EXPECT_EQ(0, lostAfterLastDisconnect) << "messages handed over after the last disconnect that never came back";
  EXPECT_EQ(0, unexplained) << "messages lost without a disconnect between them and a later one that arrived";
  EXPECT_EQ(0, badErrorTexts.load()) << "status or last-error results out of range";
  EXPECT_EQ(0, connectFailures.load()) << "reconnects that did not reach Connected";
  EXPECT_GT(cycles.load(), 0);

  long long attemptedTotal = 0;
  for (int s = 0; s < kSenders; ++s) attemptedTotal += attempted[s];
  std::printf("stress: %lld s, %d connect/disconnect cycles, %lld sends tried, %lld handed over, %lld received,"
              " %lld lost with a disconnect\n",
              seconds, cycles.load(), attemptedTotal, acceptedTotal, total, lost);
  Figure("stress-seconds", std::to_string(seconds));
  Figure("stress-cycles", std::to_string(cycles.load()));
  Figure("stress-messages-checked", std::to_string(total));
  Figure("stress-messages-lost-with-disconnect", std::to_string(lost));
}

}  // namespace
}  // namespace wsb_stress
