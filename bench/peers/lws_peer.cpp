// libwebsockets' client API (Debian's libwebsockets 4.1) on the benchmarks' load server, with the
// same commands and result lines as bridge_bench: one thread, one context, lws_service driving the
// connection's callback. Messages are taken in the receive callback, in place, in the pieces lws
// hands over; a message is whole when lws says its last piece has come
// (lws_is_final_fragment with nothing left of the frame).
//
//   lws_peer recv    --port P --sizes 16,256 --counts N1,N2 --rounds R
//   lws_peer echo    --port P --count N --rounds R [--warmup W]
//   lws_peer send    --port P --sizes 64,65536 --counts N1,N2 --rounds R
//   lws_peer connect --port P [--tls-port Q --ca ca.pem] --count N --rounds R
//   lws_peer feed    --port P --feeds 200:1000,... --feed-seconds S --rounds R
//
// The context reads the socket 256 KiB at a time (pt_serv_buf_size; lws's default is 4 KiB) and
// hands messages over in pieces of up to 256 KiB (rx_buffer_size): its default sizes are far
// slower on large messages, and no developer after throughput would keep them.
#include <libwebsockets.h>

#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr unsigned int kBufferBytes = 256 * 1024;
constexpr double kStepSeconds = 60;  // the longest one connection may take

enum class Mode { kReceive, kEcho, kSend, kConnect, kFeed };

// One connection's state, shared with the callback through the connection's user data.
struct Session {
  Mode mode = Mode::kReceive;
  long long size = 0;    // expected (recv) or sent (echo, send) message size
  long long count = 0;   // messages to receive (recv), round trips (echo), messages to send (send)
  long long warmup = 0;  // echo round trips before the measured ones
  std::vector<unsigned char> out;  // LWS_PRE bytes, then the message to send
  std::string expected;            // send: the server's answer

  bool established = false;
  bool done = false;    // the measured part is over; the connection is being closed
  bool closed = false;  // lws has let go of the connection
  std::string failure;

  long long received = 0;  // whole messages
  long long sent = 0;
  std::size_t partial = 0;  // bytes of the message coming in
  std::string answer;
  bench::Clock::time_point start;
  bench::Clock::time_point end;
  std::vector<double> samples;
  bench::FeedMeter* feed = nullptr;  // kFeed: checks each message
  bench::FeedClock* clock = nullptr; // kFeed: from the go to the last message
  std::string message;               // kFeed: the message coming in
};

void Write(lws* wsi, Session& s, std::size_t length) {
  if (lws_write(wsi, s.out.data() + LWS_PRE, length, LWS_WRITE_TEXT) < static_cast<int>(length)) {
    s.failure = "lws_write failed";
  }
}

void Finish(lws* wsi, Session& s) {
  s.end = bench::Clock::now();
  s.done = true;
  lws_callback_on_writable(wsi);
}

// A whole message has come in.
void OnMessage(lws* wsi, Session& s, std::size_t length) {
  switch (s.mode) {
    case Mode::kReceive:
      if (static_cast<long long>(length) != s.size) {
        s.failure = "message " + std::to_string(s.received) + ": " + std::to_string(length) + " bytes";
        return;
      }
      if (++s.received == s.count) Finish(wsi, s);
      break;
    case Mode::kEcho: {
      const bench::Clock::time_point now = bench::Clock::now();
      if (length != 64) {
        s.failure = "echo of the wrong length";
        return;
      }
      if (s.received >= s.warmup) s.samples.push_back(bench::NanosBetween(s.start, now));
      if (++s.received == s.warmup + s.count) {
        Finish(wsi, s);
      } else {
        lws_callback_on_writable(wsi);
      }
      break;
    }
    case Mode::kSend:
      if (s.answer != s.expected) s.failure = "server counted \"" + s.answer + "\", expected \"" + s.expected + "\"";
      Finish(wsi, s);
      break;
    case Mode::kFeed:
      s.feed->Take(s.message.data(), s.message.size());
      s.message.clear();
      if (s.feed->Done()) {
        s.clock->Stop();
        Finish(wsi, s);
      }
      break;
    case Mode::kConnect:
      break;
  }
}

int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
  Session* s = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      if (s != nullptr) {
        s->failure = "connection error: " + std::string(in != nullptr ? static_cast<const char*>(in) : "?");
        s->closed = true;
      }
      return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      s->established = true;
      if (s->mode == Mode::kConnect) {
        Finish(wsi, *s);
      } else {
        lws_callback_on_writable(wsi);
      }
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (s->done || !s->failure.empty()) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
        return -1;
      }
      if (s->mode == Mode::kReceive || s->mode == Mode::kFeed) {
        if (s->sent++ == 0) {
          if (s->clock != nullptr) s->clock->Start();
          s->start = bench::Clock::now();
          s->out.assign(LWS_PRE, 0);
          s->out.insert(s->out.end(), {'g', 'o'});
          Write(wsi, *s, 2);
        }
      } else if (s->mode == Mode::kEcho) {
        s->start = bench::Clock::now();
        Write(wsi, *s, 64);
      } else if (s->mode == Mode::kSend && s->sent < s->count) {
        if (s->sent == 0) s->start = bench::Clock::now();
        Write(wsi, *s, static_cast<std::size_t>(s->size));
        if (++s->sent < s->count) lws_callback_on_writable(wsi);
      }
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      if (lws_frame_is_binary(wsi)) s->failure = "binary message";
      s->partial += length;
      if (s->mode == Mode::kSend) s->answer.append(static_cast<const char*>(in), length);
      if (s->mode == Mode::kFeed) s->message.append(static_cast<const char*>(in), length);
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        const std::size_t whole = s->partial;
        s->partial = 0;
        OnMessage(wsi, *s, whole);
      }
      if (!s->failure.empty()) return -1;
      return 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
      s->closed = true;
      return 0;
    default:
      return 0;
  }
}

const lws_protocols kProtocols[] = {
    {"bench", Callback, 0, kBufferBytes, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

class Context {
 public:
  explicit Context(const std::string& ca) {
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    info.pt_serv_buf_size = kBufferBytes;
    if (!ca.empty()) {
      info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
      info.client_ssl_ca_filepath = ca.c_str();
    }
    context_ = lws_create_context(&info);
    if (context_ == nullptr) bench::Fail("lws_create_context failed");
  }
  ~Context() { lws_context_destroy(context_); }

  // Runs one connection to path until lws has let go of it; fails the program on an error.
  void Run(Session& s, int port, const std::string& path, bool tls) {
    lws_client_connect_info info{};
    info.context = context_;
    info.address = "127.0.0.1";
    info.port = port;
    info.path = path.c_str();
    // The test certificate names 127.0.0.1 and localhost; lws checks the name against the host.
    info.host = tls ? "localhost" : "127.0.0.1";
    info.origin = info.host;
    info.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    info.protocol = nullptr;
    info.local_protocol_name = "bench";
    info.userdata = &s;
    if (s.mode == Mode::kConnect) s.start = bench::Clock::now();
    if (lws_client_connect_via_info(&info) == nullptr) bench::Fail("lws_client_connect_via_info failed");
    const bench::Clock::time_point begun = bench::Clock::now();
    while (!s.closed) {
      if (bench::SecondsSince(begun) > kStepSeconds) bench::Fail("%s: time-out", path.c_str());
      lws_service(context_, 0);
    }
    if (!s.failure.empty()) bench::Fail("%s: %s", path.c_str(), s.failure.c_str());
    if (!s.done) bench::Fail("%s: closed before the end", path.c_str());
  }

 private:
  lws_context* context_;
};

double Seconds(const Session& s) { return std::chrono::duration<double>(s.end - s.start).count(); }

void Receive(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  Context context("");
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      Session s;
      s.mode = Mode::kReceive;
      s.size = runs.sizes[i];
      s.count = runs.counts[i];
      context.Run(s, port, bench::FloodPath(runs.sizes[i], runs.counts[i]), false);
      bench::PrintReceive(static_cast<std::size_t>(runs.sizes[i]), runs.counts[i], round, Seconds(s));
    }
  }
}

// A paced feed taken in the receive callback; the whole process's time (lws_service sleeps in
// poll between bursts).
void Feed(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long rounds = options.Number("rounds", 1);
  Context context("");
  for (long long round = 0; round < rounds; ++round) {
    for (const bench::Feed& feed : bench::Feeds(options)) {
      bench::FeedMeter meter(feed);
      bench::FeedClock clock(options);
      Session s;
      s.mode = Mode::kFeed;
      s.feed = &meter;
      s.clock = &clock;
      s.message.reserve(static_cast<std::size_t>(feed.size));
      context.Run(s, port, bench::FeedPath(feed), false);
      meter.Print(round, clock.Seconds(), clock.ProcessMs(), -1, -1);
    }
  }
}

void Echo(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long count = options.Number("count", 10000);
  const long long rounds = options.Number("rounds", 1);
  Context context("");
  for (long long round = 0; round < rounds; ++round) {
    Session s;
    s.mode = Mode::kEcho;
    s.count = count;
    s.warmup = options.Number("warmup", 200);
    const std::string payload = bench::Payload(64);
    s.out.assign(LWS_PRE, 0);
    s.out.insert(s.out.end(), payload.begin(), payload.end());
    s.samples.reserve(static_cast<std::size_t>(count));
    context.Run(s, port, "/echo", false);
    bench::PrintEcho(count, round, s.samples);
  }
}

void Send(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  Context context("");
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      Session s;
      s.mode = Mode::kSend;
      s.size = runs.sizes[i];
      s.count = runs.counts[i];
      const std::string payload = bench::Payload(static_cast<std::size_t>(runs.sizes[i]));
      s.out.assign(LWS_PRE, 0);
      s.out.insert(s.out.end(), payload.begin(), payload.end());
      s.expected = "done " + std::to_string(runs.counts[i]) + " " + std::to_string(runs.counts[i] * runs.sizes[i]);
      context.Run(s, port, bench::SinkPath(runs.counts[i]), false);
      bench::PrintSend(static_cast<std::size_t>(runs.sizes[i]), 1, runs.counts[i], round, Seconds(s));
    }
  }
}

void Connect(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const int tlsPort = static_cast<int>(options.Number("tls-port", 0));
  const long long count = options.Number("count", 100);
  const long long rounds = options.Number("rounds", 1);
  Context context(tlsPort != 0 ? options.Text("ca") : "");
  for (long long round = 0; round < rounds; ++round) {
    for (int tls = 0; tls <= (tlsPort != 0 ? 1 : 0); ++tls) {
      std::vector<double> samples;
      for (long long i = 0; i < count; ++i) {
        Session s;
        s.mode = Mode::kConnect;
        context.Run(s, tls ? tlsPort : port, "/idle", tls != 0);
        samples.push_back(Seconds(s) * 1e6);
      }
      bench::PrintConnect(tls != 0, count, round, samples);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Command run = bench::FindCommand(argc, argv, "lws_peer recv|echo|send|connect|feed --port P ...",
                                                {{"recv", Receive},
                                                 {"echo", Echo},
                                                 {"send", Send},
                                                 {"connect", Connect},
                                                 {"feed", Feed}});
  run(bench::Options(argc, argv, 2));
  return 0;
}
