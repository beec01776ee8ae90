// A host that stops polling while the server floods it (fault_server.py's /flood): the library
// stops taking from the network once the waiting messages reach the inbox's 64 MiB mark, so the
// server's writes stall, memory stays within the mark plus one message plus the library's fixed
// cost, and once the host polls again every message arrives, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_bridge.h"

namespace wsb_fault {
namespace {

constexpr std::size_t kMarkBytes = 64 * 1024 * 1024;  // the inbox's mark (README, Memory)

// The fixed cost of an open connection beyond its waiting messages, with room for the heap's
// fragmentation and, under Wine, WinHTTP's own buffers: the bound is about the messages.
constexpr std::size_t kFixedCostSlack = 24 * 1024 * 1024;

// The same text as fault_server.py's flood_message().
std::string FloodMessage(long i, std::size_t size) {
  char number[24];
  std::snprintf(number, sizeof(number), "%08ld", i);
  std::string text(number);
  if (text.size() < size) text.append(size - text.size(), static_cast<char>('a' + i % 26));
  return text;
}

struct FloodCase {
  const char* name;
  long count;
  std::size_t size;
  long countUnderWine;  // Wine's WinHTTP takes about 7,000 small messages a second
};

// Whether count messages of size bytes cost more than the mark, by the inbox's own reckoning
// (payload, the string object, the heap's block): then the server must stall.
bool FillsTheMark(long count, std::size_t size) {
  return static_cast<double>(count) * static_cast<double>(size + 64) > 1.1 * kMarkBytes;
}

class PausedHost : public LoadedBridgeTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PausedHost, StaysWithinTheMarkAndGetsEveryMessageInOrder) {
  FloodCase c = GetParam();
  if (OnWinesWinHttp() && !LongRun()) c.count = c.countUnderWine;
  const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
  ASSERT_NE(0, port) << "run through tests/faults/run_with_fault_server";
  const std::string id = UniqueId(std::string("flood-") + c.name);

  PeakMemory peak;
  peak.Start();
  bridge_.Connect("127.0.0.1", port,
                  "/flood?id=" + id + "&count=" + std::to_string(c.count) + "&size=" + std::to_string(c.size));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();

  // The host does not poll until the server can write no more (or, without back-pressure, has
  // written everything).
  const auto pausedSince = std::chrono::steady_clock::now();
  ServerRecord stalled = ServerRecord::Fetch(id, "stalled", 100);
  const auto pausedFor = std::chrono::steady_clock::now() - pausedSince;
  const std::size_t pausedGrowth = peak.Growth();
  const long sentWhilePaused = stalled.Number("flood_sent");
  Figure(std::string("paused-host-") + c.name + "-peak-memory-mib", std::to_string(pausedGrowth / (1024 * 1024)));
  Figure(std::string("paused-host-") + c.name + "-messages-taken-while-paused",
         std::to_string(sentWhilePaused) + " of " + std::to_string(c.count));
  std::printf("paused %lld ms: %ld of %ld messages taken, memory grew by %zu bytes\n",
              static_cast<long long>(std::chrono::duration_cast<Milliseconds>(pausedFor).count()), sentWhilePaused,
              c.count, pausedGrowth);
  if (FillsTheMark(c.count, c.size)) {
    EXPECT_EQ("0", stalled.Get("flood_done")) << "the server wrote the whole flood to a host that does not read";
  }
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();

  // Polling again: every message, in order, none lost, none twice.
  const std::size_t bufferSize = c.size + 64;
  for (long i = 0; i < c.count; ++i) {
    const std::string message = bridge_.Next(bufferSize, 60s);
    if (message != FloodMessage(i, c.size)) {
      ADD_FAILURE() << "message " << i << " of " << c.count << ": " << message.substr(0, 80);
      break;
    }
    if (i % 1024 == 0) peak.Sample();
  }
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
  const std::size_t growth = peak.Growth();
  EXPECT_EQ("1", ServerRecord::Fetch(id, "").Get("flood_done"));
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
  std::printf("peak memory growth over the whole flood: %zu bytes\n", growth);
  if (!BuiltWithSanitizer()) {  // a sanitizer's own bookkeeping (quarantine, shadow) is not ours
    EXPECT_LE(growth, kMarkBytes + c.size + kFixedCostSlack) << "memory grew past the mark";
  }
}

// Large messages, and small ones whose bookkeeping outweighs their payload. Each flood is well
// over the mark, so a library without back-pressure would take all of it; under Wine the small
// one is that big in the long run only (it takes over a minute there), and checks order and
// memory in CI.
INSTANTIATE_TEST_SUITE_P(, PausedHost,
                         ::testing::Values(FloodCase{"Of64KiBMessages", 2560, 64 * 1024, 2560},
                                           FloodCase{"Of100ByteMessages", 1000000, 100, 10000}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// WsDisconnect while the library holds back the network for a paused host: the worker's wait
// for the host ends with the stop, so the stop returns within its own bound, and what had
// arrived stays readable.
using PausedHostStop = LoadedBridgeTest;

TEST_F(PausedHostStop, DisconnectWhileHeldAtTheMarkReturnsPromptly) {
  const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
  ASSERT_NE(0, port) << "run through tests/faults/run_with_fault_server";
  const std::string id = UniqueId("flood-disconnect");
  bridge_.Connect("127.0.0.1", port, "/flood?id=" + id + "&count=4000&size=65536");
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  const ServerRecord stalled = ServerRecord::Fetch(id, "stalled", 100);
  ASSERT_EQ("0", stalled.Get("flood_done")) << stalled.Body();

  const auto start = std::chrono::steady_clock::now();
  bridge_.Disconnect(30s);
  const auto took = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
  Figure("paused-host-disconnect-ms", std::to_string(took.count()));
  EXPECT_LT(took.count(), 10000) << "WsDisconnect took " << took.count() << " ms";
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  // Nothing was being received, so no receive reports how the connection ended (README).
  EXPECT_EQ("Connected", bridge_.LastError());
  EXPECT_EQ(FloodMessage(0, 65536), bridge_.Next(65536 + 64, 0ms));
}

}  // namespace
}  // namespace wsb_fault
