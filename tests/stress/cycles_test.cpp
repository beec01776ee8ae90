// Long cycles through the library as a host loads it, counting what the process holds:
//  - 500 cycles of load -> connect -> (send, receive) -> unload in mixed orders: the process
//    survives, and its handles (descriptors on Linux) and threads do not grow. (tests/host has
//    a 200-cycle version without the counts.)
//  - 1,000 connect/disconnect cycles on one load: the handle count after them equals the count
//    after the first 10.
// WSB_LOAD_CYCLES and WSB_CONNECT_CYCLES change the numbers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host_bridge.h"

namespace wsb_stress {
namespace {

using namespace wsb_fault;
using wsb_test::OpenHandleCount;
using wsb_test::ProcessHandles;
using wsb_test::WaitUntil;

int EchoPort() { return wsb_test::EnvPort("WSB_TEST_PORT"); }
int ClosedPort() { return wsb_test::EnvPort("WSB_TEST_CLOSED_PORT"); }

// Threads of the library end a little after the call that stops them returns: the count is
// taken once it has settled back to (at most) the reference, or after the deadline. Handles:
// OpenHandleCount (GetProcessHandleCount is always 0 under Wine); threads: every thread of
// the process, from a Toolhelp32 snapshot.
int SettledThreads(int reference) {
  WaitUntil([&] { return ProcessThreadCount() <= reference; }, 10s, 10ms);
  return ProcessThreadCount();
}
int SettledHandles(int reference) {
  WaitUntil([&] { return OpenHandleCount() <= reference; }, 5s, 10ms);
  return OpenHandleCount();
}

// The handles in `now` that `before` did not have, counted by type, the first few by value.
std::string DescribeNewHandles(const std::map<unsigned long, std::string>& before,
                               const std::map<unsigned long, std::string>& now) {
  std::map<std::string, int> byType;
  std::string first;
  int count = 0;
  for (const auto& [value, what] : now) {
    const auto old = before.find(value);
    if (old != before.end() && old->second == what) continue;
    ++byType[what];
    if (++count <= 8) {
      char line[64];
      std::snprintf(line, sizeof(line), "\n  0x%lx ", value);
      first += line + what;
    }
  }
  if (count == 0) return " none new by value (others were closed and their values reused)";
  std::string text = " " + std::to_string(count) + " new:";
  for (const auto& [what, number] : byType) text += " " + std::to_string(number) + " " + what + ",";
  text.pop_back();
  return text + first + (count > 8 ? "\n  ..." : "");
}

// The case of a cycle: cycle % 7, or, with WSB_LOAD_CASES="5" or "0,3", only those cases in turn
// (to find which order a count grows with).
int CaseOf(int cycle) {
  static const std::vector<int> only = [] {
    std::vector<int> cases;
    for (char c : wsb_test::Env("WSB_LOAD_CASES")) {
      if (c >= '0' && c <= '6') cases.push_back(c - '0');
    }
    return cases;
  }();
  return only.empty() ? cycle % 7 : only[static_cast<std::size_t>(cycle) % only.size()];
}

// One cycle of its case; a failure is added when the library misbehaved.
void Cycle(HostBridge& bridge, int cycle) {
  std::string error;
  ASSERT_TRUE(bridge.Load(&error)) << error;
  const int port = EchoPort();
  switch (CaseOf(cycle)) {
    case 0:  // unload while connected, after an echo
      bridge.Connect("127.0.0.1", port, "/echo");
      ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << bridge.Describe();
      ASSERT_TRUE(bridge.Send(u"cycle"));
      ASSERT_EQ("cycle", bridge.Next());
      break;
    case 1:  // unload while connecting
      bridge.Connect("127.0.0.1", port, "/echo");
      break;
    case 2:  // disconnect, then unload with an echo left unread
      bridge.Connect("127.0.0.1", port, "/echo");
      ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << bridge.Describe();
      ASSERT_TRUE(bridge.Send(u"unread"));
      ASSERT_TRUE(bridge.WaitForMessage());
      bridge.Disconnect();
      break;
    case 3:  // a connection that fails, unloaded at once or after the failure
      bridge.Connect("127.0.0.1", ClosedPort(), "/");
      if (cycle % 2 == 0) bridge.Outcome();  // otherwise unloaded at once
      break;
    case 4:  // unload with a send just handed over, its echo on the way
      bridge.Connect("127.0.0.1", port, "/echo");
      ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << bridge.Describe();
      ASSERT_TRUE(bridge.Send(std::u16string(3000, u'x')));
      break;
    case 5:  // load and unload, nothing else
      break;
    case 6:  // connect, disconnect, connect again, unload while connected
      bridge.Connect("127.0.0.1", port, "/echo");
      ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << bridge.Describe();
      bridge.Disconnect();
      bridge.Connect("127.0.0.1", port, "/echo");
      ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << bridge.Describe();
      break;
  }
  bridge.Unload();
}

TEST(Cycles, LoadConnectUnloadInMixedOrdersKeepsHandlesAndThreadsFlat) {
  ASSERT_NE(0, EchoPort()) << "WSB_TEST_PORT is not set: run through tests/servers/run_with_servers";
  const int total = static_cast<int>(EnvNumber("WSB_LOAD_CYCLES", 500));
  HostBridge bridge;
  int handlesAt10 = -1, threadsAt10 = -1, tlsSlotsAt10 = -1;
  std::map<unsigned long, std::string> handleListAt10;
  for (int cycle = 0; cycle < total; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    wsb_test::SetStep("load cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(Cycle(bridge, cycle));
    if (cycle == 9) {
      // The platform's own threads and handles (Wine starts some for networking) exist by now.
      threadsAt10 = SettledThreads(0x7FFFFFFF);
      handlesAt10 = SettledHandles(0x7FFFFFFF);
      handleListAt10 = ProcessHandles();
      tlsSlotsAt10 = wsb_test::FreeTlsSlots();
    }
  }
  const int threads = SettledThreads(threadsAt10);
  const int handles = SettledHandles(handlesAt10);
  const int tlsSlots = wsb_test::FreeTlsSlots();
  std::printf("after %d load cycles: %d handles (%d after 10), %d threads (%d after 10)\n", total, handles,
              handlesAt10, threads, threadsAt10);
  Figure("load-cycles", std::to_string(total));
  Figure("load-cycles-handles", std::to_string(handlesAt10) + " after 10, " + std::to_string(handles) + " after " +
                                    std::to_string(total));
  Figure("load-cycles-threads", std::to_string(threadsAt10) + " after 10, " + std::to_string(threads) + " after " +
                                    std::to_string(total));
  if (tlsSlotsAt10 >= 0) {
    Figure("load-cycles-free-tls-slots", std::to_string(tlsSlotsAt10) + " after 10, " + std::to_string(tlsSlots) +
                                             " after " + std::to_string(total));
    EXPECT_GE(tlsSlots, tlsSlotsAt10) << "thread-local storage slots lost";
  }
  EXPECT_LE(threads, threadsAt10) << "threads grew:" << wsb_test::DescribeThreads();
  EXPECT_LE(handles, handlesAt10) << "handles grew:" << DescribeNewHandles(handleListAt10, ProcessHandles());

  // And the library still works.
  std::string error;
  ASSERT_TRUE(bridge.Load(&error)) << error;
  bridge.Connect("127.0.0.1", EchoPort(), "/echo");
  ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << bridge.Describe();
  ASSERT_TRUE(bridge.Send(u"still fine"));
  EXPECT_EQ("still fine", bridge.Next());
  bridge.Disconnect();
  bridge.Unload();
}

TEST(Cycles, ThousandConnectDisconnectCyclesEndWithNoMoreHandlesThanTheFirstTen) {
  ASSERT_NE(0, EchoPort()) << "WSB_TEST_PORT is not set: run through tests/servers/run_with_servers";
  const int total = static_cast<int>(EnvNumber("WSB_CONNECT_CYCLES", 1000));
  HostBridge bridge;
  std::string error;
  ASSERT_TRUE(bridge.Load(&error)) << error;
  int handlesAt10 = -1, threadsAt10 = -1;
  std::map<unsigned long, std::string> handleListAt10;
  for (int cycle = 0; cycle < total; ++cycle) {
    wsb_test::SetStep("connect cycle " + std::to_string(cycle));
    bridge.Connect("127.0.0.1", EchoPort(), "/echo");
    ASSERT_TRUE(bridge.Reaches(WS_STATUS_CONNECTED)) << "cycle " << cycle << ": " << bridge.Describe();
    if (cycle % 10 == 0) {
      ASSERT_TRUE(bridge.Send(u"ping"));
      ASSERT_EQ("ping", bridge.Next()) << "cycle " << cycle;
    }
    bridge.Disconnect();
    ASSERT_EQ(WS_STATUS_DISCONNECTED, bridge.Status());
    if (cycle == 9) {
      threadsAt10 = SettledThreads(0x7FFFFFFF);
      handlesAt10 = SettledHandles(0x7FFFFFFF);
      handleListAt10 = ProcessHandles();
    }
  }
  const int handles = SettledHandles(handlesAt10);
  const int threads = SettledThreads(threadsAt10);
  std::printf("after %d connect/disconnect cycles: %d handles (%d after 10), %d threads (%d after 10)\n", total,
              handles, handlesAt10, threads, threadsAt10);
  Figure("connect-cycles", std::to_string(total));
  Figure("connect-cycles-handles", std::to_string(handlesAt10) + " after 10, " + std::to_string(handles) + " after " +
                                       std::to_string(total));
  // The count after ten may still include what the platform lets go of a little later (seen under
  // Wine's WinHTTP on two busy processors: 44 after ten, 39 after a thousand); a leak is growth.
  EXPECT_LE(handles, handlesAt10) << "handles (descriptors) grew over " << total << " cycles:"
                                  << DescribeNewHandles(handleListAt10, ProcessHandles());
  EXPECT_LE(threads, threadsAt10);
  bridge.Unload();
}

}  // namespace
}  // namespace wsb_stress
