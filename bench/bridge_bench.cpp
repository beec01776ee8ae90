// The bridge's side of the benchmarks: one program for both flavours that loads the library at
// run time like a host application (LoadLibraryW/GetProcAddress on Windows, dlopen/dlsym on Linux)
// and drives the seven exports against the load server (bench/flood_server.cpp).
//
//   bridge_bench recv    --port P --sizes 16,256 --counts N1,N2 --rounds R [--spin 1 | --idle-sleep-ms M]
//   bridge_bench echo    --port P --count N --rounds R
//   bridge_bench send    --port P --sizes 64,65536 --counts N1,N2 --threads 1,4 --rounds R
//   bridge_bench memory  --port P --messages 100000 --size 100 --cycles 100,10000 [--dump DIR]
//   bridge_bench poll    --port P --calls N --rounds R
//   bridge_bench connect --port P [--tls-port Q [--tls-host NAME]] --count N --rounds R
//   bridge_bench idle    --port P --idle-seconds S [--poll-ms M] [--server-pid PID] --rounds R
//   bridge_bench feed    --port P --feeds 200:1000,... --feed-seconds S [--server-pid PID] --rounds R
//
// --library PATH (or WSB_LIBRARY) names the library; by default it is the one next to the program.
// Results are JSON lines on stdout (bench_common.h).
#include "orvanel_wsbridge32.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bridge_library.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

using Text16 = std::basic_string<WsChar16>;

Text16 Wide(const std::string& ascii) { return Text16(ascii.begin(), ascii.end()); }

// The seven exports, resolved by name; loaded once for the whole run and never unloaded.
wsbcat::BridgeFunctions api;

void LoadBridge(const bench::Options& options) {
  std::string path = options.Text("library");
  if (path.empty()) {
    if (const char* env = std::getenv("WSB_LIBRARY"); env != nullptr) path = env;
  }
  const wsbcat::NativePath nativePath =
      path.empty() ? wsbcat::LibraryNextToExecutable() : wsbcat::NativePath(path.begin(), path.end());
  auto* library = new wsbcat::BridgeLibrary;
  std::string error;
  if (!library->Load(nativePath, &error)) bench::Fail("%s", error.c_str());
  api = library->Functions();
}

std::string LastError() {
  char text[512];
  api.WsGetLastError(text, sizeof(text));
  return text;
}

constexpr double kWaitSeconds = 60;  // the longest any single wait below may take

void CheckDeadline(bench::Clock::time_point start, const char* what) {
  if (bench::SecondsSince(start) > kWaitSeconds) {
    bench::Fail("%s: no progress within %.0f s (status %d, last error '%s')", what, kWaitSeconds,
                api.WsGetStatus(), LastError().c_str());
  }
}

void GiveWay() { std::this_thread::yield(); }

// WsConnect, then waits for Connected; returns the seconds it took.
double Connect(int port, const std::string& path, bool secure = false,
               const std::string& hostName = "127.0.0.1") {
  const Text16 host = Wide(hostName);
  const Text16 widePath = Wide(path);
  const bench::Clock::time_point start = bench::Clock::now();
  api.WsConnect(host.c_str(), port, widePath.c_str(), secure ? 1 : 0);
  for (std::uint32_t spins = 0;; ++spins) {
    const int status = api.WsGetStatus();
    if (status == WS_STATUS_CONNECTED) break;
    if (status == WS_STATUS_FAILED || status == WS_STATUS_DISCONNECTED) {
      bench::Fail("connect to %s failed: %s", path.c_str(), LastError().c_str());
    }
    if ((spins & 1023) == 0) CheckDeadline(start, "connect");
    GiveWay();
  }
  return bench::SecondsSince(start);
}

void SendOrFail(const Text16& text) {
  if (api.WsSendMessage(text.c_str()) != 1) bench::Fail("WsSendMessage failed: %s", LastError().c_str());
}

// Waits for one message and returns it.
std::string ReadOne(std::size_t capacity) {
  std::vector<char> buffer(capacity + 1);
  const bench::Clock::time_point start = bench::Clock::now();
  for (std::uint32_t spins = 0; !api.WsHasMessages(); ++spins) {
    if (api.WsGetStatus() != WS_STATUS_CONNECTED) bench::Fail("connection ended: %s", LastError().c_str());
    if ((spins & 1023) == 0) CheckDeadline(start, "read");
    GiveWay();
  }
  const int n = api.WsReadMessage(buffer.data(), static_cast<int>(buffer.size()));
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The host's sleep between polls: Sleep on Windows, as a host calls it (the C++ library's sleep
// goes through winpthreads, which waits on an event: a wineserver request under Wine).
void SleepUntil(bench::Clock::time_point when) {
#if defined(_WIN32)
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - bench::Clock::now()).count();
  if (left > 0) Sleep(static_cast<DWORD>(left));
#else
  std::this_thread::sleep_until(when);
#endif
}

// Reads count messages of size bytes as a host does: WsHasMessages, then WsReadMessage with a
// buffer big enough for the message; when the inbox is empty it gives the processor away, unless
// spin is set (a host that polls in a tight loop), or sleeps idleSleepMs (a host that polls on a
// timer).
void Drain(long long count, long long size, std::vector<char>& buffer,
           std::atomic<long long>* progress = nullptr, bool spin = false, long long idleSleepMs = 0) {
  const int capacity = static_cast<int>(buffer.size());
  const bench::Clock::time_point start = bench::Clock::now();
  long long received = 0;
  std::uint32_t idle = 0;
  while (received < count) {
    if (api.WsHasMessages()) {
      const int n = api.WsReadMessage(buffer.data(), capacity);
      if (n != size) bench::Fail("message %lld has %d bytes, not %lld", received, n, size);
      ++received;
      if (progress != nullptr) progress->store(received, std::memory_order_relaxed);
      continue;
    }
    if ((++idle & 1023) == 0) {
      CheckDeadline(start, "receive");
      if (api.WsGetStatus() != WS_STATUS_CONNECTED && !api.WsHasMessages()) {
        bench::Fail("connection ended after %lld of %lld messages: %s", received, count,
                    LastError().c_str());
      }
    }
    if (idleSleepMs > 0) {
      SleepUntil(bench::Clock::now() + std::chrono::milliseconds(idleSleepMs));
    } else if (!spin) {
      GiveWay();
    }
  }
}

void Receive(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  const bool spin = options.Number("spin", 0) != 0;
  const long long idleSleepMs = options.Number("idle-sleep-ms", 0);
  const Text16 go = Wide("go");
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      std::vector<char> buffer(static_cast<std::size_t>(runs.sizes[i]) + 1);
      Connect(port, bench::FloodPath(runs.sizes[i], runs.counts[i]));
      const bench::Clock::time_point start = bench::Clock::now();
      SendOrFail(go);
      Drain(runs.counts[i], runs.sizes[i], buffer, nullptr, spin, idleSleepMs);
      const double seconds = bench::SecondsSince(start);
      api.WsDisconnect();
      bench::PrintReceive(runs.sizes[i], runs.counts[i], round, seconds);
    }
  }
}

// A paced feed taken as a host takes one: every millisecond the host thread looks at the status,
// then reads with WsHasMessages and WsReadMessage until the inbox is empty, then sleeps until the
// next millisecond. The library's threads' processor time is the process's minus this thread's.
void FeedCost(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long rounds = options.Number("rounds", 1);
  const Text16 go = Wide("go");
  for (long long round = 0; round < rounds; ++round) {
    for (const bench::Feed& feed : bench::Feeds(options)) {
      std::vector<char> buffer(static_cast<std::size_t>(feed.size) + 1);
      Connect(port, bench::FeedPath(feed));
      bench::FeedMeter meter(feed);
      bench::FeedClock clock(options);
      clock.Start();
      SendOrFail(go);
      // The server's bursts start with the go: the host's millisecond runs half a millisecond out of
      // step with them, the average phase of a host's timer that nothing ties to the feed's.
      const bench::Clock::time_point start = bench::Clock::now();
      std::vector<double> pollGaps;  // µs between the host's polls: how late its timer wakes it
      pollGaps.reserve(static_cast<std::size_t>(feed.count) / std::max(1LL, feed.rate / 1000) + 16);
      bench::Clock::time_point lastPoll = start;
      for (bench::Clock::time_point next = start + std::chrono::microseconds(500); !meter.Done();) {
        const bench::Clock::time_point now = bench::Clock::now();
        pollGaps.push_back(bench::NanosBetween(lastPoll, now) / 1e3);
        lastPoll = now;
        if (api.WsGetStatus() != WS_STATUS_CONNECTED && !api.WsHasMessages()) {
          bench::Fail("connection ended after %lld of %lld messages: %s", meter.Received(), feed.count,
                      LastError().c_str());
        }
        while (api.WsHasMessages()) {
          const int n = api.WsReadMessage(buffer.data(), static_cast<int>(buffer.size()));
          meter.Take(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
        }
        CheckDeadline(start, "feed");
        SleepUntil(next);
        next += std::chrono::milliseconds(1);
      }
      clock.Stop();
      api.WsDisconnect();
      meter.Print(round, clock.Seconds(), clock.ProcessMs() - clock.ThreadMs(), clock.ThreadMs(), clock.ServerMs());
      bench::Line()
          .Str("measure", "feed_polls")
          .Num("size", static_cast<double>(feed.size))
          .Num("rate", static_cast<double>(feed.rate))
          .Num("round", static_cast<double>(round))
          .Num("gap_p50_us", bench::Percentile(pollGaps, 0.5))
          .Num("gap_p99_us", bench::Percentile(pollGaps, 0.99))
          .Num("gap_max_us", pollGaps.empty() ? 0 : pollGaps.back())
          .Print();
    }
  }
}

void Echo(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long count = options.Number("count", 10000);
  const long long rounds = options.Number("rounds", 1);
  const long long warmup = options.Number("warmup", 200);
  const Text16 text = Wide(bench::Payload(64));
  std::vector<char> buffer(65);
  for (long long round = 0; round < rounds; ++round) {
    Connect(port, "/echo");
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    const bench::Clock::time_point roundStart = bench::Clock::now();
    for (long long i = -warmup; i < count; ++i) {
      const bench::Clock::time_point start = bench::Clock::now();
      SendOrFail(text);
      // A tight-polling host: spins on WsHasMessages without giving the processor away.
      for (std::uint32_t spins = 1; !api.WsHasMessages(); ++spins) {
        if ((spins & 0xFFFFF) == 0) CheckDeadline(roundStart, "echo");
      }
      // The clock stops once the reply is in the host's buffer, as every other client's does.
      const int n = api.WsReadMessage(buffer.data(), static_cast<int>(buffer.size()));
      const bench::Clock::time_point end = bench::Clock::now();
      if (n != 64) bench::Fail("echo of the wrong length");
      if (i >= 0) samples.push_back(bench::NanosBetween(start, end));
    }
    api.WsDisconnect();
    bench::PrintEcho(count, round, samples);
  }
}

void Send(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  const std::vector<long long> threadCounts = options.Numbers("threads");
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      const Text16 text = Wide(bench::Payload(static_cast<std::size_t>(runs.sizes[i])));
      for (long long threads : threadCounts) {
        const long long perThread = runs.counts[i] / threads;
        const long long total = perThread * threads;
        Connect(port, bench::SinkPath(total));
        std::atomic<bool> failed{false};
        const bench::Clock::time_point start = bench::Clock::now();
        std::vector<std::thread> senders;
        for (long long t = 0; t < threads; ++t) {
          senders.emplace_back([&] {
            for (long long m = 0; m < perThread; ++m) {
              if (api.WsSendMessage(text.c_str()) != 1) {
                failed = true;
                return;
              }
            }
          });
        }
        for (std::thread& sender : senders) sender.join();
        if (failed) bench::Fail("WsSendMessage failed: %s", LastError().c_str());
        const std::string done = ReadOne(256);
        const double seconds = bench::SecondsSince(start);
        const std::string expected = "done " + std::to_string(total) + " " +
                                     std::to_string(total * runs.sizes[i]);
        if (done != expected) bench::Fail("the server counted '%s', not '%s'", done.c_str(), expected.c_str());
        api.WsDisconnect();
        bench::PrintSend(runs.sizes[i], threads, total, round, seconds);
      }
    }
  }
}

// Resident memory of this process in bytes, and its peak.
struct Memory {
  double resident = 0;
  double peak = 0;
  double privateBytes = 0;  // Windows: PagefileUsage; Linux: RssAnon
  // What the allocator holds, so that a leak (bytes in use that only grow) can be told from
  // the allocator settling (free bytes kept, pages touched once): glibc's mallinfo2 on Linux,
  // a walk of every heap of the process on Windows.
  double heapInUse = 0;   // bytes handed out and not freed (mmap'd blocks included)
  double heapFree = 0;    // bytes the allocator keeps free in its arenas
  double heapArenas = 0;  // bytes the heaps hold from the system (arenas; heap regions committed)
};

#if defined(_WIN32)
std::vector<HANDLE> ProcessHeaps() {
  std::vector<HANDLE> heaps(64);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (count > heaps.size()) {
    heaps.resize(count);
    count = GetProcessHeaps(count, heaps.data());
  }
  heaps.resize(std::min<std::size_t>(count, heaps.size()));
  return heaps;
}

struct HeapTotals {
  double busy = 0;       // bytes of the blocks in use
  double free = 0;       // bytes of the free blocks in committed memory
  double committed = 0;  // bytes the heap's regions hold committed
  unsigned long blocks = 0;
};

HeapTotals WalkHeap(HANDLE heap) {
  HeapTotals totals;
  if (!HeapLock(heap)) return totals;
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
      totals.committed += static_cast<double>(entry.Region.dwCommittedSize);
    } else if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
      totals.busy += static_cast<double>(entry.cbData);
      ++totals.blocks;
    } else if ((entry.wFlags & PROCESS_HEAP_UNCOMMITTED_RANGE) == 0) {
      totals.free += static_cast<double>(entry.cbData);
    }
  }
  HeapUnlock(heap);
  return totals;
}
#endif

Memory ReadMemory() {
  Memory memory;
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof(counters))) {
    bench::Fail("GetProcessMemoryInfo failed, error %lu", GetLastError());
  }
  memory.resident = static_cast<double>(counters.WorkingSetSize);
  memory.peak = static_cast<double>(counters.PeakWorkingSetSize);
  // PagefileUsage is the private commit charge (Wine leaves PrivateUsage at 0).
  memory.privateBytes = static_cast<double>(counters.PagefileUsage);
  // The heaps' own figures: busy and free blocks of every heap of the process, and what the
  // heaps hold committed from the system (their regions).
  for (HANDLE heap : ProcessHeaps()) {
    const HeapTotals totals = WalkHeap(heap);
    memory.heapInUse += totals.busy;
    memory.heapFree += totals.free;
    memory.heapArenas += totals.committed;
  }
#else
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    double kib = 0;
    if (key == "VmRSS:" && status >> kib) memory.resident = kib * 1024;
    if (key == "VmHWM:" && status >> kib) memory.peak = kib * 1024;
    if (key == "RssAnon:" && status >> kib) memory.privateBytes = kib * 1024;
  }
  const struct mallinfo2 heap = mallinfo2();
  memory.heapInUse = static_cast<double>(heap.uordblks + heap.hblkhd);
  memory.heapFree = static_cast<double>(heap.fordblks);
  memory.heapArenas = static_cast<double>(heap.arena);
#endif
  return memory;
}

// With --dump DIR, each cycle mark also writes where the memory is, to see which part grows: on
// Linux the allocator's own report (DIR/cycles-N.malloc_info.xml) and the process's mappings
// (DIR/cycles-N.smaps); on Windows the regions and the heaps (DIR/cycles-N.regions).
void DumpMemoryDetail(const std::string& directory, long long cycles) {
#if !defined(_WIN32)
  if (directory.empty()) return;
  const std::string stem = directory + "/cycles-" + std::to_string(cycles);
  if (FILE* report = std::fopen((stem + ".malloc_info.xml").c_str(), "w"); report != nullptr) {
    malloc_info(0, report);
    std::fclose(report);
  }
  std::ifstream smaps("/proc/self/smaps");
  std::ofstream copy(stem + ".smaps");
  copy << smaps.rdbuf();
#else
  // Windows: every region of the address space that is not free (VirtualQuery), and each heap's
  // busy, free and committed bytes, into DIR/cycles-N.regions.
  if (directory.empty()) return;
  const std::string name = directory + "/cycles-" + std::to_string(cycles) + ".regions";
  FILE* out = std::fopen(name.c_str(), "w");
  if (out == nullptr) return;
  MEMORY_BASIC_INFORMATION region{};
  for (char* address = nullptr; VirtualQuery(address, &region, sizeof(region)) == sizeof(region);) {
    if (region.State != MEM_FREE) {
      std::fprintf(out, "region %p %p %lu state %lx type %lx protect %lx\n", region.BaseAddress,
                   region.AllocationBase, static_cast<unsigned long>(region.RegionSize),
                   static_cast<unsigned long>(region.State), static_cast<unsigned long>(region.Type),
                   static_cast<unsigned long>(region.Protect));
    }
    char* const next = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) break;  // the end of the address space
    address = next;
  }
  for (HANDLE heap : ProcessHeaps()) {
    const HeapTotals totals = WalkHeap(heap);
    std::fprintf(out, "heap %p busy %.0f in %lu blocks free %.0f committed %.0f\n", heap, totals.busy,
                 totals.blocks, totals.free, totals.committed);
  }
  std::fclose(out);
#endif
}

// Waits until the worker has ended (the server closed after its flood).
void WaitDisconnected() {
  const bench::Clock::time_point start = bench::Clock::now();
  while (api.WsGetStatus() == WS_STATUS_CONNECTED) {
    CheckDeadline(start, "waiting for the server's close");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void MemoryUse(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long messages = options.Number("messages", 100000);
  const long long size = options.Number("size", 100);
  const std::vector<long long> cycleMarks = options.Numbers("cycles");
  const std::string dumpDirectory = options.Text("dump");
  const Text16 go = Wide("go");

  // The inbox: both figures are taken in the same state, after the server closed a connection
  // and the worker ended; the first connection brings no messages.
  Connect(port, bench::FloodPath(size, 0, true));
  SendOrFail(go);
  WaitDisconnected();
  const Memory before = ReadMemory();
  Connect(port, bench::FloodPath(size, messages, true));
  SendOrFail(go);
  WaitDisconnected();
  const Memory after = ReadMemory();
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  Drain(messages, size, buffer);
  if (api.WsHasMessages()) bench::Fail("more messages than were sent");
  const Memory drained = ReadMemory();
  bench::Line()
      .Str("measure", "inbox")
      .Num("messages", static_cast<double>(messages))
      .Num("size", static_cast<double>(size))
      .Num("rss_before", before.resident)
      .Num("rss_after", after.resident)
      .Num("rss_drained", drained.resident)
      .Num("peak_after", after.peak)
      .Num("private_before", before.privateBytes)
      .Num("private_after", after.privateBytes)
      .Num("overhead_per_message",
           (after.resident - before.resident) / static_cast<double>(messages) - static_cast<double>(size))
      .Num("private_overhead_per_message",
           (after.privateBytes - before.privateBytes) / static_cast<double>(messages) -
               static_cast<double>(size))
      .Print();

  // Connect/disconnect cycles: memory after each mark.
  long long done = 0;
  const bench::Clock::time_point start = bench::Clock::now();
  // The samples' storage is taken once, before the first cycle, for the longest stretch between
  // two marks: storage that grew with the cycles would show as growth (and fragment the heap)
  // where the growth is the benchmark's, not the library's.
  std::size_t longestStretch = 0;
  long long previousMark = 0;
  for (long long mark : cycleMarks) {
    const long long stretch = std::max(mark - previousMark, 0LL);
    longestStretch = std::max(longestStretch, static_cast<std::size_t>(stretch));
    previousMark = mark;
  }
  std::vector<double> connectMs, disconnectMs;
  connectMs.reserve(longestStretch);
  disconnectMs.reserve(longestStretch);
  for (long long mark : cycleMarks) {
    connectMs.clear();
    disconnectMs.clear();
    for (; done < mark; ++done) {
      connectMs.push_back(Connect(port, "/idle") * 1e3);
      const bench::Clock::time_point stop = bench::Clock::now();
      api.WsDisconnect();
      disconnectMs.push_back(bench::SecondsSince(stop) * 1e3);
      if (api.WsGetStatus() != WS_STATUS_DISCONNECTED) bench::Fail("not disconnected after WsDisconnect");
    }
    const double connectP50 = bench::Percentile(connectMs, 0.5);
    const double disconnectP50 = bench::Percentile(disconnectMs, 0.5);
    const Memory memory = ReadMemory();
    DumpMemoryDetail(dumpDirectory, done);
    bench::Line()
        .Str("measure", "cycles")
        .Num("cycles", static_cast<double>(done))
        .Num("seconds", bench::SecondsSince(start))
        .Num("rss", memory.resident)
        .Num("private", memory.privateBytes)
        .Num("heap_in_use", memory.heapInUse)
        .Num("heap_free", memory.heapFree)
        .Num("heap_arenas", memory.heapArenas)
        .Num("connect_ms_p50", connectP50)
        .Num("disconnect_ms_p50", disconnectP50)
        .Print();
  }
}

volatile int callSink;  // keeps the timed calls' results alive

// ns per call of WsGetStatus and WsHasMessages over batches of calls.
template <typename Function>
double TimeCalls(Function function, long long calls) {
  int sink = 0;
  const bench::Clock::time_point start = bench::Clock::now();
  for (long long i = 0; i < calls; ++i) sink += function();
  const double ns = bench::NanosBetween(start, bench::Clock::now()) / static_cast<double>(calls);
  callSink = sink;
  return ns;
}

// The floor for comparison: an uncontended lock and unlock of a std::mutex around a check.
std::mutex referenceLock;
int ReferenceLockedCheck() {
  std::lock_guard<std::mutex> lock(referenceLock);
  return 0;
}

void PollCost(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long calls = options.Number("calls", 1000000);
  const long long rounds = options.Number("rounds", 1);
  const long long floodSize = options.Number("flood-size", 256);
  const long long floodCount = options.Number("flood-count", 500000);
  auto print = [](const char* state, const char* function, long long round, double ns) {
    bench::Line()
        .Str("measure", "poll")
        .Str("state", state)
        .Str("function", function)
        .Num("round", static_cast<double>(round))
        .Num("ns", ns)
        .Print();
  };
  for (long long round = 0; round < rounds; ++round) {
    print("reference", "mutex", round, TimeCalls(ReferenceLockedCheck, calls));

    Connect(port, "/idle");
    print("idle", "WsGetStatus", round, TimeCalls(api.WsGetStatus, calls));
    print("idle", "WsHasMessages", round, TimeCalls(api.WsHasMessages, calls));
    api.WsDisconnect();

    // While receiving: a second host thread drains the whole flood as in recv; this one polls
    // meanwhile. A batch counts only when the flood was still coming in at its end.
    Connect(port, bench::FloodPath(floodSize, floodCount));
    std::atomic<long long> progress{0};
    std::thread drainer([&] {
      std::vector<char> buffer(static_cast<std::size_t>(floodSize) + 1);
      Drain(floodCount, floodSize, buffer, &progress);
    });
    const bench::Clock::time_point start = bench::Clock::now();
    SendOrFail(Wide("go"));
    while (progress.load() < std::min<long long>(floodCount / 20, 1000)) {
      CheckDeadline(start, "flood start");
      GiveWay();
    }
    std::vector<double> status, has;
    const long long batch = std::max<long long>(calls / 10, 1000);
    for (int b = 0; b < 20 && (status.size() < 5 || has.size() < 5); ++b) {
      const double s = TimeCalls(api.WsGetStatus, batch);
      const double h = TimeCalls(api.WsHasMessages, batch);
      if (progress.load() >= floodCount - floodCount / 20) break;
      status.push_back(s);
      has.push_back(h);
    }
    drainer.join();
    const double seconds = bench::SecondsSince(start);
    api.WsDisconnect();
    if (status.empty()) bench::Fail("the flood ended before a batch of polls did");
    print("receiving", "WsGetStatus", round, bench::Percentile(status, 0.5));
    print("receiving", "WsHasMessages", round, bench::Percentile(has, 0.5));
    bench::Line()
        .Str("measure", "poll")
        .Str("state", "receiving")
        .Str("function", "drain_rate")
        .Num("round", static_cast<double>(round))
        .Num("messages_per_s", static_cast<double>(floodCount) / seconds)
        .Print();
  }
}

void ConnectTime(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const int tlsPort = static_cast<int>(options.Number("tls-port", 0));
  const long long count = options.Number("count", 100);
  const long long rounds = options.Number("rounds", 1);
  // Under Wine, WinHTTP turns down the certificate for the IP literal (error 12157): "localhost".
  const std::string tlsHost = options.Text("tls-host", "127.0.0.1");
  for (long long round = 0; round < rounds; ++round) {
    for (int tls = 0; tls <= (tlsPort != 0 ? 1 : 0); ++tls) {
      std::vector<double> samples;
      for (long long i = 0; i < count; ++i) {
        samples.push_back(Connect(tls ? tlsPort : port, "/idle", tls != 0, tls ? tlsHost : "127.0.0.1") * 1e6);
        api.WsDisconnect();
      }
      bench::PrintConnect(tls != 0, count, round, samples);
    }
  }
}

}  // namespace

// One idle connection held as a host holds it: nothing comes, nothing is sent; with --poll-ms the
// host polls WsHasMessages and WsGetStatus at that pace.
void IdleCost(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long rounds = options.Number("rounds", 1);
  for (long long round = 0; round < rounds; ++round) {
    Connect(port, "/echo");
    bench::HoldIdle(options, [] {
      if (api.WsHasMessages() != 0 || api.WsGetStatus() != WS_STATUS_CONNECTED) {
        bench::Fail("the idle connection changed: %s", LastError().c_str());
      }
    }, round);
    if (api.WsGetStatus() != WS_STATUS_CONNECTED) bench::Fail("the idle connection ended: %s", LastError().c_str());
    api.WsDisconnect();
  }
}

int main(int argc, char** argv) {
  const bench::Command run = bench::FindCommand(
      argc, argv, "bridge_bench recv|echo|send|memory|poll|connect|idle|feed --port P ...",
      {{"recv", Receive}, {"echo", Echo}, {"send", Send}, {"memory", MemoryUse},
       {"poll", PollCost}, {"connect", ConnectTime}, {"idle", IdleCost}, {"feed", FeedCost}});
  const bench::Options options(argc, argv, 2);
  LoadBridge(options);
  run(options);
  // Leaves the library loaded: the process ends with it, as a host's would.
  api.WsDisconnect();
  return 0;
}
