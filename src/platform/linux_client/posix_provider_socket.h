// Socket and TLS I/O of the POSIX provider: non-blocking sockets waited on with poll, so every
// wait has a deadline and can be cut short by a cancel latch, and so a thread waiting for data
// never holds the lock that guards the TLS session.
#pragma once

#include <arpa/inet.h>  // inet_pton, for the protocol code's address checks
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux_client/provider_io.h"
#include "platform/platform_api.h"

namespace wsbridge::provider {

// The size of the protocol code's receive buffer, which every socket read fills as far as it can.
// A read costs one system call here; with 256 KiB the protocol code keeps up with a raw reader.
constexpr std::size_t kTransportReadSize = 256 * 1024;

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// A one-way switch that wakes every poll that watches it: once set it stays set, so a wait that
// starts after the cancel returns at once too.
class CancelLatch {
 public:
  CancelLatch();  // Valid() is false when no eventfd could be made
  bool Valid() const { return event_.Valid(); }
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  int Fd() const { return event_.Get(); }

 private:
  UniqueFd event_;
  std::atomic<bool> set_{false};
};

// Sets up the TLS library once, before the first connection. False when it cannot be used.
bool PrepareTransports();

// Frees the shared TLS context and BIO method. Only when no Transport is left, at unload or exit.
void ReleaseTlsResources();

// One connected TCP stream, with TLS on top once StartTls succeeded. Read and Write may run at
// the same time on two threads; the TLS session is only ever used under its lock.
class Transport {
 public:
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Sends close_notify when that can be done without waiting, then closes the socket.
  ~Transport();

  // Resolves host (IPv4 and IPv6; an IPv6 literal may be in brackets) and connects to the first
  // address that accepts. Returns 0 with transport set, or a WinHTTP error.
  static DWORD Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                       const CancelLatch& cancel, std::unique_ptr<Transport>& transport);

  // TLS 1.2 or later, with the chain checked against the default trust store and the name (or
  // the IP address of an IP literal) checked against the certificate. Returns 0 or an error.
  DWORD StartTls(const std::string& host, Deadline deadline, const CancelLatch& cancel);

  // Waits until at least one byte arrived and reads as much as fits (more than one TLS record
  // when they are there). received > 0 only with kOk. After a read that emptied the socket (and
  // TLS) it waits before it reads: one system call fewer per wake-up of a paced feed.
  IoResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                Deadline deadline, const CancelLatch& cancel);

  // Like Read, but never waits: kOk with received == 0 means nothing is there yet.
  IoResult ReadAvailable(std::uint8_t* buffer, std::size_t capacity, std::size_t& received);

  // Whether a read would find something now (bytes, the end of the stream, an error, or a
  // writer's nudge), without waiting.
  bool PollReadable() const;

  // Whether the last read emptied the socket and TLS (it came up short, or found nothing), so
  // that nothing is there to read before the socket polls readable. The reader's.
  bool Drained() const { return drained_; }

  // Writes all of data, or fails. Bytes may have been written before a failure.
  IoResult Write(const std::uint8_t* data, std::size_t size, Deadline deadline,
                 const CancelLatch& cancel);

  // What the custom OpenSSL BIO needs: the socket, and the errno of the last hard failure.
  struct BioState {
    int fd = -1;
    int lastErrno = 0;
  };

 private:
  explicit Transport(UniqueFd socket);

  // One non-blocking read attempt (for TLS: as many records as are ready). Sets waitEvents to
  // what poll must wait for when nothing could be read.
  IoResult TryRead(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                   short& waitEvents);

  UniqueFd socket_;
  BioState bioState_;
  // Nudged by a writer whose TLS write had to read from the socket: it may have taken in bytes
  // a reader is polling for, so the reader must look again. Only TLS nudges: without it the
  // reader's polls leave the fd out (poll skips a negative one), a wait queue fewer per wait.
  UniqueFd readerNudge_;
  int NudgeFd() const { return ssl_ != nullptr ? readerNudge_.Get() : -1; }
  std::mutex tlsLock_;  // guards ssl_ and tlsBroken_
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  bool tlsBroken_ = false;  // after a fatal TLS error no close_notify may be sent
  bool drained_ = false;    // the reader's: see Drained
};

}  // namespace wsbridge::provider
