// The floor under the bridge: the same WinHTTP calls the bridge makes, in a plain loop on the
// program's own thread, with no worker, no inbox and no copy into a host buffer.
//
// Sending converts the UTF-16 text with the platform's WideCharToMultiByte, the function the bridge
// uses, so that the send figures compare like with like.
//
// One source, two programs: winhttp_bare.exe (i686, the system's WinHTTP, run under Wine) and
// provider_bare (Linux, linked straight to the library's POSIX/OpenSSL provider, whose functions
// have the WinHTTP names; see src/platform/platform_api.h).
//
//   winhttp_bare recv    --port P --sizes 16,256 --counts N1,N2 --rounds R
//   winhttp_bare echo    --port P --count N --rounds R
//   winhttp_bare send    --port P --sizes 64,65536 --counts N1,N2 --rounds R
//   winhttp_bare connect --port P [--tls-port Q [--tls-host NAME]] --count N --rounds R
//   winhttp_bare idle    --port P --idle-seconds S [--poll-ms M] [--server-pid PID] --rounds R
//   winhttp_bare feed    --port P --feeds 200:1000,... --feed-seconds S [--server-pid PID] --rounds R
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "platform/platform_api.h"

namespace {

// The most one receive call can return here. A longer message arrives in several pieces, which
// ReceiveMessage adds up.
constexpr DWORD kReceiveBufferBytes = 64 * 1024;

using Text16 = std::basic_string<WCHAR>;
// Widens each char on its own, with no decoding, so it is right for ASCII only.
Text16 Wide(const std::string& ascii) { return Text16(ascii.begin(), ascii.end()); }

// Plain handles with no destructor: a copy refers to the same connection, and Close must be called
// once for each Open. The request handle is not kept, as it is needed only until the upgrade is
// complete.
struct WebSocket {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET socket = nullptr;
};

// Runs the whole blocking sequence from session to upgraded socket, so the time around one call
// covers all of it. The caller owns the result and passes it to Close.
WebSocket Open(int port, const std::string& path, bool secure = false,
               const std::string& host = "127.0.0.1") {
  WebSocket ws;
  ws.session = WinHttpOpen(PLATFORM_WIDE("winhttp_bare"), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (ws.session == nullptr) bench::Fail("WinHttpOpen: %lu", static_cast<unsigned long>(GetLastError()));
  const Text16 wideHost = Wide(host);
  ws.connection = WinHttpConnect(ws.session, wideHost.c_str(), static_cast<INTERNET_PORT>(port), 0);
  if (ws.connection == nullptr) bench::Fail("WinHttpConnect: %lu", static_cast<unsigned long>(GetLastError()));
  const Text16 widePath = Wide(path);
  HINTERNET request = WinHttpOpenRequest(ws.connection, PLATFORM_WIDE("GET"), widePath.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         secure ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) bench::Fail("WinHttpOpenRequest: %lu", static_cast<unsigned long>(GetLastError()));
  // Has to be set before the request is sent: it is what makes WinHTTP ask for the upgrade in the
  // request's headers.
  if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    bench::Fail("WinHttpSetOption(upgrade): %lu", static_cast<unsigned long>(GetLastError()));
  }
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    bench::Fail("WinHttpSendRequest: %lu", static_cast<unsigned long>(GetLastError()));
  }
  if (!WinHttpReceiveResponse(request, nullptr)) {
    bench::Fail("WinHttpReceiveResponse: %lu", static_cast<unsigned long>(GetLastError()));
  }
  // Starts at 0 so that the message below has a defined value to print if the query itself fails.
  // The number flag in the query asks for a DWORD instead of text.
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
      status != 101) {
    bench::Fail("upgrade refused (status %lu)", static_cast<unsigned long>(status));
  }
  ws.socket = WinHttpWebSocketCompleteUpgrade(request, 0);
  if (ws.socket == nullptr) bench::Fail("WinHttpWebSocketCompleteUpgrade: %lu", static_cast<unsigned long>(GetLastError()));
  // The upgrade gave a socket handle of its own, so the request can be closed while the connection
  // stays in use.
  WinHttpCloseHandle(request);
  return ws;
}

// Says goodbye with the normal close status, then releases the handles in the reverse order of
// opening. The result of the close is not looked at, so the handles are released either way.
void Close(WebSocket& ws) {
  WinHttpWebSocketClose(ws.socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  WinHttpCloseHandle(ws.socket);
  WinHttpCloseHandle(ws.connection);
  WinHttpCloseHandle(ws.session);
  // Back to null handles, so the caller's variable no longer holds closed ones.
  ws = WebSocket();
}

void Send(WebSocket& ws, const std::string& text) {
  // Sends the text as one complete message. The cast is there only because the call takes a
  // non-const pointer. The error is the return value itself, not GetLastError.
  const DWORD error = WinHttpWebSocketSend(ws.socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                           const_cast<char*>(text.data()), static_cast<DWORD>(text.size()));
  if (error != 0) bench::Fail("WinHttpWebSocketSend: %lu", static_cast<unsigned long>(error));
}

// Receives one whole text message into buffer (fragments counted, not kept); returns its length.
std::size_t ReceiveMessage(WebSocket& ws, std::vector<char>& buffer) {
  // Sum over the pieces of one message: 150000 bytes need at least three receives into a
  // 65536-byte buffer.
  std::size_t length = 0;
  for (;;) {
    DWORD read = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    // Each receive writes from the start of buffer again, so after a fragmented message only the
    // last piece is there. Callers may use the content only when the message fitted in one
    // receive.
    const DWORD error = WinHttpWebSocketReceive(ws.socket, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                &read, &type);
    if (error != 0) bench::Fail("WinHttpWebSocketReceive: %lu", static_cast<unsigned long>(error));
    length += read;
    // The message type marks the last or only piece, whose bytes are already added above; the
    // fragment type means more follows, and the loop goes on.
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) return length;
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) bench::Fail("the server closed");
    if (type != WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE) bench::Fail("not a text message");
  }
}

void Receive(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  std::vector<char> buffer(kReceiveBufferBytes);
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      WebSocket ws = Open(port, bench::FloodPath(runs.sizes[i], runs.counts[i]));
      const bench::Clock::time_point start = bench::Clock::now();
      Send(ws, "go");
      for (long long m = 0; m < runs.counts[i]; ++m) {
        const std::size_t length = ReceiveMessage(ws, buffer);
        if (static_cast<long long>(length) != runs.sizes[i]) {
          bench::Fail("message %lld has %lu bytes, not %lld", m, static_cast<unsigned long>(length), runs.sizes[i]);
        }
      }
      const double seconds = bench::SecondsSince(start);
      Close(ws);
      bench::PrintReceive(runs.sizes[i], runs.counts[i], round, seconds);
    }
  }
}

// A paced feed read as it comes, one receive after another on the program's thread; the whole
// process's time (and the wineserver's with --server-pid). A message in parts is gathered in
// buffer.
void FeedCost(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long rounds = options.Number("rounds", 1);
  std::vector<char> buffer(kReceiveBufferBytes);
  for (long long round = 0; round < rounds; ++round) {
    for (const bench::Feed& feed : bench::Feeds(options)) {
      WebSocket ws = Open(port, bench::FeedPath(feed));
      bench::FeedMeter meter(feed);
      bench::FeedClock clock(options);
      clock.Start();
      Send(ws, "go");
      while (!meter.Done()) {
        std::size_t length = 0;
        for (;;) {
          DWORD read = 0;
          WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
          const DWORD error = WinHttpWebSocketReceive(ws.socket, buffer.data() + length,
                                                      static_cast<DWORD>(buffer.size() - length), &read, &type);
          if (error != 0) bench::Fail("WinHttpWebSocketReceive: %lu", static_cast<unsigned long>(error));
          length += read;
          if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) break;
          if (type != WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE || length == buffer.size()) {
            bench::Fail("not a text message of the feed");
          }
        }
        meter.Take(buffer.data(), length);
      }
      clock.Stop();
      Close(ws);
      meter.Print(round, clock.Seconds(), clock.ProcessMs(), -1, clock.ServerMs());
    }
  }
}

void Echo(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long count = options.Number("count", 10000);
  const long long rounds = options.Number("rounds", 1);
  const long long warmup = options.Number("warmup", 200);
  const std::string text = bench::Payload(64);
  std::vector<char> buffer(kReceiveBufferBytes);
  for (long long round = 0; round < rounds; ++round) {
    WebSocket ws = Open(port, "/echo");
    std::vector<double> samples;
    // Room for all samples up front, so the vector does not reallocate during the measurement.
    samples.reserve(static_cast<std::size_t>(count));
    // Negative passes are warm-up: with the defaults, 200 round trips go unrecorded before the
    // 10000 that count.
    for (long long i = -warmup; i < count; ++i) {
      const bench::Clock::time_point start = bench::Clock::now();
      // Only one message is under way at a time, so each sample is a full round trip and not
      // throughput.
      Send(ws, text);
      if (ReceiveMessage(ws, buffer) != 64) bench::Fail("echo of the wrong length");
      if (i >= 0) samples.push_back(bench::NanosBetween(start, bench::Clock::now()));
    }
    Close(ws);
    bench::PrintEcho(count, round, samples);
  }
}

void SendThroughput(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  std::vector<char> buffer(kReceiveBufferBytes);
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      // The text comes in as UTF-16, as the host gives it to the bridge, and goes through the same
      // platform conversion, here once into a buffer reused for every message.
      const Text16 text = Wide(bench::Payload(static_cast<std::size_t>(runs.sizes[i])));
      std::vector<char> utf8(3 * text.size());
      WebSocket ws = Open(port, bench::SinkPath(runs.counts[i]));
      const bench::Clock::time_point start = bench::Clock::now();
      for (long long m = 0; m < runs.counts[i]; ++m) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, nullptr);
        if (n <= 0) bench::Fail("WideCharToMultiByte: %lu", static_cast<unsigned long>(GetLastError()));
        const DWORD error = WinHttpWebSocketSend(ws.socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                 utf8.data(), static_cast<DWORD>(n));
        if (error != 0) bench::Fail("WinHttpWebSocketSend: %lu", static_cast<unsigned long>(error));
      }
      const std::size_t length = ReceiveMessage(ws, buffer);
      const double seconds = bench::SecondsSince(start);
      const std::string expected = "done " + std::to_string(runs.counts[i]) + " " + std::to_string(runs.counts[i] * runs.sizes[i]);
      if (std::string(buffer.data(), length) != expected) bench::Fail("the server counted something else");
      Close(ws);
      bench::PrintSend(runs.sizes[i], 1, runs.counts[i], round, seconds);
    }
  }
}

void ConnectTime(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const int tlsPort = static_cast<int>(options.Number("tls-port", 0));
  const long long count = options.Number("count", 100);
  const long long rounds = options.Number("rounds", 1);
  const std::string tlsHost = options.Text("tls-host", "127.0.0.1");
  for (long long round = 0; round < rounds; ++round) {
    // One pass for plain connections, and a second with TLS only when --tls-port is given.
    for (int tls = 0; tls <= (tlsPort != 0 ? 1 : 0); ++tls) {
      std::vector<double> samples;
      for (long long i = 0; i < count; ++i) {
        const bench::Clock::time_point start = bench::Clock::now();
        // The TLS host is also the name connected to, so it must resolve to the load server as
        // well as suit its certificate.
        WebSocket ws = Open(tls ? tlsPort : port, "/idle", tls != 0, tls ? tlsHost : "127.0.0.1");
        // Microseconds for a new session, the connection and the upgrade together. Close comes
        // after the sample, and there is no warm-up, so the first connection counts too.
        samples.push_back(bench::SecondsSince(start) * 1e6);
        Close(ws);
      }
      bench::PrintConnect(tls != 0, count, round, samples);
    }
  }
}

}  // namespace

// The bare loop of an idle connection: a receive pending on its own thread, the host thread
// asleep or, with --poll-ms, looking at what that thread has received at that pace. One round per
// process: the pending receive is left to the process's exit (Wine's WinHTTP cannot end it, and a
// send beside it may never return).
void IdleCost(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  if (options.Number("rounds", 1) != 1) bench::Fail("idle holds one round per process");
  WebSocket ws = Open(port, "/echo");
  std::atomic<bool> received{false};
  std::thread([&ws, &received] {
    std::vector<char> buffer(kReceiveBufferBytes);
    ReceiveMessage(ws, buffer);
    received = true;
  }).detach();
  bench::HoldIdle(options, [&] {
    if (received.load()) bench::Fail("a message came on the idle connection");
  }, 0);
  std::fflush(stdout);
  std::_Exit(0);
}

int main(int argc, char** argv) {
  const bench::Command run = bench::FindCommand(argc, argv, "winhttp_bare recv|echo|send|connect|idle|feed --port P ...",
                                                {{"recv", Receive},
                                                 {"echo", Echo},
                                                 {"send", SendThroughput},
                                                 {"connect", ConnectTime},
                                                 {"idle", IdleCost},
                                                 {"feed", FeedCost}});
  run(bench::Options(argc, argv, 2));
  return 0;
}
