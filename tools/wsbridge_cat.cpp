// wsbridge-cat: a command-line WebSocket client on top of Orvanel_WsBridge32, in the spirit of
// wscat and websocat. It is also a reference host program: it loads the library at run time and
// uses nothing but its seven functions. Run with --help for the interface.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bridge_library.h"
#include "text16.h"
#include "ws_url.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace wsbcat {
namespace {

using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::microseconds;
using Milliseconds = std::chrono::milliseconds;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
// Covers SIGTERM as well as Ctrl+C, because both signals set the same flag.
constexpr int kExitInterrupted = 130;

constexpr std::size_t kDefaultMaxMessage = 16u * 1024u * 1024u;
// The cap also keeps the buffer size inside an int, which is how WsReadMessage takes it:
// 1073741824 plus one is well below 2147483647.
constexpr long long kLargestMaxMessage = 1024LL * 1024 * 1024;  // the buffer is one allocation
constexpr int kDefaultPollMs = 20;
constexpr int kDefaultDrainMs = 1000;
constexpr double kDefaultSendTimeoutSeconds = 30;

// Polling: spin on WsHasMessages this long after anything happened, then yield the processor
// until kYieldFor has passed, then sleep, doubling from 1 ms up to --poll-ms.
constexpr Microseconds kSpinFor{1000};
constexpr Microseconds kYieldFor{10000};

// The defaults appear here as plain numbers (30, 1000, 20, 16777216), so a change to one of the
// constants above must be repeated in this text.
const char kUsage[] =
    "usage: wsbridge-cat [options] URL\n"
    "\n"
    "Connects to URL through the Orvanel_WsBridge32 library, sends each line of standard input\n"
    "as one text message and writes each message received to standard output, one per line.\n"
    "\n"
    "URL   ws://HOST[:PORT][/PATH][?QUERY] or wss://...  HOST is a name, an IPv4 address or an\n"
    "      [IPv6] literal; PORT defaults to 80 (ws) or 443 (wss); the path sent is / when absent.\n"
    "\n"
    "Options:\n"
    "  --send TEXT         send TEXT as one message (repeatable); standard input is not read\n"
    "  --count N           end after N messages have been received\n"
    "  --timeout SECONDS   give up with exit status 3 when the run has not ended SECONDS after\n"
    "                      the start (fractions allowed; 0 = no limit). Default: 30 with --send,\n"
    "                      no limit when reading standard input\n"
    "  --lockstep          send the next message only once a message has been received\n"
    "                      (one message in flight: clean round-trip times against an echo server)\n"
    "  --drain-ms MS       at the end of standard input, the quiet spell that ends the run\n"
    "                      (default 1000)\n"
    "  --poll-ms MS        the longest sleep between two looks at the library (default 20); after\n"
    "                      any traffic it polls without sleeping for a few milliseconds first\n"
    "  --max-message BYTES the longest message kept whole (default 16777216 = 16 MiB); the library\n"
    "                      cuts a longer message to this size and drops the rest (a warning is\n"
    "                      printed when a message fills the whole buffer)\n"
    "  --library PATH      the library to load (default: Orvanel_WsBridge32.dll on Windows,\n"
    "                      libOrvanel_WsBridge32.so on Linux, next to this program, else\n"
    "                      the library under its SONAME in the installed library directory)\n"
    "  -v, --verbose       report on standard error each message's size and round-trip time\n"
    "                      (the Nth message received against the Nth sent: an echo server's)\n"
    "  -h, --help          this text\n"
    "  --version           the version of the library's interface this program was built for\n"
    "\n"
    "When the run ends:\n"
    "  --count N given     once N messages have been received\n"
    "  --send              once as many messages have been received as were sent\n"
    "  standard input      after its end, once as many messages have been received as lines\n"
    "                      were sent, or when nothing has been sent or received for --drain-ms\n"
    "  always              when the server closes the connection\n"
    "Then it disconnects (close code 1000) and unloads the library.\n"
    "\n"
    "Input: a trailing CR is stripped from each line; empty lines cannot be sent (the library\n"
    "refuses empty text) and are reported on standard error. Output: the bytes of each message as\n"
    "received (UTF-8), then a newline, flushed per message. Binary messages are dropped by the\n"
    "library and never appear. Status and the library's error text go to standard error.\n"
    "\n"
    "Exit status: 0 normal end (including the server closing the connection); 1 the connection\n"
    "failed or broke, or the library could not be loaded; 2 usage or URL error; 3 timeout;\n"
    "130 interrupted.\n";

// Held across both the print and the flush, so a line reaches standard error whole.
std::mutex stderrLock;

void Say(const std::string& text) {
  std::lock_guard<std::mutex> lock(stderrLock);
  std::fprintf(stderr, "wsbridge-cat: %s\n", text.c_str());
  std::fflush(stderr);
}

// Callers rely on this not returning: ParseInteger, for instance, goes straight on to std::stoll
// after its check. The lock sits in an inner block because std::exit does not unwind the stack;
// without the block the mutex would still be held while static objects are destroyed.
[[noreturn]] void UsageError(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(stderrLock);
    std::fprintf(stderr, "wsbridge-cat: %s\nusage: wsbridge-cat [options] URL  (wsbridge-cat --help for more)\n",
                 what.c_str());
    std::fflush(stderr);
  }
  std::exit(kExitUsage);
}

// Goes through nanoseconds so that the fraction survives: 1234567 ns divided by 1e6 prints as
// "1.235 ms".
std::string FormatMs(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f ms",
                std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1e6);
  return text;
}

// Negative values mean "not given", because 0 is a real choice for both count and timeoutSeconds.
// ParseOptions replaces a negative timeout before returning; a negative count stays and tells Run
// to use the other end conditions.
struct Options {
  std::vector<std::string> sends;
  bool sendMode = false;
  long long count = -1;
  double timeoutSeconds = -1;  // < 0: the mode's default
  bool lockstep = false;
  int drainMs = kDefaultDrainMs;
  int pollMs = kDefaultPollMs;
  std::size_t maxMessage = kDefaultMaxMessage;
  bool verbose = false;
  bool haveLibrary = false;
  NativePath library;
  std::string url;
};

// Accepts digits alone, so a sign, a space or a fraction is refused before any conversion. The
// length limit of twelve keeps std::stoll from overflowing and throwing. The range is checked
// last: for --poll-ms, "60001" passes as a number and then fails against the limit of 60000.
long long ParseInteger(const std::string& option, const std::string& value, long long lowest,
                       long long highest) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 12) {
    UsageError(option + " wants a whole number, not '" + value + "'");
  }
  const long long n = std::stoll(value);
  if (n < lowest || n > highest) {
    UsageError(option + " must be between " + std::to_string(lowest) + " and " +
               std::to_string(highest));
  }
  return n;
}

double ParseSeconds(const std::string& option, const std::string& value) {
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  // The empty test is needed because strtod leaves end on the terminator of an empty string, which
  // looks like a full parse. Writing !(seconds >= 0) instead of seconds < 0 also refuses NaN. The
  // upper limit refuses infinity and keeps the later conversion to clock ticks in range: 1e7
  // seconds is 1e16 ns, which fits in 64 bits.
  if (value.empty() || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 1e7) {
    UsageError(option + " wants a number of seconds, not '" + value + "'");
  }
  return seconds;
}

// args are UTF-8; nativeArgs the same in the platform's form (for --library).
Options ParseOptions(const std::vector<std::string>& args, const std::vector<NativePath>& nativeArgs) {
  Options options;
  bool haveUrl = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i on to the value, so the loop's own ++i then steps past it. The reference arg stays
    // bound to the option's name, which is why it can still be used in error texts after the call.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) UsageError("option " + arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    } else if (arg == "--version") {
      std::printf("wsbridge-cat for Orvanel_WsBridge32 %s\n", WSBRIDGE_VERSION_STRING);
      std::exit(kExitOk);
    } else if (arg == "--send") {
      options.sends.push_back(value());
      options.sendMode = true;
    } else if (arg == "--count") {
      options.count = ParseInteger(arg, value(), 0, 1000000000000LL);
    } else if (arg == "--timeout") {
      options.timeoutSeconds = ParseSeconds(arg, value());
    } else if (arg == "--lockstep") {
      options.lockstep = true;
    } else if (arg == "--drain-ms") {
      options.drainMs = static_cast<int>(ParseInteger(arg, value(), 0, 3600000));
    } else if (arg == "--poll-ms") {
      options.pollMs = static_cast<int>(ParseInteger(arg, value(), 0, 60000));
    } else if (arg == "--max-message") {
      options.maxMessage = static_cast<std::size_t>(ParseInteger(arg, value(), 1, kLargestMaxMessage));
    } else if (arg == "--library") {
      // Called for its effect on i and its check that a value exists. The path itself comes from
      // the same index in nativeArgs, so the two vectors must stay parallel.
      value();
      options.library = nativeArgs[i];
      options.haveLibrary = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--") {
      // Takes the next argument as the URL even when it starts with a dash. Options are not
      // recognised after this point: "-- URL -v" is refused as a second URL.
      if (i + 1 < args.size() && !haveUrl) {
        options.url = args[++i];
        haveUrl = true;
      }
      if (i + 1 < args.size()) UsageError("more than one URL given");
    } else if (arg.size() > 1 && arg[0] == '-') {
      UsageError("unknown option " + arg);
    } else if (haveUrl) {
      UsageError("more than one URL given");
    } else {
      options.url = arg;
      haveUrl = true;
    }
  }
  if (!haveUrl) UsageError("no URL given");
  // Decided after the loop, since --send may come after --timeout on the command line. An explicit
  // "--timeout 0" is not negative, so it survives as "no limit" even with --send.
  if (options.timeoutSeconds < 0) options.timeoutSeconds = options.sendMode ? kDefaultSendTimeoutSeconds : 0;
  return options;
}

// ---- standard input, read on a thread of its own ----

struct InputQueue {
  // Guards all the fields below. The wait in Poller tests wake rather than the queue, so whoever
  // changes lines or ended must set wake under this lock too, or a sleeping poller would not
  // notice until its sleep ran out.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool ended = false;
  bool wake = false;  // set with every change, cleared by the poller
};

// Lines from --send and from standard input both pass through this queue, so the sending code
// treats them alike.
InputQueue input;

// Strips a single CR, so "a\r\r" keeps one. Empty lines are queued as well, which lets SendQueued
// count them and report them by number.
void PushLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::lock_guard<std::mutex> lock(input.lock);
  input.lines.push_back(std::move(line));
  input.wake = true;
  input.changed.notify_all();
}

// Must follow the last PushLine: SendQueued takes an empty queue with ended set as proof that no
// more lines will come.
void EndInput() {
  std::lock_guard<std::mutex> lock(input.lock);
  input.ended = true;
  input.wake = true;
  input.changed.notify_all();
}

// Splits bytes into lines; keeps an unfinished last line in *partial.
void SplitLines(const char* data, std::size_t n, std::string* partial) {
  // A line may span several chunks. With "x" left in *partial, the bytes "ab\ncd" queue the line
  // "xab" and leave "cd" for the next call.
  const char* end = data + n;
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
    if (newline == nullptr) {
      partial->append(data, end);
      return;
    }
    partial->append(data, newline);
    PushLine(std::move(*partial));
    // A moved-from string has an unspecified value, so it is cleared before the next line is built
    // in it.
    partial->clear();
    data = newline + 1;
  }
}

// Reads with the system's own calls (no stdio) so that leaving the process while this thread
// still waits for input touches no stream lock.
void ReadStandardInput() {
  std::string partial;
  std::vector<char> chunk(64 * 1024);
#if defined(_WIN32)
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Succeeds only for a console handle, so failure here selects the plain byte reader for files
  // and pipes.
  if (GetConsoleMode(in, &mode)) {
    // A console delivers UTF-16 whatever its code page.
    std::vector<wchar_t> wide(4096);
    for (;;) {
      DWORD got = 0;
      if (!ReadConsoleW(in, wide.data(), static_cast<DWORD>(wide.size()), &got, nullptr) || got == 0) break;
      if (partial.empty() && wide[0] == 0x1A) break;  // Ctrl+Z at the start of a line: end of input
      const std::string bytes = Utf16ToUtf8(wide.data(), got);
      SplitLines(bytes.data(), bytes.size(), &partial);
    }
  } else {
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(in, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) || got == 0) break;
      SplitLines(chunk.data(), got, &partial);
    }
  }
#else
  for (;;) {
    const ssize_t got = read(0, chunk.data(), chunk.size());
    // The signal handlers are installed without SA_RESTART, so a signal can break off this read.
    // That is not the end of input; the main loop acts on the interrupted flag by itself.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    SplitLines(chunk.data(), static_cast<std::size_t>(got), &partial);
  }
#endif
  // Sends a last line that has no newline: "a\nb" makes two messages. Input ending in a newline
  // leaves partial empty, so no extra empty line is queued.
  if (!partial.empty()) PushLine(std::move(partial));
  EndInput();
}

// ---- interruption ----

std::atomic<bool> interrupted{false};

#if defined(_WIN32)
// Runs on a thread of its own, so it may wake the poller too.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    // Stored before wake is set, so that a poller woken by this handler finds the flag on its next
    // pass.
    interrupted.store(true);
    {
      std::lock_guard<std::mutex> lock(input.lock);
      input.wake = true;
    }
    input.changed.notify_all();
    // TRUE marks the event as handled and keeps the default handler from ending the process at
    // once, which leaves the main loop time to disconnect. Other events go on to the next handler.
    return TRUE;
  }
  return FALSE;
}
#else
// A signal handler may only set the flag; the poller's sleeps are short (--poll-ms).
extern "C" void OnInterrupt(int) { interrupted.store(true); }
#endif

void InstallInterruptHandlers() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with an error instead of
  // killing the process. WriteMessage then returns false and the run can still close the
  // connection.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// ---- polling ----

void GiveUpTimeSlice() {
#if defined(_WIN32)
  SwitchToThread();
#else
  sched_yield();
#endif
}

// Sets the pace of the loop in Run::Go, measured from the last activity: spin for the first 1 ms,
// yield until 10 ms, then sleep. With a limit of 20 ms the sleeps run 1, 2, 4, 8, 16, 20, 20 and
// so on. Activity, or new input that ends a sleep, starts the sequence again. It waits on the
// shared input queue, so one thread at a time should use it.
class Poller {
 public:
  explicit Poller(int pollMs) : pollMs_(pollMs) { Activity(); }

  // Something happened: poll closely again.
  void Activity() {
    last_ = Clock::now();
    sleep_ = Milliseconds(1);
  }

  // Waits a little before the next look, depending on how long it has been quiet. Never waits
  // past until; returns at once when the input thread has something new.
  void Wait(Clock::time_point until) {
    const Clock::time_point now = Clock::now();
    const Clock::duration quiet = now - last_;
    if (quiet < kSpinFor) return;
    // A --poll-ms of 0 stays in this phase for good: the loop yields but does not sleep, trading
    // processor time for quick replies.
    if (quiet < kYieldFor || pollMs_ == 0) {
      GiveUpTimeSlice();
      return;
    }
    Clock::duration wait = std::min<Clock::duration>(sleep_, Milliseconds(pollMs_));
    // Cuts the sleep so that the caller is back in time for its deadline or the end of the quiet
    // spell. If that moment has already passed, the next line returns at once and the caller's own
    // checks end the run.
    if (until - now < wait) wait = until - now;
    if (wait <= Clock::duration::zero()) return;
    std::unique_lock<std::mutex> lock(input.lock);
    // The predicate makes this return immediately if wake was set before the wait began, and go on
    // waiting after a spurious wake-up.
    input.changed.wait_for(lock, wait, [] { return input.wake; });
    if (input.wake) {
      // Clears the notice but leaves the lines queued; SendQueued collects them on a later pass of
      // the loop.
      input.wake = false;
      last_ = Clock::now();
      sleep_ = Milliseconds(1);
    } else {
      sleep_ = std::min<Clock::duration>(sleep_ * 2, Milliseconds(pollMs_));
    }
  }

 private:
  int pollMs_;
  Clock::time_point last_;
  Clock::duration sleep_{Milliseconds(1)};
};

// ---- output ----

bool WriteMessage(const char* data, std::size_t n) {
#if defined(_WIN32)
  // Looked up once, on the first message, and kept for the rest of the run.
  static const bool console = [] {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  }();
  if (console) {
    // A console shows UTF-16 correctly whatever its code page; a file or pipe gets the bytes.
    std::wstring wide;
    const Text16 text = Utf8ToUtf16(std::string(data, n) + "\n");
    wide.assign(text.begin(), text.end());
    DWORD written = 0;
    return WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), wide.data(), static_cast<DWORD>(wide.size()),
                         &written, nullptr) != 0;
  }
#endif
  // An empty message skips the fwrite and still produces its newline, so the output keeps one line
  // end per message.
  if (n > 0 && std::fwrite(data, 1, n, stdout) != n) return false;
  if (std::fputc('\n', stdout) == EOF) return false;
  // Flushing here lets a program reading the pipe see the message at once, and brings a write
  // error to light with the message that met it.
  return std::fflush(stdout) == 0;
}

// ---- the run ----

class Run {
 public:
  // Keeps references to both arguments, so they must outlive the Run. Unload sets the function
  // pointers back to null, so the library must also stay loaded until Go has returned.
  Run(const Options& options, const BridgeFunctions& bridge) : options_(options), bridge_(bridge) {}

  int Go(const WsUrl& url) {
    // One byte more than the longest message, so that a read of bufferSize_ - 1 bytes means a full
    // buffer. The nothrow form turns a failed allocation into a null pointer, reported below,
    // instead of an exception.
    buffer_.reset(new (std::nothrow) char[options_.maxMessage + 1]);
    if (!buffer_) {
      Say("not enough memory for a message buffer of " + std::to_string(options_.maxMessage) + " bytes");
      return kExitFailed;
    }
    bufferSize_ = static_cast<int>(options_.maxMessage + 1);

    const Clock::time_point start = Clock::now();
    const bool hasDeadline = options_.timeoutSeconds > 0;
    // Counted from before the connect, so the handshake uses up part of the limit. Without a limit
    // the deadline is the clock's latest time, which lets the comparisons below work unchanged.
    const Clock::time_point deadline =
        hasDeadline ? start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options_.timeoutSeconds))
                    : Clock::time_point::max();

    const Text16 host = Utf8ToUtf16(url.host);
    const Text16 path = Utf8ToUtf16(url.pathAndQuery);
    // Success or failure is not judged here; the loop learns of it through WsGetStatus.
    bridge_.WsConnect(host.c_str(), url.port, path.c_str(), url.secure ? 1 : 0);

    Poller poller(options_.pollMs);
    bool connected = false;
    Clock::time_point lastReceived = start;
    for (;;) {
      if (interrupted.load()) {
        Say("interrupted");
        return connected ? Finish(kExitInterrupted) : Abandon(kExitInterrupted);
      }
      // The status first: messages received before the connection ended are then all in the
      // inbox by the time it is drained below.
      const int status = bridge_.WsGetStatus();

      if (!connected && (status == WS_STATUS_CONNECTED ||
                         (status == WS_STATUS_DISCONNECTED && !LastError().empty()))) {
        // (Disconnected with a text: connected and already closed again between two looks.)
        connected = true;
        Say(options_.verbose ? "connected in " + FormatMs(Clock::now() - start) : std::string("connected"));
        poller.Activity();
      }

      // Empties the inbox before the status is acted on, so messages that arrived ahead of a close
      // are printed before the run ends.
      while (bridge_.WsHasMessages() != 0) {
        const int n = bridge_.WsReadMessage(buffer_.get(), bufferSize_);
        const Clock::time_point now = Clock::now();
        ++received_;
        lastReceived = now;
        poller.Activity();
        if (!WriteMessage(buffer_.get(), static_cast<std::size_t>(n))) {
          Say("cannot write to standard output");
          return Finish(kExitFailed);
        }
        // A message of exactly the maximum length looks the same as one that was cut, hence "may
        // have been". With --max-message 5 the buffer holds 6 bytes, and both a 5-byte message and
        // a cut 9-byte one give n = 5.
        if (n == bufferSize_ - 1) {
          Say("message " + std::to_string(received_) + " filled the whole buffer (" +
              std::to_string(n) + " bytes) and may have been cut; see --max-message");
        }
        if (options_.verbose) ReportReceived(n, now);
        // Tested after each message, so the run stops at exactly N even when more are waiting in
        // the inbox.
        if (options_.count >= 0 && received_ >= options_.count) return Finish(kExitOk);
      }

      if (!connected) {
        if (status == WS_STATUS_FAILED) {
          Say("failed: " + LastError());
          // The handshake is over at this point, so the ordinary way out can be used rather than
          // Abandon.
          return Finish(kExitFailed);
        }
      } else if (status != WS_STATUS_CONNECTED) {
        const std::string why = LastError();
        // The library's text is what tells an orderly close by the server (exit 0) from a broken
        // connection (exit 1). The comparison is exact: if the library worded it differently, a
        // normal close would be reported as a loss.
        if (why == "Server closed WebSocket connection") {
          Say("closed: " + why);
          return Finish(kExitOk);
        }
        Say("connection lost: " + why);
        return Finish(kExitFailed);
      } else {
        // SendQueued runs on each pass that gets here, whatever the count; its result matters only
        // for --count 0, which ends the run once everything is sent, without waiting for replies.
        if (SendQueued(&poller) && options_.count == 0) return Finish(kExitOk);
        // Also ends a run that sent nothing: with empty input both counters are 0 and the test
        // holds at once.
        if (InputDone() && options_.count < 0 && received_ >= sent_) return Finish(kExitOk);
        // For servers that do not answer every message. If the last line went out at 2.0 s and the
        // last reply came at 2.4 s, a --drain-ms of 1000 ends the run at about 3.4 s.
        if (Draining() && Clock::now() - QuietSince(lastReceived) >= Milliseconds(options_.drainMs)) {
          std::size_t unsent = 0;
          {
            std::lock_guard<std::mutex> lock(input.lock);
            // Outside lockstep SendQueued empties the queue before this point, so lines can remain
            // here only because a reply is still awaited.
            unsent = input.lines.size();
          }
          if (unsent > 0) Say(std::to_string(unsent) + " line(s) not sent: no reply came in lockstep");
          return Finish(kExitOk);
        }
      }

      // Tested after messages and end conditions, so a run that completes in this same pass
      // returns its own status rather than a timeout.
      if (Clock::now() >= deadline) {
        std::string what = connected ? "timed out after " : "timed out connecting after ";
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g s", options_.timeoutSeconds);
        what += seconds;
        if (connected) {
          what += " (" + std::to_string(received_) + " message(s) received";
          if (options_.count >= 0) what += " of " + std::to_string(options_.count);
          what += ")";
        }
        Say(what);
        return connected ? Finish(kExitTimeout) : Abandon(kExitTimeout);
      }

      Clock::time_point wakeBy = deadline;
      // Wakes the loop when the quiet spell is due to end, not up to a full --poll-ms later.
      if (Draining()) wakeBy = std::min(wakeBy, QuietSince(lastReceived) + Milliseconds(options_.drainMs));
      poller.Wait(wakeBy);
    }
  }

 private:
  std::string LastError() const {
    char text[512];
    const int n = bridge_.WsGetLastError(text, sizeof(text));
    // Built from the returned length, with zero or less giving an empty string. Go relies on that
    // emptiness to tell "not connected yet" from "connected and already closed".
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  // Sends what is queued (one at a time in lockstep mode). True once all input has been sent.
  bool SendQueued(Poller* poller) {
    {
      std::lock_guard<std::mutex> lock(input.lock);
      // Records the end of input once, at the moment the run first sees it. Go calls this method
      // only while connected, so input that ended during a slow handshake does not use up the
      // quiet spell.
      if (input.ended && !inputEndSeen_) {
        inputEndSeen_ = true;
        inputEndedAt_ = Clock::now();
      }
    }
    for (;;) {
      // Checked before a line is taken, so a line held back in lockstep stays at the front of the
      // queue.
      if (options_.lockstep && received_ < sent_) return false;
      std::string line;
      {
        // Held just long enough to take one line, not during the send, so the input thread can
        // keep adding lines meanwhile.
        std::lock_guard<std::mutex> lock(input.lock);
        if (input.lines.empty()) {
          if (input.ended) inputDone_ = true;
          return inputDone_;
        }
        line = std::move(input.lines.front());
        input.lines.pop_front();
      }
      // Counts every line taken, including empty and refused ones, so the numbers in the messages
      // match the input. sent_ counts only what the library accepted.
      ++lineNumber_;
      if (line.empty()) {
        Say("line " + std::to_string(lineNumber_) + " is empty: not sent (the library refuses empty text)");
        continue;
      }
      const Text16 text = Utf8ToUtf16(line);
      // WsSendMessage gets a plain pointer with no length, so the text ends for it at the first
      // NUL.
      if (text.find(WsChar16(0)) != Text16::npos) {
        Say("line " + std::to_string(lineNumber_) + " contains a NUL character: sent up to it");
      }
      // Taken before the call, so the round trip includes the time spent inside WsSendMessage.
      const Clock::time_point sentAt = Clock::now();
      if (bridge_.WsSendMessage(text.c_str()) == 0) {
        // Usually the connection is ending (the server closed it): give the library a moment to
        // say so, so that the reason is reported rather than a bare failure.
        const Clock::time_point settle = Clock::now() + Milliseconds(1000);
        while (bridge_.WsGetStatus() == WS_STATUS_CONNECTED && Clock::now() < settle) {
          std::this_thread::sleep_for(Milliseconds(1));
        }
        const bool stillConnected = bridge_.WsGetStatus() == WS_STATUS_CONNECTED;
        Say("message " + std::to_string(lineNumber_) + " was not sent" +
            (stillConnected ? " (WsSendMessage returned 0)" : ": the connection has ended"));
        if (!stillConnected) return false;  // the main loop reports why and ends the run
        // The refused line is dropped, not retried. As sent_ is not raised, the end of the run
        // does not wait for a reply to it.
        continue;
      }
      ++sent_;
      lastSent_ = Clock::now();
      // Entry k belongs to accepted message k + 1. ReportReceived depends on this, so it must grow
      // in step with sent_.
      sendTimes_.push_back(sentAt);
      poller->Activity();
    }
  }

  // All input has been read and handed to the library (or refused).
  bool InputDone() const { return inputDone_; }

  // Standard input has ended and only a quiet spell (--drain-ms) is left to end the run.
  bool Draining() const { return inputEndSeen_ && !options_.sendMode && options_.count < 0; }

  Clock::time_point QuietSince(Clock::time_point lastReceived) const {
    // The latest of the three events starts the quiet spell. Before anything is sent, lastSent_ is
    // still the clock's epoch and so does not win over the others.
    return std::max(std::max(lastReceived, lastSent_), inputEndedAt_);
  }

  void ReportReceived(int n, Clock::time_point now) {
    std::string text = "received #" + std::to_string(received_) + ": " + std::to_string(n) + " bytes";
    // Replies are paired with sends purely by order: the third message received is measured
    // against sendTimes_[2]. A message beyond the number sent has no partner and is reported
    // without a time.
    if (received_ <= static_cast<long long>(sendTimes_.size())) {
      const Clock::duration rtt = now - sendTimes_[static_cast<std::size_t>(received_ - 1)];
      roundTrips_.push_back(rtt);
      text += ", round trip " + FormatMs(rtt);
    }
    Say(text);
  }

  void Summary() {
    if (!options_.verbose) return;
    std::string text = "sent " + std::to_string(sent_) + ", received " + std::to_string(received_);
    if (!roundTrips_.empty()) {
      // Sorted as a copy, leaving roundTrips_ in order of arrival. The median is the element at
      // size / 2, so for 1, 2, 3 and 4 ms it is the upper middle value, 3 ms.
      std::vector<Clock::duration> sorted = roundTrips_;
      std::sort(sorted.begin(), sorted.end());
      text += "; round trip min " + FormatMs(sorted.front()) + ", median " +
              FormatMs(sorted[sorted.size() / 2]) + ", max " + FormatMs(sorted.back());
    }
    Say(text);
  }

  // The normal way out: close the connection and unload (the caller unloads).
  int Finish(int code) {
    bridge_.WsDisconnect();
    Summary();
    return code;
  }

  // Out while the handshake may still run: WsDisconnect and an unload would wait for it to finish
  // inside the platform's HTTP stack, so the process simply ends.
  [[noreturn]] int Abandon(int code) {
    // std::_Exit runs no destructors or exit handlers, so BridgeLibrary does not unload, and it
    // need not flush the streams, which is why that is done by hand. The int return type lets the
    // call stand beside Finish in a conditional expression.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }

  const Options& options_;
  const BridgeFunctions& bridge_;
  std::unique_ptr<char[]> buffer_;
  int bufferSize_ = 0;
  long long sent_ = 0;
  long long received_ = 0;
  long long lineNumber_ = 0;
  bool inputDone_ = false;
  bool inputEndSeen_ = false;
  Clock::time_point inputEndedAt_;
  Clock::time_point lastSent_;
  // Both vectors grow for the whole run; roundTrips_ is filled only with --verbose.
  std::vector<Clock::time_point> sendTimes_;
  std::vector<Clock::duration> roundTrips_;
};

// The library next to the program (the build tree, a Windows bundle's bin/), else, on Linux, in
// the installed layout: the library under its SONAME in the library directory beside bin/
// (WSBRIDGE_INSTALLED_LIBDIR, relative to bin/, e.g. ../lib/x86_64-linux-gnu).
NativePath DefaultLibrary() {
  const NativePath beside = LibraryNextToExecutable();
#if defined(_WIN32)
  return beside;
#else
  // Tests only that the file exists. If it does but cannot be loaded, Load reports that and the
  // installed copy is not tried.
  if (access(beside.c_str(), F_OK) == 0) return beside;
  const std::size_t slash = beside.find_last_of('/');
  // The folder keeps its trailing slash, so /opt/x/bin/ is followed directly by the relative
  // directory. WSBRIDGE_INSTALLED_LIBDIR must be a string literal, as it is joined to the text
  // beside it at compile time.
  return beside.substr(0, slash == NativePath::npos ? 0 : slash + 1) +
         WSBRIDGE_INSTALLED_LIBDIR "/libOrvanel_WsBridge32.so." + std::to_string(WSBRIDGE_VERSION_MAJOR);
#endif
}

int Main(const std::vector<std::string>& args, const std::vector<NativePath>& nativeArgs) {
  // Options and URL are checked before the library is loaded, so --help and usage errors work
  // without it.
  const Options options = ParseOptions(args, nativeArgs);
  WsUrl url;
  std::string error;
  if (!ParseWsUrl(options.url, &url, &error)) {
    Say("bad URL: " + error);
    return kExitUsage;
  }

  InstallInterruptHandlers();
  BridgeLibrary library;
  if (!library.Load(options.haveLibrary ? options.library : DefaultLibrary(), &error)) {
    Say(error);
    return kExitFailed;
  }

  if (options.sendMode) {
    // Everything is queued and the end marked before the run starts, so no input thread is needed
    // in this mode.
    for (const std::string& text : options.sends) PushLine(text);
    EndInput();
  } else {
    // Detached because the thread may still be blocked in a read when the run ends; joining it
    // would hang until more input came.
    std::thread(ReadStandardInput).detach();
  }

  int code;
  {
    // The inner block destroys Run before Unload clears the function pointers it refers to.
    Run run(options, library.Functions());
    code = run.Go(url);
  }
  library.Unload();
  std::fflush(stdout);
  return code;
}

}  // namespace
}  // namespace wsbcat

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  // Binary mode stops the C runtime from turning each "\n" written into "\r\n", so redirected
  // output holds the bytes as received.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  std::vector<wsbcat::NativePath> nativeArgs;
  for (int i = 0; i < argc; ++i) {
    // Both vectors get an entry for each argument, which keeps the shared index used for --library
    // valid.
    nativeArgs.emplace_back(argv[i]);
    args.push_back(wsbcat::Utf16ToUtf8(argv[i], std::wcslen(argv[i])));
  }
  return wsbcat::Main(args, nativeArgs);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Here NativePath is std::string, so one vector serves as both forms of the arguments.
  return wsbcat::Main(args, args);
}
#endif
