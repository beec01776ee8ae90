// The Winsock transport of the DLL's own client, with the members and thread rules of the POSIX
// transport (platform/linux_client/posix_provider_socket.h): non-blocking sockets waited on with
// select, so every wait has a deadline and is cut short by a cancel latch, and Read and Write may
// run at the same time on two threads.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>  // inet_pton, for the protocol code's address checks
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "platform/linux_client/provider_io.h"
#include "platform/platform_api.h"
#include "platform/winsock_client/schannel_tls.h"

namespace wsbridge::provider {

// The size of the protocol code's receive buffer, which every socket read fills as far as it can.
// Under Wine each recv costs a wineserver round trip on top of the system call: from the flood
// server, a raw reader takes 0.65 GB/s in 64 KiB reads, 2.0 GB/s in 256 KiB and 2.9 GB/s in 1 MiB.
constexpr std::size_t kTransportReadSize = 1024 * 1024;

// Owns one socket.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.Release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept;
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { Reset(); }

  SOCKET Get() const { return socket_; }
  bool Valid() const { return socket_ != INVALID_SOCKET; }
  SOCKET Release();
  void Reset();

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// A one-way switch that wakes every wait that watches it: once set it stays set, so a wait that
// starts after the cancel returns at once too. Winsock can wait on sockets only, so the latch is a
// loopback UDP socket connected to itself; setting it sends it one datagram, which is never read
// and so keeps the socket readable. Making one costs several wineserver requests under Wine, so a
// connection keeps the latch of its handshake (see MakeWebSocketHandle).
class CancelLatch {
 public:
  CancelLatch();  // Valid() is false when no socket could be made
  bool Valid() const { return wake_.Valid(); }
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  SOCKET Socket() const { return wake_.Get(); }

 private:
  UniqueSocket wake_;
  std::atomic<bool> set_{false};
};

// Starts Winsock once for the process (it is never stopped: a worker left behind at unload may
// still use it). False when Winsock cannot be used.
bool PrepareTransports();

// Frees what TLS shares between connections. Only when no Transport is left, at unload or exit.
void ReleaseTlsResources();

// One connected TCP stream, with TLS on top once StartTls succeeded (the Schannel engine of
// schannel_tls.h, which works on buffers: the socket, its waits and its cancellation stay here).
// Read and Write may run at the same time on two threads; Write calls come one at a time (the
// WebSocket's send gate, or the one thread of a handshake), which keeps TLS records in order.
class Transport {
 public:
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Resolves host (IPv4 and IPv6) and connects to the first address that accepts. Returns 0 with
  // transport set, or a WinHTTP error.
  static DWORD Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                       const CancelLatch& cancel, std::unique_ptr<Transport>& transport);

  // TLS 1.2 or later, with the chain and the name (or the IP address of an IP literal) checked.
  // Returns 0 or an error.
  DWORD StartTls(const std::string& host, Deadline deadline, const CancelLatch& cancel);

  // Waits until at least one byte arrived and reads as much as fits. received > 0 only with kOk.
  IoResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                Deadline deadline, const CancelLatch& cancel);

  // Like Read, but never waits: kOk with received == 0 means nothing is there yet.
  IoResult ReadAvailable(std::uint8_t* buffer, std::size_t capacity, std::size_t& received);

  // Whether a read would find something now (bytes, the end of the stream or an error), without
  // waiting.
  bool PollReadable() const;

  // Whether the last read emptied the socket (it came up short, or found nothing) and TLS
  // holds no plaintext, so that nothing is there before the socket polls readable. The reader's.
  bool Drained() const { return drained_; }

  // Writes all of data, or fails. Bytes may have been written before a failure.
  IoResult Write(const std::uint8_t* data, std::size_t size, Deadline deadline,
                 const CancelLatch& cancel);

 private:
  explicit Transport(UniqueSocket socket);

  IoResult TryRead(std::uint8_t* buffer, std::size_t capacity, std::size_t& received);
  IoResult TryReadTls(std::uint8_t* buffer, std::size_t capacity, std::size_t& received);
  IoResult SendAll(const std::uint8_t* data, std::size_t size, Deadline deadline,
                   const CancelLatch& cancel);

  UniqueSocket socket_;
  std::unique_ptr<SchannelClient> tls_;  // set by StartTls, then read-only
  bool tlsReady_ = false;                // the handshake completed
  std::atomic<bool> tlsBroken_{false};   // after a TLS failure no close_notify is sent
  std::vector<std::uint8_t> records_;    // the writer's: records of the plaintext being sent
  bool lastReadBroughtData_ = false;     // the reader's: traffic is flowing
  Clock::duration lastGap_{};            // the reader's: how long its last Read waited for bytes
  bool drained_ = false;                 // the reader's: see Drained
};

}  // namespace wsbridge::provider
