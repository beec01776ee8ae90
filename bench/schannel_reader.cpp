// The Winsock transport's TLS engine alone, under Wine: a blocking Winsock client that does the
// WebSocket upgrade over the engine and reads the load server's flood through it, beside the
// same client on the plain port without TLS (the Winsock limit). Only the bytes are counted; the
// frames are the load server's own (bench/flood_server.cpp), never parsed.
//
//   schannel_reader recv --port P --tls-port Q [--tls-host localhost] --sizes 16,1048576
//                        --counts 1000000,200 --rounds R [--read-bytes B]
//   schannel_reader handshake --tls-port Q [--tls-host localhost] --count N --cert-der FILE
//
// recv prints one line per run: {"measure": "recv", "path": "raw"|"schannel", "size", "count",
// "round", "seconds", "decrypt_seconds"} (decrypt_seconds: the part spent in Decrypt).
// handshake prints {"measure": "handshake", "count", "p50_us", "p99_us", "verify_p50_us"}: TCP
// connect plus TLS handshake (certificate check included), and the certificate check alone on
// the certificate in FILE (DER).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/winsock_client/schannel_tls.h"
#include "platform/winsock_client/schannel_verify.h"

namespace {

using wsbridge::provider::SchannelClient;

// One blocking loopback connection that is plain or TLS for its whole life. The constructor
// connects and, when asked, finishes the TLS handshake; Upgrade must come next, before ReadBytes,
// because it records how many flood bytes arrived together with the response head. Write and Read
// hide which of the two modes is in use, so the measuring code is the same for both.
class Client {
 public:
  Client(int port, const std::string& tlsHost, std::size_t readBytes)
      : readBytes_(readBytes) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) bench::Fail("socket: %d", WSAGetLastError());
    const BOOL on = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      bench::Fail("connect 127.0.0.1:%d: %d", port, WSAGetLastError());
    }
    if (!tlsHost.empty()) {
      tls_.reset(new SchannelClient);
      std::vector<std::uint8_t> outgoing;
      DWORD error = tls_->Begin(tlsHost, outgoing);
      bool done = false;
      // Each turn sends what the engine produced, reads the server's answer into the engine's own
      // space and lets Handshake work on it. The first turn sends the output of Begin. A turn that
      // produced nothing sends nothing and just reads more.
      while (error == 0) {
        SendRaw(outgoing.data(), outgoing.size());
        // Tested after the send, not in the loop condition, because the Handshake call that sets
        // done may also have left bytes in outgoing that the server still has to get.
        if (done) break;
        std::size_t capacity = 0;
        std::uint8_t* space = tls_->ReceiveSpace(capacity);
        const int n = recv(socket_, reinterpret_cast<char*>(space), static_cast<int>(capacity), 0);
        if (n <= 0) bench::Fail("TLS handshake: connection ended");
        // The bytes went straight into the engine's space, so it learns how many there are only
        // from this call, which must come before Handshake or Decrypt.
        tls_->Received(static_cast<std::size_t>(n));
        outgoing.clear();
        error = tls_->Handshake(outgoing, done);
      }
      if (error != 0) bench::Fail("TLS handshake failed with %lu", error);
    }
  }
  ~Client() { closesocket(socket_); }

  // Sends the upgrade request and gathers the response until the blank line that ends its head,
  // which may come in several reads. Only a 101 status is accepted.
  void Upgrade(const std::string& path, int port) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    Write(request.data(), request.size());
    std::string head;
    std::vector<char> chunk(4096);
    for (;;) {
      const std::size_t n = Read(chunk.data(), chunk.size());
      head.append(chunk.data(), n);
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) bench::Fail("upgrade refused");
        // Whatever follows the blank line already belongs to the frames. With 135 bytes in head
        // and the blank line found at 125, 135 - 125 - 4 = 6 bytes are left over. Only their
        // number is kept, as the contents are never looked at.
        leftover_ = head.size() - end - 4;
        return;
      }
      if (head.size() > 16384) bench::Fail("upgrade: response head too long");
    }
  }

  // In TLS mode the data is encrypted whole into a buffer of its own and then sent, so the
  // caller's bytes stay untouched.
  void Write(const void* data, std::size_t size) {
    if (!tls_) {
      SendRaw(data, size);
      return;
    }
    std::vector<std::uint8_t> records;
    if (tls_->Encrypt(static_cast<const std::uint8_t*>(data), size, records) != 0) {
      bench::Fail("Encrypt failed");
    }
    SendRaw(records.data(), records.size());
  }

  // At least one byte, at most capacity.
  std::size_t Read(char* into, std::size_t capacity) {
    if (!tls_) {
      const int n = recv(socket_, into, static_cast<int>(capacity), 0);
      if (n <= 0) bench::Fail("read: connection ended");
      return static_cast<std::size_t>(n);
    }
    // Decrypt is asked before the socket, since the engine may still hold data from an earlier
    // recv that did not fit into the caller's buffer. Calling recv first could block for bytes
    // that never come.
    for (;;) {
      std::size_t produced = 0;
      bool closed = false;
      const bench::Clock::time_point start = bench::Clock::now();
      const DWORD error =
          tls_->Decrypt(reinterpret_cast<std::uint8_t*>(into), capacity, produced, closed);
      // Only the Decrypt call is timed; the wait in recv below stays out of the sum.
      decryptSeconds_ += bench::SecondsSince(start);
      if (error != 0) bench::Fail("Decrypt failed with %lu", error);
      if (closed) bench::Fail("read: close_notify");
      if (produced > 0) return produced;
      std::size_t space = 0;
      std::uint8_t* at = tls_->ReceiveSpace(space);
      // readBytes_ caps a single recv here and nowhere else: the handshake offers the engine's
      // whole space, and plain reads are bounded by the caller's buffer.
      const int n = recv(socket_, reinterpret_cast<char*>(at),
                         static_cast<int>(std::min(space, readBytes_)), 0);
      if (n <= 0) bench::Fail("read: connection ended");
      tls_->Received(static_cast<std::size_t>(n));
    }
  }

  // Counts the bytes that came with the upgrade response first, then overwrites buffer again and
  // again until total is reached. Each read asks for no more than is still missing, so have ends
  // exactly at total.
  void ReadBytes(std::uint64_t total, std::vector<char>& buffer) {
    std::uint64_t have = leftover_;
    while (have < total) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - have));
      have += Read(buffer.data(), want);
    }
  }

  double DecryptSeconds() const { return decryptSeconds_; }

 private:
  // send may take only part of the data, so it repeats from where the last call stopped. The 1 MiB
  // cap keeps the length within an int.
  void SendRaw(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const int n = send(socket_, p, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n <= 0) bench::Fail("send: %d", WSAGetLastError());
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  SOCKET socket_ = INVALID_SOCKET;
  std::size_t readBytes_;
  std::unique_ptr<SchannelClient> tls_;
  std::size_t leftover_ = 0;
  double decryptSeconds_ = 0;
};

void Receive(const bench::Options& options) {
  const int port = static_cast<int>(options.Number("port", 0));
  const int tlsPort = static_cast<int>(options.Number("tls-port", 0));
  const std::string tlsHost = options.Text("tls-host", "localhost");
  const bench::SizedRuns runs(options);
  const std::size_t readBytes = static_cast<std::size_t>(options.Number("read-bytes", 256 * 1024));
  std::vector<char> buffer(1 << 20);
  const std::string go = bench::MaskedFrame(0x1, "go");
  for (long long round = 0; round < runs.rounds; ++round) {
    for (std::size_t i = 0; i < runs.sizes.size(); ++i) {
      // The plain and the TLS run of the same size follow each other directly, each on a fresh
      // connection. Without a --tls-port only the plain one is made.
      for (const bool secure : {false, true}) {
        if (secure && tlsPort == 0) continue;
        const int target = secure ? tlsPort : port;
        Client client(target, secure ? tlsHost : std::string(), readBytes);
        client.Upgrade(bench::FloodPath(runs.sizes[i], runs.counts[i]), target);
        // The flood's exact length on the wire, headers included. For size 16 and count 1000000 an
        // unmasked header takes 2 bytes, which gives 1000000 * (2 + 16) = 18000000.
        const std::uint64_t total =
            static_cast<std::uint64_t>(runs.counts[i]) *
            (bench::FrameHeaderSize(runs.sizes[i], false) + static_cast<std::uint64_t>(runs.sizes[i]));
        // The clock starts after connect, handshake and upgrade, so seconds covers the "go"
        // message and the flood alone.
        const bench::Clock::time_point start = bench::Clock::now();
        client.Write(go.data(), go.size());
        client.ReadBytes(total, buffer);
        const double seconds = bench::SecondsSince(start);
        bench::Line()
            .Str("measure", "recv")
            .Str("path", secure ? "schannel" : "raw")
            .Num("size", static_cast<double>(runs.sizes[i]))
            .Num("count", static_cast<double>(runs.counts[i]))
            .Num("round", static_cast<double>(round))
            .Num("seconds", seconds)
            .Num("decrypt_seconds", client.DecryptSeconds())
            .Print();
      }
    }
  }
}

void Handshakes(const bench::Options& options) {
  const int tlsPort = static_cast<int>(options.Number("tls-port", 0));
  const std::string tlsHost = options.Text("tls-host", "localhost");
  const long long count = options.Number("count", 200);
  std::vector<double> connects;
  // The five rounds with a negative i are warm-up and leave no sample: a count of 200 makes 205
  // connections.
  for (long long i = -5; i < count; ++i) {
    const bench::Clock::time_point start = bench::Clock::now();
    // The constructor does all the work measured here. The read size has no effect, because Read
    // is never called.
    Client client(tlsPort, tlsHost, 256 * 1024);
    // Taken while client is still open, so closing the socket is not part of the sample. The
    // factor turns seconds into microseconds.
    if (i >= 0) connects.push_back(bench::SecondsSince(start) * 1e6);
  }

  std::vector<double> verifies;
  const std::string file = options.Text("cert-der");
  if (!file.empty()) {
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) bench::Fail("cannot open %s", file.c_str());
    std::vector<BYTE> der(64 * 1024);
    const std::size_t size = std::fread(der.data(), 1, der.size(), in);
    std::fclose(in);
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                              static_cast<DWORD>(size));
    if (certificate == nullptr) bench::Fail("%s is not a DER certificate", file.c_str());
    // Checks the same certificate context again and again without any connection, with five
    // unrecorded warm-up rounds as above. A result other than 0 means it was refused, which ends
    // the measurement.
    for (long long i = -5; i < count; ++i) {
      const bench::Clock::time_point start = bench::Clock::now();
      if (wsbridge::provider::VerifyServerCertificate(certificate, tlsHost) != 0) {
        bench::Fail("the certificate in %s is not accepted for %s", file.c_str(), tlsHost.c_str());
      }
      if (i >= 0) verifies.push_back(bench::SecondsSince(start) * 1e6);
    }
    CertFreeCertificateContext(certificate);
  }
  bench::Line()
      .Str("measure", "handshake")
      .Num("count", static_cast<double>(count))
      .Num("p50_us", bench::Percentile(connects, 0.5))
      .Num("p99_us", bench::Percentile(connects, 0.99))
      .Num("verify_p50_us", bench::Percentile(verifies, 0.5))
      .Print();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Command run = bench::FindCommand(argc, argv, "schannel_reader recv|handshake --port P --tls-port Q ...",
                                                {{"recv", Receive}, {"handshake", Handshakes}});
  // Winsock must be started before the first socket call. Every Client lives inside run, so all
  // sockets are closed by the time WSACleanup is reached.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) bench::Fail("WSAStartup");
  run(bench::Options(argc, argv, 2));
  WSACleanup();
  return 0;
}
