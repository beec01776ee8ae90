// The Winsock transport's TLS engine against real TLS servers on loopback (run_tls_cases), driven
// over blocking Winsock sockets the way the transport drives it: handshake, echo through records
// split at every size, close_notify, broken streams, and the certificate check's cases.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsock_client/schannel_tls.h"
#include "platform/winsock_client/schannel_verify.h"

namespace {

using wsbridge::provider::SchannelClient;

// Certificate rejections must give this code, while a failed protocol or broken records give
// kSecureChannelError, so the tests can tell the two kinds of failure apart.
constexpr DWORD kSecureFailure = 12175;       // ERROR_WINHTTP_SECURE_FAILURE
constexpr DWORD kSecureChannelError = 12157;  // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
// This program's own codes for what the transport would report.
constexpr DWORD kStreamEnded = 0xE001;
// Covers a failed send or recv, a time-out, and an engine that offers no receive space. It differs
// from 0 and from both secure-channel codes, so a socket fault cannot pass for a TLS verdict.
constexpr DWORD kSocketFailed = 0xE002;
// As a receive chunk this never wins the std::min in ReceiveMore, so recv is limited only by the
// space the engine offers.
constexpr std::size_t kWhole = SIZE_MAX;

// Gives 0 when the variable is unset or does not start with a number. Tests that do not check for
// 0 themselves stop at their Connected() assertion, since no connection can be made to port 0.
int PortOf(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::atoi(value) : 0;
}

// Repeatable test data: the same size and seed give the same bytes. Each byte comes from bits 16
// to 23 of the state because the low bits of such a generator repeat quickly. The byte sequence
// has a period of 16 MiB, so even the 8 MiB echo contains no repeated stretch that could hide lost
// or moved data.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// One TLS connection over a blocking socket; every socket wait is bounded by its time-outs.
class Session {
 public:
  // Failure is not thrown: a failed socket or connect leaves connected_ false, and the caller must
  // check Connected() before the handshake.
  Session(int port, bool ipv6, std::size_t receiveChunk = kWhole) : chunk_(receiveChunk) {
    socket_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return;
    // Winsock takes these time-outs as a DWORD in milliseconds, not as a timeval. When one expires
    // the call returns an error, so a silent server ends in kSocketFailed instead of hanging the
    // run.
    const DWORD timeoutMs = 20000;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof(timeoutMs));
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof(timeoutMs));
    // Without this, a small record could be held back until the peer acknowledges the one before
    // it.
    const BOOL on = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    int result;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<u_short>(port));
      address.sin6_addr = in6addr_loopback;
      result = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<u_short>(port));
      // INADDR_LOOPBACK is in host byte order and needs htonl; in6addr_loopback above is already
      // in network order.
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      result = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    connected_ = result == 0;
  }
  // Closes the socket without sending close_notify. Any thread still using the session must have
  // been joined by now.
  ~Session() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  // A copy would close the same socket a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Connected() const { return connected_; }
  SchannelClient& Tls() { return tls_; }

  // Begin produces the first flight; after that each round receives some bytes, lets the engine
  // consume them and sends whatever it answers, until done or an error. A round need not complete
  // a message: with a receive chunk of 1 the loop turns once per byte. Returns 0, the engine's
  // error, or one of this program's own codes.
  DWORD Handshake(const std::string& host) {
    std::vector<std::uint8_t> outgoing;
    DWORD error = tls_.Begin(host, outgoing);
    if (!SendAll(outgoing)) return kSocketFailed;
    bool done = false;
    while (error == 0 && !done) {
      const DWORD received = ReceiveMore();
      if (received != 0) return received;
      // Emptied so that a flight already sent cannot go out twice.
      outgoing.clear();
      error = tls_.Handshake(outgoing, done);
      // Output is sent even when the engine reports an error, so an alert it may have produced
      // still reaches the server. The engine's error outranks a failed send, because the tests
      // expect the TLS verdict even if the peer has already hung up.
      if (!SendAll(outgoing)) return error != 0 ? error : kSocketFailed;
    }
    return error;
  }

  // Does one recv straight into the engine's buffer. Received must follow with the exact count, as
  // that is what tells the engine how much of the space was filled.
  DWORD ReceiveMore() {
    std::size_t capacity = 0;
    std::uint8_t* space = tls_.ReceiveSpace(capacity);
    // A recv of zero bytes returns 0, which would be mistaken below for the end of the stream.
    if (capacity == 0) return kSocketFailed;
    // The 1 GiB cap keeps the length within recv's int parameter. With a chunk of 7 and a larger
    // capacity, want is 7.
    const std::size_t want = std::min<std::size_t>({capacity, chunk_, 1u << 30});
    const int count = recv(socket_, reinterpret_cast<char*>(space), static_cast<int>(want), 0);
    if (count == 0) return kStreamEnded;
    if (count < 0) return kSocketFailed;
    tls_.Received(static_cast<std::size_t>(count));
    received_ += static_cast<std::size_t>(count);
    return 0;
  }

  // Counts bytes off the wire, so handshake, record headers and encryption overhead are included.
  std::size_t BytesReceived() const { return received_; }

  // Reads until want bytes arrived or the stream closed, taking at most capacity per Decrypt.
  DWORD Read(std::vector<std::uint8_t>& into, std::size_t want, std::size_t capacity,
             bool& closed) {
    // The argument want is the total size of into, not a number of further bytes: a caller holding
    // 10 bytes passes the full length to get the rest. Both a full read and a close return 0, so
    // the caller must look at closed to tell them apart.
    closed = false;
    std::vector<std::uint8_t> plain(capacity);
    while (into.size() < want) {
      std::size_t produced = 0;
      // Never asks for more than is still missing, so plaintext beyond want stays in the engine
      // for the next Read.
      const DWORD error = tls_.Decrypt(plain.data(), std::min(capacity, want - into.size()),
                                       produced, closed);
      if (error != 0) return error;
      // Appended before closed is looked at, so data delivered by the same call as the close is
      // kept.
      into.insert(into.end(), plain.begin(), plain.begin() + produced);
      if (closed) return 0;
      // The network is used only once Decrypt has nothing to give. Receiving first could block
      // until the time-out while the whole answer already sits in the engine.
      if (produced == 0) {
        const DWORD received = ReceiveMore();
        if (received != 0) return received;
      }
    }
    return 0;
  }

  // As the transport sends: the records of one Encrypt go out before the next Encrypt.
  DWORD Write(const std::uint8_t* data, std::size_t size) {
    // The lock spans both Encrypt and the send. TLS protects each record with an implicit sequence
    // number, so records must reach the wire in the order they were encrypted or the peer rejects
    // them.
    const std::lock_guard<std::mutex> lock(sendLock_);
    std::vector<std::uint8_t> records;
    const DWORD error = tls_.Encrypt(data, size, records);
    if (error != 0) return error;
    return SendAll(records) ? 0 : kSocketFailed;
  }

  // Repeats until everything is out, since send may take only part. Empty input succeeds at once,
  // which Handshake relies on in rounds that produce no output.
  bool SendAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int count = send(socket_, reinterpret_cast<const char*>(bytes.data()) + sent,
                             static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1u << 20)), 0);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  std::size_t chunk_;
  std::size_t received_ = 0;
  // Taken only by Write. Handshake and direct calls to SendAll or Tls() do not hold it, so they
  // must not run alongside a Write.
  std::mutex sendLock_;
  SchannelClient tls_;
};

// Splits records into (content type, body length) by their headers; false when they do not
// tile the bytes exactly.
bool SplitRecords(const std::vector<std::uint8_t>& bytes,
                  std::vector<std::pair<int, std::size_t>>& records) {
  // A header is five bytes: type, two of version, and a big-endian length. For 23, 3, 3, 0, 26 the
  // record is (23, 26) and the next header starts at 31. A truncated body pushes offset past the
  // end and a stray tail of one to four bytes stops it short; both give false. Empty input gives
  // true and no records.
  std::size_t offset = 0;
  while (offset + 5 <= bytes.size()) {
    const std::size_t length = (std::size_t{bytes[offset + 3]} << 8) | bytes[offset + 4];
    records.emplace_back(bytes[offset], length);
    offset += 5 + length;
  }
  return offset == bytes.size();
}

// The host field is only the name given to the engine for checking. The connection itself goes to
// loopback on the port from portVariable, with ipv6 choosing the address family, so
// "wrong.example" is never looked up.
struct CertificateCase {
  const char* name;
  const char* portVariable;
  bool ipv6;
  const char* host;
  DWORD expected;
};

TEST(SchannelTls, JudgesTheServerCertificateAndTheProtocol) {
  const CertificateCase cases[] = {
      {"trusted CA, right name", "WSB_TLS_PORT_TRUSTED", false, "localhost", 0},
      {"name in other case, final dot", "WSB_TLS_PORT_TRUSTED", false, "LocalHost.", 0},
      {"IPv4 literal named by an IP SAN", "WSB_TLS_PORT_TRUSTED", false, "127.0.0.1", 0},
      {"IPv4 literal the certificate does not name", "WSB_TLS_PORT_TRUSTED", false, "127.0.0.2",
       kSecureFailure},
      {"wrong DNS name", "WSB_TLS_PORT_TRUSTED", false, "wrong.example", kSecureFailure},
      {"IPv6 literal the certificate does not name", "WSB_TLS_PORT_TRUSTED", false, "::1",
       kSecureFailure},
      {"untrusted CA, leaf only", "WSB_TLS_PORT_UNTRUSTED", false, "localhost", kSecureFailure},
      {"untrusted CA sent as the chain", "WSB_TLS_PORT_UNTRUSTED_CHAIN", false, "localhost",
       kSecureFailure},
      {"expired certificate", "WSB_TLS_PORT_EXPIRED", false, "localhost", kSecureFailure},
      {"expired certificate, by address", "WSB_TLS_PORT_EXPIRED", false, "127.0.0.1",
       kSecureFailure},
      {"IPv6 literal in brackets named by an IP SAN", "WSB_TLS_PORT_IPV6", true, "[::1]", 0},
      {"IPv6 literal, another spelling", "WSB_TLS_PORT_IPV6", true, "0:0::1", 0},
      {"IPv4 literal against an IPv6-only SAN", "WSB_TLS_PORT_IPV6", true, "127.0.0.1",
       kSecureFailure},
      {"plain TCP server answering HTTP", "WSB_TEST_PLAIN_TCP_PORT", false, "localhost",
       kSecureChannelError},
      {"server limited to TLS 1.1", "WSB_TLS_PORT_TLS11", false, "localhost", kSecureChannelError},
      {"server asking for a client certificate", "WSB_TLS_PORT_ASKCERT", false, "localhost", 0},
  };
  for (const CertificateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = PortOf(c.portVariable);
    ASSERT_NE(port, 0) << c.portVariable << " is not set (run under run_tls_cases)";
    Session session(port, c.ipv6);
    ASSERT_TRUE(session.Connected());
    EXPECT_EQ(session.Handshake(c.host), c.expected);
    if (c.expected != 0) {
      // Broken for good: nothing more goes through.
      std::vector<std::uint8_t> records;
      const std::uint8_t byte = 'x';
      // The engine must remember the original failure and repeat that same code, not merely
      // refuse.
      EXPECT_EQ(session.Tls().Encrypt(&byte, 1, records), c.expected);
      EXPECT_TRUE(records.empty());
      continue;
    }
    const DWORD protocol = session.Tls().Protocol();
    EXPECT_NE(protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), 0u) << protocol;
    const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    // A small echo shows that the negotiated keys work in both directions, beyond the handshake
    // reporting success.
    ASSERT_EQ(session.Write(hello.data(), hello.size()), 0u);
    std::vector<std::uint8_t> echoed;
    bool closed = false;
    ASSERT_EQ(session.Read(echoed, hello.size(), 64 * 1024, closed), 0u);
    EXPECT_FALSE(closed);
    EXPECT_EQ(echoed, hello);
  }
}

// A server that speaks TLS 1.3 only. Wine 8.0's Schannel leaves TLS 1.3 out of every client
// credential (its protocol table has no TLS 1.3 entry, so neither SCHANNEL_CRED's nor
// SCH_CREDENTIALS' protocols nor the registry bring it in): the handshake fails with 12157. The
// only way to it is GnuTLS's own default priority, which Wine takes instead of the credential's
// protocols when the process starts with GNUTLS_SYSTEM_PRIORITY_FILE naming a file other than
// /dev/null; then 1.3 is negotiated, and an older protocol is still refused (the TLS 1.1 case
// checked here too). Both outcomes are pinned, so that another Wine shows here.
TEST(SchannelTls, ServerSpeakingOnlyTls13) {
  const char* priorityFile = std::getenv("GNUTLS_SYSTEM_PRIORITY_FILE");
  const bool gnutlsDefaults = priorityFile != nullptr && priorityFile[0] != '\0' &&
                              std::string(priorityFile) != "/dev/null";
  Session session(PortOf("WSB_TLS_PORT_TLS13"), false);
  ASSERT_TRUE(session.Connected());
  if (!gnutlsDefaults) {
    EXPECT_EQ(session.Handshake("localhost"), kSecureChannelError);
    return;
  }
  ASSERT_EQ(session.Handshake("localhost"), 0u);
  // Wine 8.0 names no TLS 1.3 in SECPKG_ATTR_CONNECTION_INFO (it reports 0): accepted, as long
  // as it is none of the refused older protocols.
  const DWORD protocol = session.Tls().Protocol();
  EXPECT_TRUE(protocol == 0 || protocol == static_cast<DWORD>(SP_PROT_TLS1_3_CLIENT)) << protocol;
  const std::vector<std::uint8_t> hello = Pattern(100 * 1024, 3);
  ASSERT_EQ(session.Write(hello.data(), hello.size()), 0u);
  std::vector<std::uint8_t> echoed;
  bool closed = false;
  ASSERT_EQ(session.Read(echoed, hello.size(), 64 * 1024, closed), 0u);
  EXPECT_EQ(echoed, hello);

  // GnuTLS's defaults would take TLS 1.1; the engine still refuses it.
  Session old(PortOf("WSB_TLS_PORT_TLS11"), false);
  ASSERT_TRUE(old.Connected());
  EXPECT_EQ(old.Handshake("localhost"), kSecureChannelError);
}

TEST(SchannelTls, SplitsPlaintextAtTheLargestRecord) {
  Session session(PortOf("WSB_TLS_PORT_TRUSTED"), false);
  ASSERT_TRUE(session.Connected());
  ASSERT_EQ(session.Handshake("localhost"), 0u);
  const std::size_t largest = session.Tls().MaximumRecordPlaintext();
  ASSERT_GT(largest, 0u);
  // The sizes sit around the record boundary. If largest is 16384, they are 1, 16384, 16385 and
  // 49169 bytes, and the rounded-up division below expects 1, 1, 2 and 4 records.
  for (const std::size_t size : {std::size_t{1}, largest, largest + 1, 3 * largest + 17}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> plain = Pattern(size, 7);
    std::vector<std::uint8_t> records = {0xAA};  // appended to, never replaced
    ASSERT_EQ(session.Tls().Encrypt(plain.data(), plain.size(), records), 0u);
    EXPECT_EQ(records.front(), 0xAA);
    // The marker must go first, or SplitRecords would read it as the start of a header.
    records.erase(records.begin());
    std::vector<std::pair<int, std::size_t>> split;
    ASSERT_TRUE(SplitRecords(records, split));
    EXPECT_EQ(split.size(), (size + largest - 1) / largest);
    for (const auto& record : split) {
      EXPECT_EQ(record.first, 23);                  // application data
      EXPECT_LE(record.second, 16384u + 2048u);     // TLSCiphertext.length
    }
    // These records have used up sequence numbers, so they must be sent as they are; dropping them
    // would break later records in the session.
    ASSERT_TRUE(session.SendAll(records));
    std::vector<std::uint8_t> echoed;
    bool closed = false;
    ASSERT_EQ(session.Read(echoed, size, 64 * 1024, closed), 0u);
    EXPECT_EQ(echoed, plain);
  }
}

struct EchoCase {
  std::size_t size;
  std::size_t receiveChunk;  // bytes per recv, handshake included
  std::size_t plainCapacity;  // bytes per Decrypt
};

// A sender thread encrypts and sends while the test thread receives and decrypts, as a host
// thread's send and the worker's receive do.
TEST(SchannelTls, EchoesWhileSendingAndReceivingOnTwoThreads) {
  // 16 KiB + 1 cannot fit in one full-size record, so at least two are needed. A chunk of 1 cuts
  // headers and bodies at every position, and a capacity of 1 makes the engine hold the rest of a
  // decrypted record across many calls.
  const EchoCase cases[] = {
      {1, kWhole, 64 * 1024},
      {16 * 1024 + 1, 1, 100},
      {16 * 1024 + 1, 7, 1},
      {1024 * 1024, kWhole, 256 * 1024},
      {1024 * 1024, 4096, 16 * 1024 + 3},
      {8 * 1024 * 1024, kWhole, 1024 * 1024},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, recv " << c.receiveChunk
                                      << ", decrypt " << c.plainCapacity);
    Session session(PortOf("WSB_TLS_PORT_TRUSTED"), false, c.receiveChunk);
    ASSERT_TRUE(session.Connected());
    ASSERT_EQ(session.Handshake("localhost"), 0u);
    const std::vector<std::uint8_t> message = Pattern(c.size, static_cast<std::uint32_t>(c.size));
    // Written by the sender thread and read here only after join, so it needs no lock.
    DWORD sendError = 0;
    // One thread sending everything first could fill the socket buffers in both directions while
    // nobody reads, and stall until the time-out.
    std::thread sender([&] {
      // Uneven pieces, so records do not line up with the reads.
      for (std::size_t offset = 0; offset < message.size() && sendError == 0;) {
        // A 1 MiB message goes out as 26 pieces of 40000 bytes and a last one of 8576.
        const std::size_t piece = std::min<std::size_t>(message.size() - offset, 40000);
        sendError = session.Write(message.data() + offset, piece);
        offset += piece;
      }
    });
    std::vector<std::uint8_t> echoed;
    echoed.reserve(message.size());
    bool closed = false;
    const DWORD readError = session.Read(echoed, message.size(), c.plainCapacity, closed);
    // Must come before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the process. The sender also uses message and session by
    // reference.
    sender.join();
    ASSERT_EQ(sendError, 0u);
    ASSERT_EQ(readError, 0u);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(echoed == message) << "echo differs (" << echoed.size() << " bytes back)";
  }
}

// Receiving on while plaintext and whole records wait (the engine's buffer is compacted and has
// to grow past its 256 KiB), then decrypting them all.
TEST(SchannelTls, KeepsEverythingReceivedBeforeDecrypting) {
  Session session(PortOf("WSB_TLS_PORT_TRUSTED"), false);
  ASSERT_TRUE(session.Connected());
  ASSERT_EQ(session.Handshake("localhost"), 0u);
  const std::vector<std::uint8_t> message = Pattern(1024 * 1024 + 5, 3);
  ASSERT_EQ(session.Write(message.data(), message.size()), 0u);
  // Taken after the handshake so that its bytes do not count towards the loop below.
  const std::size_t before = session.BytesReceived();
  std::vector<std::uint8_t> echoed;
  bool closed = false;
  ASSERT_EQ(session.Read(echoed, 10, 10, closed), 0u);  // the rest of its record stays
  // The echo's encrypted form is longer than its plaintext, so this count can be reached without
  // waiting for bytes that never come. The last Read fetches whatever is still outstanding.
  while (session.BytesReceived() - before < message.size()) {
    ASSERT_EQ(session.ReceiveMore(), 0u);
  }
  ASSERT_EQ(session.Read(echoed, message.size(), 300 * 1024, closed), 0u);
  EXPECT_TRUE(echoed == message) << "echo differs (" << echoed.size() << " bytes back)";
}

TEST(SchannelTls, CloseNotifyEndsTheStreamAfterTheDataBeforeIt) {
  // At a capacity of 3 the seven bytes of "goodbye" need at least three Decrypt calls, so a close
  // seen early must not cut off plaintext still waiting.
  for (const std::size_t capacity : {std::size_t{3}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(capacity);
    Session session(PortOf("WSB_TLS_PORT_GOODBYE"), false);
    ASSERT_TRUE(session.Connected());
    ASSERT_EQ(session.Handshake("localhost"), 0u);
    std::vector<std::uint8_t> received;
    bool closed = false;
    // This size is never reached, so Read can return 0 only through closed. A connection dropped
    // without close_notify would give kStreamEnded instead.
    ASSERT_EQ(session.Read(received, kWhole / 2, capacity, closed), 0u);
    EXPECT_TRUE(closed);
    EXPECT_EQ(std::string(received.begin(), received.end()), "goodbye");
    // Closed stays closed.
    std::uint8_t byte = 0;
    // Starts at a wrong value, as closed does below, so the checks prove that Decrypt sets both.
    std::size_t produced = 1;
    closed = false;
    EXPECT_EQ(session.Tls().Decrypt(&byte, 1, produced, closed), 0u);
    EXPECT_EQ(produced, 0u);
    EXPECT_TRUE(closed);
    // Our own close_notify: one alert record, appended.
    std::vector<std::uint8_t> goodbye = {0xAA};
    session.Tls().Shutdown(goodbye);
    ASSERT_FALSE(goodbye.empty());
    EXPECT_EQ(goodbye.front(), 0xAA);
    goodbye.erase(goodbye.begin());
    std::vector<std::pair<int, std::size_t>> split;
    ASSERT_TRUE(SplitRecords(goodbye, split));
    ASSERT_EQ(split.size(), 1u);
    // 21 is the alert content type, as opposed to 23 for application data.
    EXPECT_EQ(split[0].first, 21);
    EXPECT_TRUE(session.SendAll(goodbye));
    // A second shutdown adds nothing.
    std::vector<std::uint8_t> again;
    session.Tls().Shutdown(again);
    EXPECT_TRUE(again.empty());
    std::vector<std::uint8_t> records;
    EXPECT_NE(session.Tls().Encrypt(&byte, 1, records), 0u);  // nothing after the shutdown
  }
}

TEST(SchannelTls, BytesThatAreNotRecordsFailTheConnection) {
  for (const char* variable : {"WSB_TLS_PORT_JUNK", "WSB_TLS_PORT_FORGED"}) {
    SCOPED_TRACE(variable);
    Session session(PortOf(variable), false);
    ASSERT_TRUE(session.Connected());
    // The handshake has to succeed here, so that the failure comes from Decrypt on an established
    // connection.
    ASSERT_EQ(session.Handshake("localhost"), 0u);
    std::vector<std::uint8_t> received;
    bool closed = false;
    EXPECT_EQ(session.Read(received, 1, 1024, closed), kSecureChannelError);
    EXPECT_TRUE(received.empty());
    // A corrupted stream must not look like an orderly end, or a cut-off message could be taken as
    // complete.
    EXPECT_FALSE(closed);
    std::uint8_t byte = 0;
    std::size_t produced = 0;
    EXPECT_EQ(session.Tls().Decrypt(&byte, 1, produced, closed), kSecureChannelError);
    std::vector<std::uint8_t> records;
    // A failure found while receiving also blocks sending.
    EXPECT_EQ(session.Tls().Encrypt(&byte, 1, records), kSecureChannelError);
  }
}

TEST(SchannelTls, NormalisesTheHostItChecks) {
  struct HostCase {
    const char* host;
    const char* name;
    std::size_t addressSize;
  };
  // An addressSize of 0 marks a name, 4 an IPv4 and 16 an IPv6 address. An IPv4-mapped address
  // stays 16 bytes long, and "1.2.3" counts as a name although some older parsers accept it as a
  // short IPv4 form.
  const HostCase cases[] = {
      {"example.com", "example.com", 0},   {"example.com.", "example.com", 0},
      {"127.0.0.1", "127.0.0.1", 4},       {"[::1]", "::1", 16},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 16},
      {"[example.com]", "example.com", 0},  // brackets go; not an address
      {"1.2.3", "1.2.3", 0},               {"", "", 0},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    std::uint8_t address[16] = {};
    // No case expects 99, so a function that left size unset for plain names would be caught.
    std::size_t size = 99;
    EXPECT_EQ(wsbridge::provider::NormaliseTlsHost(c.host, address, size), c.name);
    EXPECT_EQ(size, c.addressSize);
  }
  std::uint8_t address[16] = {};
  std::size_t size = 0;
  // Checks the address bytes themselves, which must come out in network order, the leading number
  // first.
  wsbridge::provider::NormaliseTlsHost("10.1.2.3", address, size);
  EXPECT_EQ(std::vector<std::uint8_t>(address, address + 4), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  // With no certificate the check must refuse, whatever the host.
  EXPECT_EQ(wsbridge::provider::VerifyServerCertificate(nullptr, "localhost"), kSecureFailure);
}

}  // namespace

// Winsock has to be started before the first Session opens a socket, hence a main of its own.
int main(int argc, char** argv) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  // Kept in a variable so that WSACleanup runs after the last test has closed its sockets, while
  // the exit code still reports failures.
  const int result = RUN_ALL_TESTS();
  WSACleanup();
  return result;
}
