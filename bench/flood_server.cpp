// The benchmarks' load server (Linux): a WebSocket server on 127.0.0.1 that floods, echoes or
// counts, fast enough that the client under test is always the slower side.
//
//   flood_server [--port P] [--tls-port Q --cert server.pem --key server.key] [--lifetime S]
//
// Ports 0 (the default) pick free ports. Prints one line {"ready": 1, "port": P, "tls_port": Q}
// once listening, then serves until its standard input ends or --lifetime seconds (default 600)
// have passed, whichever comes first. What a connection does is chosen by its request path (see
// bench_common.h). A flood is written from a buffer of back-to-back unmasked text frames built
// once per connection (about 4 MiB) before the client's "go", in large writes. The server never
// pings. /feed paces its messages instead (PacedFeed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

// A target rather than an exact size: Flood fills it with whole frames and keeps at least one, so
// a frame larger than 4 MiB gets a larger buffer.
constexpr std::size_t kFloodBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Limit on the payload length a client frame may announce. Next tests it before growing its
// buffer, so a header claiming a huge 64-bit length costs no memory.
constexpr std::size_t kMaxFrameBytes = 64 * 1024 * 1024;
constexpr int kMaxConnections = 512;

// Raised by the accept loop before it starts the connection's thread, so that the loop's next
// check already counts it; lowered by that thread once Serve returns.
std::atomic<int> activeConnections{0};
// Null without --tls-port. main sets it before the TLS accept thread starts, and the connection
// threads only create their SSL objects from it.
SSL_CTX* tlsContext = nullptr;

// One accepted connection, plain or TLS, on a blocking socket.
class Connection {
 public:
  // Takes over both handles; ssl is null for a plain connection. The handshake must already be
  // done, since Read and WriteAll go straight to application data.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // A copy would free the SSL object and close the descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) {
      // Sends the TLS close notice without waiting for the peer's, so it has to come before close.
      // SSL_set_fd leaves the descriptor with the caller, which is why SSL_free does not replace
      // the close below.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }

  // > 0 bytes read, 0 at the end of the stream, < 0 on an error.
  long Read(void* buffer, std::size_t capacity) {
    if (ssl_ != nullptr) {
      // SSL_read takes an int, so the cap keeps a large capacity from overflowing the cast.
      const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)));
      // Only the peer's TLS close notice counts as an orderly end. A TCP stream that stops without
      // one gives -1.
      return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t n = recv(fd_, buffer, capacity, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  // Loops over short writes until all bytes are handed over. On false a part may already have gone
  // out, possibly ending inside a frame, so the caller has to give up the connection.
  bool WriteAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      long n;
      if (ssl_ != nullptr) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        n = SSL_write(ssl_, p, chunk);
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL turns a vanished peer into an error return. SSL_write has no such flag and
        // relies on main ignoring SIGPIPE.
        n = send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// payload points into the FrameReader's buffer and is not owned; it is writable because unmasking
// and in-place use share those bytes.
struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint8_t* payload = nullptr;
  std::size_t length = 0;
};

// Reads client frames from a buffer that grows to the largest frame seen.
class FrameReader {
 public:
  explicit FrameReader(Connection& connection) : connection_(connection), buffer_(1 << 20) {}

  // Bytes that came in with the request head.
  void Preload(const char* data, std::size_t size) {
    Reserve(size);
    std::memcpy(buffer_.data() + end_, data, size);
    end_ += size;
  }

  // The next frame; its payload (unmasked when unmask is set) stays valid until the next call.
  bool Next(Frame& frame, bool unmask) {
    // Each pass parses from the first header byte of the bytes at hand and, if the frame is not
    // complete, reads more and starts over. No parse state is kept between passes, so a frame may
    // be split anywhere.
    for (;;) {
      const std::size_t have = end_ - start_;
      // Taken anew on each pass, because Reserve may move the bytes or reallocate the buffer.
      const std::uint8_t* p = buffer_.data() + start_;
      if (have >= 2) {
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t length = p[1] & 0x7F;
        std::size_t header = 2;
        // 126 and 127 mark a length held in the next two or eight bytes. Until those have arrived,
        // length still holds the marker, but the have >= header test below keeps it from being
        // used. A masked 65536-byte frame has a header of 2 + 8 + 4 = 14 bytes.
        if (length == 126) {
          header = 4;
          if (have >= 4) length = (std::uint64_t(p[2]) << 8) | p[3];
        } else if (length == 127) {
          header = 10;
          if (have >= 10) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
          }
        }
        if (masked) header += 4;
        if (have >= header) {
          // Tested before total is computed, so the sum cannot overflow. The caller sees the same
          // false as for an ended stream.
          if (length > kMaxFrameBytes) return false;
          const std::size_t total = header + static_cast<std::size_t>(length);
          if (have >= total) {
            frame.fin = (p[0] & 0x80) != 0;
            frame.opcode = p[0] & 0x0F;
            frame.payload = buffer_.data() + start_ + header;
            frame.length = static_cast<std::size_t>(length);
            if (masked && unmask) {
              // The mask is the last four bytes of the header. The XOR works in place, with i & 3
              // cycling through the four bytes.
              const std::uint8_t* mask = p + header - 4;
              for (std::size_t i = 0; i < frame.length; ++i) frame.payload[i] ^= mask[i & 3];
            }
            // Only the offset moves on; the payload bytes stay put until a later Reserve, which is
            // what keeps frame.payload valid until the next call.
            start_ += total;
            return true;
          }
          Reserve(total);
        }
      }
      // Guarantees free space before the read. A read with capacity 0 could return 0 and be taken
      // for the end of the stream.
      Reserve(64 * 1024);
      const long n = connection_.Read(buffer_.data() + end_, buffer_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  // Makes room for at least more bytes after end_ (or for a frame of that many bytes in all).
  void Reserve(std::size_t more) {
    // With nothing unread, both offsets go back to the front and no bytes need moving.
    if (start_ == end_) start_ = end_ = 0;
    if (buffer_.size() - end_ >= more) return;
    // Unread bytes move to the front only when the tail is too short. With a 1048576-byte buffer,
    // start_ 1000000 and end_ 1040000, the tail of 8576 is under 64 KiB, so 40000 bytes move and
    // no resize is needed.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < more) buffer_.resize(end_ + more);
  }

  Connection& connection_;
  std::vector<std::uint8_t> buffer_;
  // Unread bytes lie in [start_, end_), with start_ <= end_ <= buffer_.size().
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Sends one unmasked frame; fin false leaves the message open (echoing a fragment).
bool SendFrame(Connection& connection, std::uint8_t opcode, const void* payload, std::size_t length,
               bool fin = true) {
  std::uint8_t header[14];
  const std::size_t n = bench::FrameHeader(header, opcode, length, nullptr);
  // The bare opcode as first byte has the FIN bit clear, 0x01 instead of 0x81 for text; the length
  // bytes stay as written.
  if (!fin) header[0] = opcode;
  // A small frame goes out in one write, so header and payload are not sent as two small pieces
  // under TCP_NODELAY. For larger ones a second write is cheaper than the copy.
  if (length <= 4096) {
    std::uint8_t frame[14 + 4096];
    std::memcpy(frame, header, n);
    if (length > 0) std::memcpy(frame + n, payload, length);
    return connection.WriteAll(frame, n + length);
  }
  return connection.WriteAll(header, n) && connection.WriteAll(payload, length);
}

// Answers pings and the close; true when the client closed (the close has been answered).
bool HandleControl(Connection& connection, const Frame& frame) {
  if (frame.opcode == 0x9) {
    SendFrame(connection, 0xA, frame.payload, frame.length);
  } else if (frame.opcode == 0x8) {
    // Only the two-byte status code is returned, without the reason text; an empty close gets an
    // empty answer.
    SendFrame(connection, 0x8, frame.payload, std::min<std::size_t>(frame.length, 2));
    return true;
  }
  return false;
}

// Reads and answers control frames until the client closes or the connection ends.
void Drain(Connection& connection, FrameReader& reader) {
  Frame frame;
  while (reader.Next(frame, true)) {
    if (HandleControl(connection, frame)) return;
  }
}

// Waits for the client's start signal (its first data message), answering control frames
// meanwhile; false when the client closed or the connection ended first.
bool AwaitStart(Connection& connection, FrameReader& reader) {
  Frame frame;
  for (;;) {
    if (!reader.Next(frame, true)) return false;
    if (HandleControl(connection, frame)) return false;
    if (frame.opcode == 0x1 || frame.opcode == 0x2) return true;
  }
}

// Compares the name only right after '?' or '&', so a longer name ending in it does not match. For
// "/flood?size=256&count=1000" and "count", position 7 fails, the '&' at 15 leads to 16, and atoll
// reads 1000. A value without digits gives 0, not fallback.
long long QueryNumber(const std::string& path, const char* name, long long fallback) {
  const std::string key = std::string(name) + "=";
  std::size_t at = path.find('?');
  while (at != std::string::npos) {
    ++at;
    if (path.compare(at, key.size(), key) == 0) return std::atoll(path.c_str() + at + key.size());
    at = path.find('&', at);
  }
  return fallback;
}

void Flood(Connection& connection, FrameReader& reader, const std::string& path) {
  const long long size = QueryNumber(path, "size", 16);
  long long count = QueryNumber(path, "count", 0);
  const bool closeAfter = QueryNumber(path, "close", 0) != 0;
  if (size < 0 || count < 0) return;

  // The load is built before the client's start signal, outside every client's clock.
  const std::size_t frameBytes = bench::FrameHeaderSize(size, false) + static_cast<std::size_t>(size);
  const std::size_t perBuffer = std::max<std::size_t>(1, kFloodBufferBytes / frameBytes);
  std::vector<std::uint8_t> buffer(perBuffer * frameBytes);
  const std::string payload = bench::Payload(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < perBuffer; ++i) {
    std::uint8_t* out = buffer.data() + i * frameBytes;
    const std::size_t n = bench::FrameHeader(out, 0x1, size, nullptr);
    std::memcpy(out + n, payload.data(), payload.size());
  }

  // Wait for the client's start signal, so that its clock starts before the first byte.
  if (!AwaitStart(connection, reader)) return;
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(count, perBuffer));
    if (!connection.WriteAll(buffer.data(), n * frameBytes)) return;
    count -= static_cast<long long>(n);
  }
  if (closeAfter) {
    const std::uint8_t code[2] = {0x03, 0xE8};  // 1000
    if (!SendFrame(connection, 0x8, code, 2)) return;
  }
  Drain(connection, reader);
}

// A paced feed: after the client's start signal, count messages of size bytes at rate a second,
// a burst of rate/1000 messages (at least one) every millisecond, each stamped with its number and
// its send time just before the burst's one write. A burst that falls behind its time (a busy
// machine, a client that does not keep up) goes out at once, so the rate holds on average; the
// stamp is the real send time, so the delay a client measures is the real one.
void PacedFeed(Connection& connection, FrameReader& reader, const std::string& path) {
  const long long size = QueryNumber(path, "size", 200);
  const long long rate = QueryNumber(path, "rate", 1000);
  long long count = QueryNumber(path, "count", 0);
  if (size < static_cast<long long>(bench::kFeedStampBytes) || rate <= 0 || count < 0) return;
  const long long perBurst = std::max(1LL, rate / 1000);
  const long long intervalNs = perBurst * 1000000000LL / rate;
  const std::size_t header = bench::FrameHeaderSize(static_cast<std::uint64_t>(size), false);
  const std::size_t frameBytes = header + static_cast<std::size_t>(size);
  std::vector<std::uint8_t> burst(static_cast<std::size_t>(perBurst) * frameBytes);
  const std::string payload = bench::Payload(static_cast<std::size_t>(size));
  for (long long i = 0; i < perBurst; ++i) {
    std::uint8_t* out = burst.data() + static_cast<std::size_t>(i) * frameBytes;
    bench::FrameHeader(out, 0x1, static_cast<std::uint64_t>(size), nullptr);
    std::memcpy(out + header, payload.data(), payload.size());
  }

  if (!AwaitStart(connection, reader)) return;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  long long number = 0;
  while (count > 0) {
    const long long n = std::min(count, perBurst);
    const long long sent = bench::WallNanos();
    for (long long i = 0; i < n; ++i) {
      char* text = reinterpret_cast<char*>(burst.data() + static_cast<std::size_t>(i) * frameBytes + header);
      bench::WriteFeedStamp(text, number++, sent);
    }
    if (!connection.WriteAll(burst.data(), static_cast<std::size_t>(n) * frameBytes)) return;
    count -= n;
    next.tv_nsec += intervalNs;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  Drain(connection, reader);
}

void Echo(Connection& connection, FrameReader& reader) {
  Frame frame;
  while (reader.Next(frame, true)) {
    // Control frames may come between the fragments of a message, so they are handled apart and
    // not echoed as data.
    if (frame.opcode >= 0x8) {
      if (HandleControl(connection, frame)) return;
      continue;
    }
    // Echoes frame by frame with the same opcode and FIN bit, so a fragmented message returns in
    // the same fragments and needs no assembly.
    if (!SendFrame(connection, frame.opcode, frame.payload, frame.length, frame.fin)) return;
  }
}

void Sink(Connection& connection, FrameReader& reader, const std::string& path) {
  const long long expected = QueryNumber(path, "count", 0);
  long long messages = 0;
  long long bytes = 0;
  Frame frame;
  // Data is only counted, and the length comes from the header, so the cost of unmasking is left
  // out.
  while (reader.Next(frame, false)) {
    if (frame.opcode >= 0x8) {
      if (HandleControl(connection, frame)) return;
      continue;
    }
    bytes += static_cast<long long>(frame.length);
    if (!frame.fin) continue;
    // Equality makes the report go out once. With count 0 or absent it is not sent, since messages
    // is at least 1 here.
    if (++messages == expected) {
      const std::string done = "done " + std::to_string(messages) + " " + std::to_string(bytes);
      if (!SendFrame(connection, 0x1, done.data(), done.size())) return;
    }
  }
}

// The handshake answer of RFC 6455: the key text, not its decoded bytes, is joined to the
// protocol's fixed GUID, hashed and base64-encoded. The 20-byte digest gives 28 characters and a
// NUL, well within encoded.
std::string AcceptValue(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// name must be lower case, as it is sought in a lowered copy. The value is cut from the original
// head, because a base64 key is case-sensitive; lowering keeps the offsets equal. A missing header
// gives an empty string.
std::string HeaderValue(const std::string& head, const char* name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = "\r\n" + std::string(name) + ":";
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  std::size_t start = at + key.size();
  const std::size_t end = head.find("\r\n", start);
  while (start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
  std::size_t stop = end;
  while (stop > start && (head[stop - 1] == ' ' || head[stop - 1] == '\t')) --stop;
  return head.substr(start, stop - start);
}

void Serve(int fd, bool tls) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tlsContext);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  Connection connection(fd, ssl);

  std::string head;
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const long n = connection.Read(chunk, sizeof(chunk));
    if (n <= 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
    headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos && head.size() > kMaxHeadBytes) return;
  }
  const std::string key = HeaderValue(head, "sec-websocket-key");
  const std::size_t pathStart = head.find(' ');
  const std::size_t pathEnd = pathStart == std::string::npos ? pathStart : head.find(' ', pathStart + 1);
  if (key.empty() || pathEnd == std::string::npos) {
    const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    connection.WriteAll(reply, sizeof(reply) - 1);
    return;
  }
  const std::string path = head.substr(pathStart + 1, pathEnd - pathStart - 1);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                            AcceptValue(key) + "\r\n\r\n";
  if (!connection.WriteAll(reply.data(), reply.size())) return;

  FrameReader reader(connection);
  reader.Preload(head.data() + headEnd + 4, head.size() - headEnd - 4);
  if (path.rfind("/flood", 0) == 0) {
    Flood(connection, reader, path);
  } else if (path.rfind("/feed", 0) == 0) {
    PacedFeed(connection, reader, path);
  } else if (path.rfind("/echo", 0) == 0) {
    Echo(connection, reader);
  } else if (path.rfind("/sink", 0) == 0) {
    Sink(connection, reader, path);
  } else {
    Drain(connection, reader);
  }
}

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) bench::Fail("socket: %s", std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    bench::Fail("bind 127.0.0.1:%d: %s", port, std::strerror(errno));
  }
  if (listen(fd, 256) != 0) bench::Fail("listen: %s", std::strerror(errno));
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

void AcceptLoop(int listener, bool tls) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // When descriptors run out, the waiting connection stays queued and accept would fail
        // again at once; the pause avoids a busy loop.
        if (errno == EMFILE || errno == ENFILE) usleep(10000);
        continue;
      }
      bench::Fail("accept: %s", std::strerror(errno));
    }
    if (activeConnections.load() >= kMaxConnections) {
      close(fd);
      continue;
    }
    ++activeConnections;
    std::thread([fd, tls] {
      Serve(fd, tls);
      --activeConnections;
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bench::Options options(argc, argv, 1);
  const long long lifetime = options.Number("lifetime", 600);

  const int listener = Listen(static_cast<int>(options.Number("port", 0)));
  int tlsListener = -1;
  if (options.Has("tls-port")) {
    tlsContext = SSL_CTX_new(TLS_server_method());
    if (tlsContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(tlsContext, options.Text("cert").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tlsContext, options.Text("key").c_str(), SSL_FILETYPE_PEM) != 1) {
      bench::Fail("cannot load the TLS certificate %s / key %s", options.Text("cert").c_str(),
                  options.Text("key").c_str());
    }
    tlsListener = Listen(static_cast<int>(options.Number("tls-port", 0)));
  }

  // Printed after the listeners are open, so a client may connect on seeing the line; early
  // connections wait in the backlog until the accept threads run.
  bench::Line()
      .Num("ready", 1)
      .Num("port", BoundPort(listener))
      .Num("tls_port", tlsListener >= 0 ? BoundPort(tlsListener) : 0)
      .Print();

  std::thread(AcceptLoop, listener, false).detach();
  if (tlsListener >= 0) std::thread(AcceptLoop, tlsListener, true).detach();

  // Ends when standard input ends (the driver went away) or the lifetime is over.
  const bench::Clock::time_point start = bench::Clock::now();
  for (;;) {
    const double left = static_cast<double>(lifetime) - bench::SecondsSince(start);
    if (left <= 0) {
      std::fprintf(stderr, "flood_server: lifetime of %lld s over\n", lifetime);
      _exit(0);
    }
    pollfd input{0, POLLIN, 0};
    // Waits at most about a second, then looks at the lifetime again. The added millisecond keeps
    // a small remainder from becoming a zero timeout: 0.0004 s left gives 0 + 1 ms.
    const int ready = poll(&input, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    if (ready > 0) {
      char discard[256];
      const ssize_t n = read(0, discard, sizeof(discard));
      // poll also reports the end of input as ready, and read then returns 0. Bytes that do arrive
      // are thrown away. _exit leaves without running destructors under the detached threads.
      if (n <= 0) _exit(0);
    }
  }
}
