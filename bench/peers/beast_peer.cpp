// Boost.Beast's synchronous WebSocket client (Debian's Boost 1.74) on the benchmarks' load server,
// with the same commands and result lines as bridge_bench. Two shapes:
//   (default)  one thread: websocket::stream::read into a flat_buffer, each message consumed in
//              place;
//   --queue 1  a reading thread that reads the same way, copies each message out and hands it to
//              the main thread through a mutex-and-condition-variable queue (the shape of the
//              bridge: a worker that reads, a host that takes the messages); the main thread's
//              clock stops when it has taken the last one.
//
//   beast_peer recv    --port P --sizes 16,256 --counts N1,N2 --rounds R [--queue 1]
//   beast_peer echo    --port P --count N --rounds R [--warmup W] [--queue 1]
//   beast_peer send    --port P --sizes 64,65536 --counts N1,N2 --rounds R
//   beast_peer connect --port P [--tls-port Q --ca ca.pem] --count N --rounds R
//   beast_peer feed    --port P --feeds 200:1000,... --feed-seconds S --rounds R
//
// Threads, with --queue 1: the reading thread is the only one that reads the stream; the main
// thread is the only one that writes it (the go, the echoes) and closes it, once the reading
// thread has been joined. A synchronous read and a synchronous write on two threads touch
// separate state of the stream as long as neither side sends control frames, and the load server
// never pings. The queue's mutex guards its messages; its condition variable wakes the main thread
// when one is pushed. A failed read pushes an empty message after setting failure_, so the main
// thread always wakes.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

template <class Stream>
void Configure(websocket::stream<Stream>& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  ws.text(true);
}

// A plain ws:// connection to 127.0.0.1:port, upgraded on path.
class PlainClient {
 public:
  PlainClient(asio::io_context& io, int port, const std::string& path) : ws_(io) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(endpoint);
    ws_.next_layer().set_option(tcp::no_delay(true));
    Configure(ws_);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  websocket::stream<tcp::socket>& Ws() { return ws_; }
  void Close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

// Messages handed from the reading thread to the main thread.
class Queue {
 public:
  void Push(std::string message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
  }
  std::string Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> messages_;
};

// Reads count messages on its own thread and queues copies of them; an error queues an empty
// message with failed set.
class Reader {
 public:
  Reader(websocket::stream<tcp::socket>& ws, long long count) : thread_([this, &ws, count] {
    beast::flat_buffer buffer;
    for (long long i = 0; i < count; ++i) {
      beast::error_code error;
      ws.read(buffer, error);
      if (error) {
        failure_ = error.message();
        queue_.Push(std::string());
        return;
      }
      const auto data = buffer.cdata();
      queue_.Push(std::string(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
  }) {}
  ~Reader() { thread_.join(); }

  // The next message; fails the program when the reading thread failed.
  std::string Next() {
    std::string message = queue_.Pop();
    if (message.empty() && !failure_.empty()) bench::Fail("read: %s", failure_.c_str());
    return message;
  }

 private:
  Queue queue_;
  std::string failure_;
  std::thread thread_;
};

void CheckMessage(bool text, std::size_t got, long long expected, long long index) {
  if (!text || got != static_cast<std::size_t>(expected)) {
    bench::Fail("message %lld: %zu bytes%s, expected %lld", index, got, text ? "" : " (binary)", expected);
  }
}

void Receive(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  const bool queued = options.Number("queue", 0) != 0;
  asio::io_context io;
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      PlainClient client(io, port, bench::FloodPath(runs.sizes[i], runs.counts[i]));
      auto& ws = client.Ws();
      const bench::Clock::time_point start = bench::Clock::now();
      ws.write(asio::buffer(std::string("go")));
      if (queued) {
        Reader reader(ws, runs.counts[i]);
        for (long long n = 0; n < runs.counts[i]; ++n) CheckMessage(true, reader.Next().size(), runs.sizes[i], n);
      } else {
        beast::flat_buffer buffer;
        for (long long n = 0; n < runs.counts[i]; ++n) {
          ws.read(buffer);
          CheckMessage(ws.got_text(), buffer.size(), runs.sizes[i], n);
          buffer.consume(buffer.size());
        }
      }
      const double seconds = bench::SecondsSince(start);
      client.Close();
      bench::PrintReceive(static_cast<std::size_t>(runs.sizes[i]), runs.counts[i], round, seconds);
    }
  }
}

// A paced feed read as it comes, one blocking read per message; the whole process's time.
void Feed(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long rounds = options.Number("rounds", 1);
  asio::io_context io;
  for (long long round = 0; round < rounds; ++round) {
    for (const bench::Feed& feed : bench::Feeds(options)) {
      PlainClient client(io, port, bench::FeedPath(feed));
      auto& ws = client.Ws();
      bench::FeedMeter meter(feed);
      bench::FeedClock clock(options);
      clock.Start();
      ws.write(asio::buffer(std::string("go")));
      beast::flat_buffer buffer;
      while (!meter.Done()) {
        ws.read(buffer);
        const auto data = buffer.cdata();
        if (!ws.got_text()) bench::Fail("a binary message");
        meter.Take(static_cast<const char*>(data.data()), data.size());
        buffer.consume(buffer.size());
      }
      clock.Stop();
      client.Close();
      meter.Print(round, clock.Seconds(), clock.ProcessMs(), -1, -1);
    }
  }
}

void Echo(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long count = options.Number("count", 10000);
  const long long rounds = options.Number("rounds", 1);
  const long long warmup = options.Number("warmup", 200);
  const bool queued = options.Number("queue", 0) != 0;
  const std::string payload = bench::Payload(64);
  asio::io_context io;
  for (long long round = 0; round < rounds; ++round) {
    PlainClient client(io, port, "/echo");
    auto& ws = client.Ws();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    beast::flat_buffer buffer;
    {
      std::unique_ptr<Reader> reader;
      if (queued) reader.reset(new Reader(ws, warmup + count));
      for (long long i = -warmup; i < count; ++i) {
        const bench::Clock::time_point start = bench::Clock::now();
        ws.write(asio::buffer(payload));
        std::size_t got;
        if (reader) {
          got = reader->Next().size();
        } else {
          ws.read(buffer);
          got = buffer.size();
          buffer.consume(buffer.size());
        }
        const bench::Clock::time_point end = bench::Clock::now();
        CheckMessage(true, got, 64, i);
        if (i >= 0) samples.push_back(bench::NanosBetween(start, end));
      }
    }
    client.Close();
    bench::PrintEcho(count, round, samples);
  }
}

void Send(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  asio::io_context io;
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      const std::string payload = bench::Payload(static_cast<std::size_t>(runs.sizes[i]));
      PlainClient client(io, port, bench::SinkPath(runs.counts[i]));
      auto& ws = client.Ws();
      const std::string expected =
          "done " + std::to_string(runs.counts[i]) + " " + std::to_string(runs.counts[i] * runs.sizes[i]);
      const bench::Clock::time_point start = bench::Clock::now();
      for (long long n = 0; n < runs.counts[i]; ++n) ws.write(asio::buffer(payload));
      beast::flat_buffer buffer;
      ws.read(buffer);
      const double seconds = bench::SecondsSince(start);
      const std::string answer = beast::buffers_to_string(buffer.cdata());
      if (answer != expected) bench::Fail("server counted \"%s\", expected \"%s\"", answer.c_str(), expected.c_str());
      client.Close();
      bench::PrintSend(static_cast<std::size_t>(runs.sizes[i]), 1, runs.counts[i], round, seconds);
    }
  }
}

// One connection to /idle, from the TCP connect to the completed upgrade, in seconds; then closed.
double ConnectOnce(asio::io_context& io, int port, asio::ssl::context* tls) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const bench::Clock::time_point start = bench::Clock::now();
  if (tls == nullptr) {
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(endpoint);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(host, "/idle");
    const double seconds = bench::SecondsSince(start);
    ws.close(websocket::close_code::normal);
    return seconds;
  }
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, *tls);
  auto& layer = ws.next_layer();
  layer.next_layer().connect(endpoint);
  layer.next_layer().set_option(tcp::no_delay(true));
  // The certificate must name the address connected to.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(layer.native_handle()), "127.0.0.1");
  layer.handshake(asio::ssl::stream_base::client);
  ws.handshake(host, "/idle");
  const double seconds = bench::SecondsSince(start);
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  return seconds;
}

void Connect(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const int tlsPort = static_cast<int>(options.Number("tls-port", 0));
  const long long count = options.Number("count", 100);
  const long long rounds = options.Number("rounds", 1);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (tlsPort != 0) {
    tls.load_verify_file(options.Text("ca"));
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  for (long long round = 0; round < rounds; ++round) {
    for (int secure = 0; secure <= (tlsPort != 0 ? 1 : 0); ++secure) {
      std::vector<double> samples;
      for (long long i = 0; i < count; ++i) {
        samples.push_back(ConnectOnce(io, secure ? tlsPort : port, secure ? &tls : nullptr) * 1e6);
      }
      bench::PrintConnect(secure != 0, count, round, samples);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Command run = bench::FindCommand(argc, argv, "beast_peer recv|echo|send|connect|feed --port P ...",
                                                {{"recv", Receive},
                                                 {"echo", Echo},
                                                 {"send", Send},
                                                 {"connect", Connect},
                                                 {"feed", Feed}});
  const bench::Options options(argc, argv, 2);
  try {
    run(options);
  } catch (const std::exception& error) {
    bench::Fail("%s", error.what());
  }
  return 0;
}
