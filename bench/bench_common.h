// Small pieces shared by the benchmark programs (Linux and Windows): command-line options,
// result lines, clocks, percentiles and WebSocket frame headers.
//
// Every program prints one JSON object per line on stdout for each result; bench/run_bench.py
// reads them. Errors go to stderr and end the program with a non-zero status.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <time.h>
#endif

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double NanosBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

[[noreturn]] inline void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("error: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stdout);
  std::exit(1);
}

// --name value options after the sub-command.
class Options {
 public:
  Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string key = argv[i];
      if (key.rfind("--", 0) != 0) Fail("unexpected argument %s", argv[i]);
      key = key.substr(2);
      if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        values_[key] = argv[++i];
      } else {
        values_[key] = "1";
      }
    }
  }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  std::string Text(const std::string& key, const std::string& fallback = "") const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  long long Number(const std::string& key, long long fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : std::atoll(it->second.c_str());
  }
  std::vector<long long> Numbers(const std::string& key) const {
    std::vector<long long> out;
    std::string text = Text(key);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      if (comma > start) out.push_back(std::atoll(text.substr(start, comma - start).c_str()));
      start = comma + 1;
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The runs of a measure over message sizes: --sizes and --counts (the same length; counts[i]
// messages of sizes[i] bytes) and --rounds (1 unless given).
struct SizedRuns {
  explicit SizedRuns(const Options& options)
      : sizes(options.Numbers("sizes")), counts(options.Numbers("counts")),
        rounds(options.Number("rounds", 1)) {
    if (sizes.size() != counts.size()) Fail("--sizes and --counts differ in length");
  }
  std::vector<long long> sizes;
  std::vector<long long> counts;
  long long rounds;
};

// A program's sub-command (argv[1]) and the function that runs it.
using Command = void (*)(const Options& options);
struct NamedCommand {
  const char* name;
  Command run;
};

// The function of the sub-command argv[1] names; fails with usage when there is none, and for a
// name not among commands.
inline Command FindCommand(int argc, char** argv, const char* usage,
                           std::initializer_list<NamedCommand> commands) {
  if (argc < 2) Fail("usage: %s", usage);
  for (const NamedCommand& command : commands) {
    if (std::strcmp(argv[1], command.name) == 0) return command.run;
  }
  Fail("unknown command %s", argv[1]);
}

// One result line: {"key": value, ...}. Values are numbers or plain strings (no escaping needed).
class Line {
 public:
  Line& Str(const char* key, const std::string& value) {
    Sep();
    text_ += "\"" + std::string(key) + "\": \"" + value + "\"";
    return *this;
  }
  Line& Num(const char* key, double value) {
    Sep();
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.9g", value);
    text_ += "\"" + std::string(key) + "\": " + buffer;
    return *this;
  }
  void Print() {
    std::printf("{%s}\n", text_.c_str());
    std::fflush(stdout);
  }

 private:
  void Sep() {
    if (!text_.empty()) text_ += ", ";
  }
  std::string text_;
};

// The value at fraction q (0..1) of sorted samples, nearest rank.
inline double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
  if (rank >= samples.size()) rank = samples.size() - 1;
  return samples[rank];
}

// The result lines every client under test prints the same way, whatever it is (the bridge, bare
// WinHTTP, the bare provider, a raw reader): run_bench.py compares them line by line. A reader
// whose read size is chosen on its command line names it (buffer, bytes).
inline void PrintReceive(std::size_t size, long long count, long long round, double seconds,
                         std::size_t buffer = 0) {
  Line line;
  line.Str("measure", "recv")
      .Num("size", static_cast<double>(size))
      .Num("count", static_cast<double>(count))
      .Num("round", static_cast<double>(round))
      .Num("seconds", seconds);
  if (buffer != 0) line.Num("buffer", static_cast<double>(buffer));
  line.Print();
}

// Round-trip samples of 64-byte echoes, in nanoseconds (sorted by the percentiles).
inline void PrintEcho(long long count, long long round, std::vector<double>& samples) {
  Line()
      .Str("measure", "echo")
      .Num("size", 64)
      .Num("count", static_cast<double>(count))
      .Num("round", static_cast<double>(round))
      .Num("p50_ns", Percentile(samples, 0.50))
      .Num("p99_ns", Percentile(samples, 0.99))
      .Num("p999_ns", Percentile(samples, 0.999))
      .Print();
}

inline void PrintSend(std::size_t size, long long threads, long long count, long long round, double seconds) {
  Line()
      .Str("measure", "send")
      .Num("size", static_cast<double>(size))
      .Num("threads", static_cast<double>(threads))
      .Num("count", static_cast<double>(count))
      .Num("round", static_cast<double>(round))
      .Num("seconds", seconds)
      .Print();
}

// Connect-time samples in microseconds.
inline void PrintConnect(bool tls, long long count, long long round, std::vector<double>& samples) {
  Line()
      .Str("measure", "connect")
      .Str("scheme", tls ? "wss" : "ws")
      .Num("count", static_cast<double>(count))
      .Num("round", static_cast<double>(round))
      .Num("p50_us", Percentile(samples, 0.5))
      .Print();
}

// The printable payload the load server sends and the clients send: 'a'..'z' over and over.
inline std::string Payload(std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Writes a frame header (FIN set) for opcode and payload length; returns its length (2..14).
inline std::size_t FrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                               const std::uint8_t* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint8_t maskBit = mask != nullptr ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length < 65536) {
    out[n++] = static_cast<std::uint8_t>(maskBit | 126);
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = static_cast<std::uint8_t>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  if (mask != nullptr) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

inline std::size_t FrameHeaderSize(std::uint64_t length, bool masked) {
  return (length < 126 ? 2 : length < 65536 ? 4 : 10) + (masked ? 4 : 0);
}

// A masked client frame (mask 0x12345678), as a raw client sends it.
inline std::string MaskedFrame(std::uint8_t opcode, const std::string& payload) {
  static const std::uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame(14 + payload.size(), '\0');
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(&frame[0]);
  std::size_t n = FrameHeader(out, opcode, payload.size(), kMask);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out[n + i] = static_cast<std::uint8_t>(payload[i] ^ kMask[i % 4]);
  }
  frame.resize(n + payload.size());
  return frame;
}

// Resource paths of the load server (bench/flood_server.cpp):
//   /flood?size=S&count=N[&close=1]  waits for one client message, then sends N text messages of
//                                    S bytes (then a close frame with close=1)
//   /echo                            sends every client message back
//   /sink?count=N                    counts client messages; after N it sends "done N BYTES"
//   /idle                            answers pings and the close, nothing else
inline std::string FloodPath(long long size, long long count, bool close = false) {
  return "/flood?size=" + std::to_string(size) + "&count=" + std::to_string(count) +
         (close ? "&close=1" : "");
}
inline std::string SinkPath(long long count) { return "/sink?count=" + std::to_string(count); }

#if defined(_WIN32)
inline double FileTimeSeconds(const FILETIME& t) {
  return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}
#endif

// Processor time (user and system) this process has used so far, in seconds.
inline double ProcessCpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) Fail("GetProcessTimes failed");
  return FileTimeSeconds(kernel) + FileTimeSeconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

// Processor time of another process of the machine (the wineserver, for a program under Wine),
// in seconds. -1 when it cannot be read.
inline double OtherProcessCpuSeconds(long long pid) {
#if defined(_WIN32)
  const std::string proc = "Z:/proc/" + std::to_string(pid);
#else
  const std::string proc = "/proc/" + std::to_string(pid);
#endif
  // The scheduler's figure in ns, where the kernel keeps it (a single-threaded process such as
  // the wineserver: its main thread's is the process's); else the ticks of stat.
  std::ifstream schedstat(proc + "/schedstat");
  double onCpu = -1;
  if (schedstat >> onCpu) return onCpu / 1e9;
  std::ifstream file(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(')');  // the name in brackets may hold anything
  if (end == std::string::npos) return -1;
  const char* field = stat.c_str() + end + 2;  // field 3, the state
  for (int i = 3; i < 14 && *field; ++i) field = std::strchr(field, ' ') ? std::strchr(field, ' ') + 1 : "";
  char* next = nullptr;
  const double utime = std::strtod(field, &next);
  const double stime = std::strtod(next, nullptr);
  return (utime + stime) / 100.0;
}

// --- The paced feed (/feed): what a host sees from a real feed ------------------------------

// The wall clock in ns since 1970, the one clock the load server and a program under Wine share
// (Wine's QueryPerformanceCounter has its own origin).
inline long long WallNanos() {
#if defined(_WIN32)
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<long long>(ticks - 116444736000000000ULL) * 100;  // 100 ns ticks since 1601
#else
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
#endif
}

// A feed message's payload starts with its number and the server's send time:
// "NNNNNNNNNN TTTTTTTTTTTTTTTTTTT " (number, wall clock ns), then 'a'..'z' up to its size.
constexpr std::size_t kFeedStampBytes = 31;
inline void WriteFeedStamp(char* payload, long long number, long long sentNanos) {
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%010lld %019lld ", number, sentNanos);
  std::memcpy(payload, stamp, kFeedStampBytes);
}

// Processor time of the feed's host thread (the program's main thread), and of the whole
// process, in seconds, at ns resolution. Under Wine, GetThreadTimes and GetProcessTimes count 10
// ms ticks, and /proc/self is the wineserver's (it opens the files), so the figures come from the
// scheduler's own of the program's Unix process: the one whose name is the program's and whose
// command line has the same --port (its Windows main thread is the Unix main thread).
#if defined(_WIN32)
inline double SchedstatSeconds(const std::string& path) {
  std::ifstream file(path);
  double onCpu = -1;
  return file >> onCpu ? onCpu / 1e9 : -1;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The names of a /proc directory's entries (Z: is the Unix root under Wine).
inline std::vector<std::string> ProcEntries(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (found.cFileName[0] != '.') names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

inline long long WineUnixPid(const std::string& port) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  std::string name(path, length);
  name = name.substr(name.find_last_of("\\/") + 1).substr(0, 15);  // a Unix comm holds 15
  const std::string argument = std::string("--port", 7) + port + std::string(1, '\0');
  for (const std::string& entry : ProcEntries("Z:\\proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = ReadWholeFile("Z:/proc/" + entry + "/comm");
    if (comm.compare(0, name.size(), name) != 0 || comm.size() != name.size() + 1) continue;
    if (ReadWholeFile("Z:/proc/" + entry + "/cmdline").find(argument) != std::string::npos) {
      return std::atoll(entry.c_str());
    }
  }
  return -1;
}
#endif

class CpuClock {
 public:
  explicit CpuClock(const Options& options) {
#if defined(_WIN32)
    unixPid_ = WineUnixPid(options.Text("port"));
#else
    (void)options;
#endif
  }

  double MainThreadSeconds() const {
#if defined(_WIN32)
    const std::string pid = std::to_string(unixPid_);
    const double scheduled = unixPid_ > 0 ? SchedstatSeconds("Z:/proc/" + pid + "/task/" + pid + "/schedstat") : -1;
    if (scheduled >= 0) return scheduled;
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return FileTimeSeconds(kernel) + FileTimeSeconds(user);
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
  }

  double ProcessSeconds() const {
#if defined(_WIN32)
    if (unixPid_ <= 0) return ProcessCpuSeconds();
    const std::string tasks = "Z:/proc/" + std::to_string(unixPid_) + "/task/";
    double total = 0;
    // A thread that ended before the call is missing here, as it is in the figure before: the
    // measured threads all live across the feed.
    for (const std::string& task : ProcEntries("Z:\\proc\\" + std::to_string(unixPid_) + "\\task")) {
      total += std::max(0.0, SchedstatSeconds(tasks + task + "/schedstat"));
    }
    return total;
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
  }

 private:
#if defined(_WIN32)
  long long unixPid_ = -1;
#endif
};

// The feeds of a run: --feeds SIZE:RATE,... (bytes, messages per second), each for
// --feed-seconds (count = rate x seconds), --rounds times.
struct Feed {
  long long size;
  long long rate;
  long long count;
};
inline std::vector<Feed> Feeds(const Options& options) {
  std::vector<Feed> feeds;
  const double seconds = std::atof(options.Text("feed-seconds", "2").c_str());
  const std::string text = options.Text("feeds");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) Fail("--feeds wants SIZE:RATE items, not %s", item.c_str());
    Feed feed{std::atoll(item.c_str()), std::atoll(item.c_str() + colon + 1), 0};
    if (feed.size < static_cast<long long>(kFeedStampBytes) || feed.rate <= 0) Fail("feed %s", item.c_str());
    feed.count = std::max(1LL, static_cast<long long>(static_cast<double>(feed.rate) * seconds));
    feeds.push_back(feed);
    start = comma + 1;
  }
  if (feeds.empty()) Fail("--feeds names no feed");
  return feeds;
}

//   /feed?size=S&rate=R&count=N      waits for one client message, then sends N text messages of
//                                    S bytes at R a second, a burst every millisecond, each
//                                    stamped (WriteFeedStamp)
inline std::string FeedPath(const Feed& feed) {
  return "/feed?size=" + std::to_string(feed.size) + "&rate=" + std::to_string(feed.rate) +
         "&count=" + std::to_string(feed.count);
}

// Checks every message of a feed (its size, its number in order) and keeps the delay from the
// server's send to the moment the client has it, in µs.
class FeedMeter {
 public:
  explicit FeedMeter(const Feed& feed) : feed_(feed) { delays_.reserve(static_cast<std::size_t>(feed.count)); }

  void Take(const char* data, std::size_t length) {
    const long long now = WallNanos();
    if (static_cast<long long>(length) != feed_.size) {
      Fail("feed message %lld has %zu bytes, not %lld", received_, length, feed_.size);
    }
    char stamp[kFeedStampBytes + 1];
    std::memcpy(stamp, data, kFeedStampBytes);
    stamp[kFeedStampBytes] = '\0';
    long long number = -1;
    long long sent = 0;
    if (std::sscanf(stamp, "%lld %lld", &number, &sent) != 2 || number != received_) {
      Fail("feed message %lld out of order (it says %lld)", received_, number);
    }
    delays_.push_back(static_cast<double>(now - sent) / 1e3);
    ++received_;
  }
  bool Done() const { return received_ >= feed_.count; }
  long long Received() const { return received_; }

  // One result line. cpuMs: the library's own threads (or a peer's whole process) over the feed;
  // pollCpuMs: the host's polling thread (< 0: none); serverCpuMs: the wineserver's (< 0: none).
  void Print(long long round, double seconds, double cpuMs, double pollCpuMs, double serverCpuMs) {
    Line line;
    line.Str("measure", "feed")
        .Num("size", static_cast<double>(feed_.size))
        .Num("rate", static_cast<double>(feed_.rate))
        .Num("count", static_cast<double>(feed_.count))
        .Num("round", static_cast<double>(round))
        .Num("seconds", seconds)
        .Num("cpu_ms", cpuMs);
    if (pollCpuMs >= 0) line.Num("poll_cpu_ms", pollCpuMs);
    if (serverCpuMs >= 0) line.Num("server_cpu_ms", serverCpuMs);
    const double p50 = Percentile(delays_, 0.5);
    const double p99 = Percentile(delays_, 0.99);
    const double max = delays_.empty() ? 0 : delays_.back();  // sorted by the percentiles
    line.Num("p50_us", p50).Num("p99_us", p99).Num("max_us", max).Print();
  }

 private:
  Feed feed_;
  long long received_ = 0;
  std::vector<double> delays_;
};

// The processor time a feed costs: this process's (and its main thread's apart), and the
// wineserver's with --server-pid, from Start to Stop.
class FeedClock {
 public:
  explicit FeedClock(const Options& options) : cpu_(options), serverPid_(options.Number("server-pid", 0)) {}
  void Start() {
    server_ = serverPid_ > 0 ? OtherProcessCpuSeconds(serverPid_) : -1;
    process_ = cpu_.ProcessSeconds();
    thread_ = cpu_.MainThreadSeconds();
    start_ = Clock::now();
  }
  void Stop() {
    seconds_ = SecondsSince(start_);
    thread_ = cpu_.MainThreadSeconds() - thread_;
    process_ = cpu_.ProcessSeconds() - process_;
    server_ = server_ >= 0 ? OtherProcessCpuSeconds(serverPid_) - server_ : -1;
  }
  double Seconds() const { return seconds_; }
  double ProcessMs() const { return process_ * 1e3; }
  double ThreadMs() const { return thread_ * 1e3; }
  double ServerMs() const { return server_ >= 0 ? server_ * 1e3 : -1; }

 private:
  CpuClock cpu_;
  long long serverPid_;
  double server_ = -1;
  double process_ = 0;
  double thread_ = 0;
  double seconds_ = 0;
  Clock::time_point start_;
};

// Holds an open, idle connection for --idle-seconds: the host thread sleeps, or with --poll-ms M
// wakes every M ms and calls poll. Prints the processor time the process used meanwhile, and that
// of --server-pid (the wineserver) when given.
inline void HoldIdle(const Options& options, const std::function<void()>& poll, long long round) {
  const double seconds = static_cast<double>(options.Number("idle-seconds", 30));
  const long long pollMs = options.Number("poll-ms", 0);
  const long long serverPid = options.Number("server-pid", 0);
  const double serverBefore = serverPid > 0 ? OtherProcessCpuSeconds(serverPid) : -1;
  const double before = ProcessCpuSeconds();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (pollMs <= 0) {
    std::this_thread::sleep_until(end);
  } else {
    for (Clock::time_point next = start; next < end;) {
      poll();
      next += std::chrono::milliseconds(pollMs);
      std::this_thread::sleep_until(next);
    }
  }
  const double wall = SecondsSince(start);
  const double cpu = ProcessCpuSeconds() - before;
  const double serverAfter = serverPid > 0 ? OtherProcessCpuSeconds(serverPid) : -1;
  Line line;
  line.Str("measure", "idle").Num("poll_ms", static_cast<double>(pollMs)).Num("round", static_cast<double>(round))
      .Num("seconds", wall).Num("cpu_ms", std::max(0.0, std::round(cpu * 1e6) / 1e3));
  if (serverBefore >= 0 && serverAfter >= 0) line.Num("server_cpu_ms", std::max(0.0, (serverAfter - serverBefore) * 1000));
  line.Print();
}

}  // namespace bench
