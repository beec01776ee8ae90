// The physical limit on this machine: a bare TCP client that does the WebSocket upgrade and then
// reads the load server's bytes as fast as it can, looking only at the frame headers to check
// every message's length as every other client does (the payload is skipped). Built for Linux
// (POSIX sockets) and for Windows (Winsock), where under Wine it is the limit the DLL's own client
// is measured against.
//
//   raw_reader recv --port P --sizes 16,256 --counts 1000000,500000 --rounds R [--buffer BYTES]
//   raw_reader echo --port P --count N --rounds R [--warmup W]   (64-byte round trips, frames by hand)
//   raw_reader memcpy --sizes 1048576 --counts N --rounds R [--buffer BYTES]
//
// recv reads with a buffer of --buffer bytes (default 1 MiB) and names it in its result lines.
// memcpy is the ceiling of any reader: it copies the bytes of the same flood (frames and all) from
// a 4 MiB buffer of frames, as the load server writes them, into a buffer of --buffer bytes, and
// reports them as a receive.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

// The few socket calls that differ between the two socket layers.
#if defined(_WIN32)
using Socket = SOCKET;
constexpr int kSendFlags = 0;
// SOCKET is an unsigned type, so a test for a negative value would not work here.
bool Valid(Socket socket) { return socket != INVALID_SOCKET; }
Socket OpenTcpSocket() {
  WSADATA data;
  // Winsock has to be started before the first socket call. Repeated calls are allowed, so this
  // can run for every client.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) bench::Fail("WSAStartup failed");
  return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}
void CloseSocket(Socket socket) { closesocket(socket); }
// Winsock reports errors through WSAGetLastError, not errno, so the EINTR retry applies only to
// POSIX.
bool Interrupted() { return false; }
std::string LastSocketError() { return "error " + std::to_string(WSAGetLastError()); }
#else
using Socket = int;
// Makes a send to a closed connection return an error instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
bool Valid(Socket socket) { return socket >= 0; }
Socket OpenTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void CloseSocket(Socket socket) { close(socket); }
bool Interrupted() { return errno == EINTR; }
std::string LastSocketError() { return std::strerror(errno); }
#endif

constexpr std::size_t kReadBufferBytes = 1 << 20;
constexpr std::size_t kCopySourceBytes = 4 << 20;

// Walks the server's unmasked frames through any split of the stream: each must be a whole text
// frame of the expected length.
class FrameChecker {
 public:
  explicit FrameChecker(std::uint64_t expectedLength) : expected_(expectedLength) {}

  // Alternates between skipping payload and collecting a header; both states live in members, so a
  // piece may end at any byte. For the header 81 7E 01 00, code is 126, need is 4 and length is 1
  // * 256 + 0 = 256.
  void Feed(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    while (size > 0) {
      if (payloadLeft_ > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size));
        payloadLeft_ -= take;
        p += take;
        size -= take;
        // A frame counts once its last payload byte has passed, not when its header is read.
        if (payloadLeft_ == 0) ++frames_;
        continue;
      }
      header_[headerHave_++] = *p++;
      --size;
      if (headerHave_ < 2) continue;
      const std::uint8_t code = header_[1] & 0x7F;
      const std::size_t need = code == 126 ? 4 : code == 127 ? 10 : 2;
      if (headerHave_ < need) continue;
      std::uint64_t length = code;
      if (need > 2) {
        length = 0;
        for (std::size_t i = 2; i < need; ++i) length = (length << 8) | header_[i];
      }
      // 0x81 is a text frame with FIN set, so fragments, control frames and other opcodes fail
      // here, as does a set mask bit, which a server must not send.
      if (header_[0] != 0x81 || (header_[1] & 0x80) != 0 || length != expected_) {
        bench::Fail("frame %lld: header %02x %02x, %llu bytes, not a %llu-byte text frame", frames_,
                    header_[0], header_[1], static_cast<unsigned long long>(length),
                    static_cast<unsigned long long>(expected_));
      }
      headerHave_ = 0;
      payloadLeft_ = length;
      // An empty payload leaves payloadLeft_ at 0, so the branch above would not count this frame.
      if (length == 0) ++frames_;
    }
  }

  // The number of whole frames so far; fails when one is cut off.
  long long WholeFrames() const {
    if (payloadLeft_ != 0 || headerHave_ != 0) bench::Fail("the last frame is cut off");
    return frames_;
  }

 private:
  std::uint64_t expected_;
  std::uint64_t payloadLeft_ = 0;
  // Ten bytes hold the longest unmasked header: two plus an eight-byte length.
  std::uint8_t header_[10] = {};
  std::size_t headerHave_ = 0;
  long long frames_ = 0;
};

class RawClient {
 public:
  // Connects and completes the upgrade before returning, so callers can start their clock
  // afterwards with a connection ready for frames.
  RawClient(int port, const std::string& path) {
    fd_ = OpenTcpSocket();
    if (!Valid(fd_)) bench::Fail("socket: %s", LastSocketError().c_str());
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      bench::Fail("connect 127.0.0.1:%d: %s", port, LastSocketError().c_str());
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    WriteAll(request.data(), request.size());
    std::string head;
    char chunk[4096];
    for (;;) {
      const int n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) bench::Fail("upgrade: connection ended");
      head.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) bench::Fail("upgrade refused");
        // The read that completes the head may also hold the first frame bytes; ReadBytes takes
        // them from here before it touches the socket.
        leftover_ = head.substr(end + 4);
        break;
      }
      if (head.size() > 16384) bench::Fail("upgrade: response head too long");
    }
  }
  // Sends a close frame with status 1000 and closes without waiting for the answer. The result of
  // send is ignored, as the connection may already be gone. The explicit length 2 builds the
  // payload from exactly those two bytes.
  ~RawClient() {
    const std::string closeFrame = bench::MaskedFrame(0x8, std::string("\x03\xE8", 2));
    send(fd_, closeFrame.data(), static_cast<int>(closeFrame.size()), kSendFlags);
    CloseSocket(fd_);
  }

  void WriteAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // Winsock's send takes an int length, so larger data goes out in pieces of at most 1 GiB.
      const int n = send(fd_, p, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), kSendFlags);
      if (n < 0 && Interrupted()) continue;
      if (n <= 0) bench::Fail("send: %s", LastSocketError().c_str());
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Reads exactly total bytes (counting what came with the upgrade response) into buffer, reusing
  // it over and over; every piece goes through checker when there is one.
  void ReadBytes(std::uint64_t total, std::vector<char>& buffer, FrameChecker* checker = nullptr) {
    std::uint64_t have = leftover_.size();
    if (checker != nullptr) checker->Feed(leftover_.data(), leftover_.size());
    // Cleared so that a second call on this connection does not count the same bytes again.
    leftover_.clear();
    while (have < total) {
      // Asking for no more than what remains keeps bytes beyond total in the socket for the next
      // call. Echo depends on this, with one call per reply.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - have));
      const int n = recv(fd_, buffer.data(), static_cast<int>(want), 0);
      if (n < 0 && Interrupted()) continue;
      if (n <= 0) bench::Fail("read: connection ended after %llu of %llu bytes",
                              static_cast<unsigned long long>(have), static_cast<unsigned long long>(total));
      // Checked before the next recv overwrites the buffer.
      if (checker != nullptr) checker->Feed(buffer.data(), static_cast<std::size_t>(n));
      have += static_cast<std::uint64_t>(n);
    }
  }

 private:
  Socket fd_;
  std::string leftover_;
};

void Receive(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const bench::SizedRuns runs(options);
  const std::size_t bufferBytes = static_cast<std::size_t>(options.Number("buffer", kReadBufferBytes));
  std::vector<char> buffer(bufferBytes);
  const std::string go = bench::MaskedFrame(0x1, "go");
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      RawClient client(port, bench::FloodPath(runs.sizes[i], runs.counts[i]));
      const std::uint64_t total = static_cast<std::uint64_t>(runs.counts[i]) *
                                  (bench::FrameHeaderSize(runs.sizes[i], false) + static_cast<std::uint64_t>(runs.sizes[i]));
      FrameChecker checker(static_cast<std::uint64_t>(runs.sizes[i]));
      const bench::Clock::time_point start = bench::Clock::now();
      client.WriteAll(go.data(), go.size());
      client.ReadBytes(total, buffer, &checker);
      const double seconds = bench::SecondsSince(start);
      if (checker.WholeFrames() != runs.counts[i]) {
        bench::Fail("%lld frames, not %lld", checker.WholeFrames(), runs.counts[i]);
      }
      bench::PrintReceive(runs.sizes[i], runs.counts[i], round, seconds, bufferBytes);
    }
  }
}

// Copies the bytes a flood of counts[i] messages of sizes[i] bytes puts on the wire.
void Copy(const bench::Options& options) {
  const bench::SizedRuns runs(options);
  const std::size_t bufferBytes = static_cast<std::size_t>(options.Number("buffer", kReadBufferBytes));
  std::vector<char> destination(bufferBytes);
  std::vector<char> source(kCopySourceBytes);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      const std::uint64_t total = static_cast<std::uint64_t>(runs.counts[i]) *
                                  (bench::FrameHeaderSize(runs.sizes[i], false) + static_cast<std::uint64_t>(runs.sizes[i]));
      unsigned checksum = 0;
      std::size_t from = 0;
      const bench::Clock::time_point start = bench::Clock::now();
      for (std::uint64_t have = 0; have < total;) {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>({total - have, destination.size(), source.size() - from}));
        std::memcpy(destination.data(), source.data() + from, take);
        checksum += static_cast<unsigned char>(destination[take - 1]);
        from = (from + take) % source.size();
        have += take;
      }
      const double seconds = bench::SecondsSince(start);
      if (checksum == 0) bench::Fail("nothing copied");
      bench::PrintReceive(runs.sizes[i], runs.counts[i], round, seconds, bufferBytes);
    }
  }
}

void Echo(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const long long count = options.Number("count", 10000);
  const long long rounds = options.Number("rounds", 1);
  const long long warmup = options.Number("warmup", 200);
  const std::string payload = bench::Payload(64);
  const std::string frame = bench::MaskedFrame(0x1, payload);
  // Exactly one reply: 64 bytes fit the short length form, so the unmasked frame is 2 + 64 = 66
  // bytes, and ReadBytes stops at its end.
  std::vector<char> buffer(2 + payload.size());
  for (long long round = 0; round < rounds; ++round) {
    RawClient client(port, "/echo");
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    // Negative indexes are warm-up trips, made in full but not recorded. With warmup 200 and count
    // 10000 there are 10200 trips and 10000 samples.
    for (long long i = -warmup; i < count; ++i) {
      const bench::Clock::time_point start = bench::Clock::now();
      client.WriteAll(frame.data(), frame.size());
      // A new checker for each trip, so its frame count starts at zero and has to be exactly 1
      // afterwards.
      FrameChecker checker(payload.size());
      client.ReadBytes(buffer.size(), buffer, &checker);
      const bench::Clock::time_point end = bench::Clock::now();
      if (checker.WholeFrames() != 1) bench::Fail("echo of the wrong length");
      if (i >= 0) samples.push_back(bench::NanosBetween(start, end));
    }
    bench::PrintEcho(count, round, samples);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Command run = bench::FindCommand(argc, argv, "raw_reader recv|echo|memcpy ...",
                                                {{"recv", Receive},
                                                 {"echo", Echo},
                                                 {"memcpy", Copy}});
  run(bench::Options(argc, argv, 2));
  return 0;
}
