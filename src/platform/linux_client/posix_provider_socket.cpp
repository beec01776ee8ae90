#include "platform/linux_client/posix_provider_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/posix_provider_proxy.h"

namespace wsbridge::provider {

namespace {

enum class WaitResult { kReady, kNudged, kCancelled, kTimedOut };

// Waits until fd is ready for events, the latch is set, the nudge fd (when >= 0) fires, or the
// deadline passes. An error or hang-up on fd counts as ready: the next I/O call reports it.
WaitResult WaitFor(int fd, short events, Deadline deadline, const CancelLatch& cancel,
                   int nudgeFd) {
  for (;;) {
    if (cancel.IsSet()) return WaitResult::kCancelled;
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return WaitResult::kTimedOut;
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeoutMs = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
    }
    // poll skips entries with a negative fd, so an absent nudge fd needs no special case.
    pollfd watched[3] = {{fd, events, 0}, {cancel.Fd(), POLLIN, 0}, {nudgeFd, POLLIN, 0}};
    const int ready = poll(watched, 3, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kReady;
    }
    if (ready == 0) continue;  // the loop decides whether the deadline has passed
    if (watched[1].revents != 0) return WaitResult::kCancelled;
    if (watched[2].revents != 0) return WaitResult::kNudged;
    if (watched[0].revents != 0) return WaitResult::kReady;
  }
}

// --- A socket BIO that never raises SIGPIPE --------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which kills a host that keeps SIGPIPE's default
// action when the server has gone away. This one uses send(MSG_NOSIGNAL) and keeps errno.

int BioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<Transport::BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = send(state->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      state->lastErrno = errno;
    }
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  auto* state = static_cast<Transport::BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t received = recv(state->fd, data, static_cast<std::size_t>(size), 0);
    if (received >= 0) return static_cast<int>(received);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      state->lastErrno = errno;
    }
    return -1;
  }
}

long BioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* CreateSocketBioMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wsbridge socket");
  if (method != nullptr) {
    BIO_meth_set_write(method, BioWrite);
    BIO_meth_set_read(method, BioRead);
    BIO_meth_set_ctrl(method, BioControl);
    BIO_meth_set_create(method, BioCreate);
  }
  return method;
}

SSL_CTX* CreateTlsContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Reads SSL_CERT_FILE / SSL_CERT_DIR now; with neither set, the system's store. Without any
  // usable store every server is rejected, which is the safe outcome.
  SSL_CTX_set_default_verify_paths(context);
  // Renegotiation is refused so that a TLS write never has to read from the socket; an EOF
  // without close_notify is reported as the end of the stream, since the WebSocket framing
  // already detects a cut-off message.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                   SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read ahead: fetch several records per recv instead of one recv per record header and body.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 64 * 1024);
  return context;
}

// Shared by every connection of the process. Plain pointers rather than static objects: at
// process exit the C++ statics go before the bridge's unload hook, which may still close a TLS
// connection. ReleaseTlsResources frees them once nothing uses them.
std::mutex tlsResourcesLock;
SSL_CTX* sharedTlsContext = nullptr;
BIO_METHOD* socketBioMethod = nullptr;

// Made at the first TLS connection, not before, so that a process (or a test) may point
// SSL_CERT_FILE at its own store first. A failed attempt is tried again next time.
bool GetTlsResources(SSL_CTX*& context, BIO_METHOD*& bioMethod) {
  std::lock_guard<std::mutex> lock(tlsResourcesLock);
  if (sharedTlsContext == nullptr) sharedTlsContext = CreateTlsContext();
  if (socketBioMethod == nullptr) socketBioMethod = CreateSocketBioMethod();
  context = sharedTlsContext;
  bioMethod = socketBioMethod;
  return context != nullptr && bioMethod != nullptr;
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A network that dies without a reset must not leave the connection open for ever: TCP gives up
// once what it sent stays unacknowledged for deadPeer, and probes a connection that has been
// silent for keepAlive (the WebSocket keep-alive covers the time a receive is pending; the probes
// the rest). Best effort: a system without these options keeps its defaults.
void KeepAlive(int fd) {
  const ProviderTimeouts timeouts = GetProviderTimeouts();
  const auto seconds = [](std::chrono::milliseconds ms) {
    return static_cast<int>(std::max<std::int64_t>(1, (ms.count() + 999) / 1000));
  };
  const int on = 1;
  const int idle = seconds(timeouts.keepAlive);
  const int interval = std::max(1, idle / 3);
  const int probes = 3;
  const unsigned int deadPeerMs = static_cast<unsigned int>(timeouts.deadPeer.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &deadPeerMs, sizeof(deadPeerMs));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

CancelLatch::CancelLatch() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelLatch::Set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  // The counter is never read back, so the fd stays readable for every later poll.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(event_.Get(), &one, sizeof(one));
}

void ReleaseTlsResources() {
  std::lock_guard<std::mutex> lock(tlsResourcesLock);
  if (sharedTlsContext == nullptr && socketBioMethod == nullptr) return;
  // At process exit OpenSSL may have cleaned itself up already (its atexit handler); it then
  // refuses to initialise again. The objects are left as they are: the process is ending.
  if (OPENSSL_init_ssl(0, nullptr) != 1) return;
  SSL_CTX_free(sharedTlsContext);
  BIO_meth_free(socketBioMethod);
  sharedTlsContext = nullptr;
  socketBioMethod = nullptr;
}

DWORD FindSystemProxyRoute(std::string_view bareHost, std::uint16_t port, bool secure,
                           ProxyRoute& route) {
  return FindProxyRoute(bareHost, port, secure, ProcessEnvironment, route);
}

bool PrepareTransports() {
  // OpenSSL would otherwise free its state in an exit handler while a worker may still be in a
  // handshake: the process's exit runs its handlers before the library's unload can stop it.
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

Transport::Transport(UniqueFd socket)
    : socket_(std::move(socket)), readerNudge_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  bioState_.fd = socket_.Get();
}

Transport::~Transport() {
  if (ssl_ != nullptr && !tlsBroken_ && SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // one attempt; the socket is non-blocking, so this never waits
    ERR_clear_error();
  }
}

DWORD Transport::Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                         const CancelLatch& cancel, std::unique_ptr<Transport>& transport) {
  if (host.empty()) return ERROR_WINHTTP_NAME_NOT_RESOLVED;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return resolved == EAI_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_WINHTTP_NAME_NOT_RESOLVED;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (cancel.IsSet()) return ERROR_WINHTTP_OPERATION_CANCELLED;
    UniqueFd socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address->ai_protocol));
    if (!socket.Valid()) continue;
    if (connect(socket.Get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) continue;  // refused, unreachable: next one
      switch (WaitFor(socket.Get(), POLLOUT, deadline, cancel, -1)) {
        case WaitResult::kCancelled:
          return ERROR_WINHTTP_OPERATION_CANCELLED;
        case WaitResult::kTimedOut:
          return ERROR_WINHTTP_TIMEOUT;  // the deadline covers all addresses together
        default:
          break;
      }
      int socketError = 0;
      socklen_t size = sizeof(socketError);
      if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &socketError, &size) != 0 ||
          socketError != 0) {
        continue;
      }
    }
    // Every frame goes out in one write already; Nagle's delay would only hold back the last
    // segment of each.
    const int on = 1;
    setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    KeepAlive(socket.Get());
    transport.reset(new Transport(std::move(socket)));
    return 0;
  }
  return ERROR_WINHTTP_CANNOT_CONNECT;
}

DWORD Transport::StartTls(const std::string& host, Deadline deadline, const CancelLatch& cancel) {
  SSL_CTX* context = nullptr;
  BIO_METHOD* bioMethod = nullptr;
  if (!GetTlsResources(context, bioMethod)) return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;

  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();  // "example.com." is example.com

  std::lock_guard<std::mutex> lock(tlsLock_);
  ssl_.reset(SSL_new(context));
  if (ssl_ == nullptr) return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
  SSL* ssl = ssl_.get();
  BIO* bio = BIO_new(bioMethod);
  if (bio == nullptr) return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
  BIO_set_data(bio, &bioState_);
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here on

  if (IsIpLiteral(name)) {
    // No SNI for an address (RFC 6066); the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    }
  }
  SSL_set_connect_state(ssl);

  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl);
    if (done == 1) return 0;
    short waitEvents = 0;
    switch (SSL_get_error(ssl, done)) {
      case SSL_ERROR_WANT_READ:
        waitEvents = POLLIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        waitEvents = POLLOUT;
        break;
      default: {
        tlsBroken_ = true;
        const long verification = SSL_get_verify_result(ssl);
        ERR_clear_error();
        return verification != X509_V_OK ? ERROR_WINHTTP_SECURE_FAILURE
                                         : ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
      }
    }
    switch (WaitFor(socket_.Get(), waitEvents, deadline, cancel, -1)) {
      case WaitResult::kCancelled:
        return ERROR_WINHTTP_OPERATION_CANCELLED;
      case WaitResult::kTimedOut:
        return ERROR_WINHTTP_TIMEOUT;
      default:
        break;
    }
  }
}

IoResult Transport::TryRead(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                            short& waitEvents) {
  received = 0;
  waitEvents = POLLIN;
  if (ssl_ == nullptr) {
    for (;;) {
      const ssize_t count = recv(socket_.Get(), buffer, capacity, 0);
      if (count > 0) {
        received = static_cast<std::size_t>(count);
        drained_ = received < capacity;
        return IoResult::kOk;
      }
      if (count == 0) return IoResult::kClosed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        return IoResult::kOk;
      }
      return IoResult::kReset;
    }
  }

  std::lock_guard<std::mutex> lock(tlsLock_);
  SSL* ssl = ssl_.get();
  drained_ = false;  // until the session wants to read from the socket
  while (received < capacity) {
    ERR_clear_error();
    std::size_t count = 0;
    if (SSL_read_ex(ssl, buffer + received, capacity - received, &count) == 1) {
      received += count;
      continue;  // more whole records may already be buffered
    }
    const int error = SSL_get_error(ssl, 0);
    if (error == SSL_ERROR_WANT_READ) {
      drained_ = true;
      return IoResult::kOk;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      if (received == 0) waitEvents = POLLOUT;
      return IoResult::kOk;
    }
    ERR_clear_error();
    // Hand out what was read; the same end shows again on the next call.
    if (received > 0) return IoResult::kOk;
    if (error == SSL_ERROR_ZERO_RETURN) return IoResult::kClosed;
    tlsBroken_ = true;
    if (error == SSL_ERROR_SYSCALL) {
      return bioState_.lastErrno != 0 ? IoResult::kReset : IoResult::kClosed;
    }
    return IoResult::kTlsFailure;
  }
  return IoResult::kOk;
}

IoResult Transport::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                         Deadline deadline, const CancelLatch& cancel) {
  received = 0;
  bool waitFirst = drained_;
  for (;;) {
    if (cancel.IsSet()) return IoResult::kCancelled;
    short waitEvents = POLLIN;
    if (!waitFirst) {
      const IoResult result = TryRead(buffer, capacity, received, waitEvents);
      if (result != IoResult::kOk || received > 0) return result;
    }
    waitFirst = false;
    switch (WaitFor(socket_.Get(), waitEvents, deadline, cancel, NudgeFd())) {
      case WaitResult::kCancelled:
        return IoResult::kCancelled;
      case WaitResult::kTimedOut:
        return IoResult::kTimedOut;
      case WaitResult::kNudged: {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t drained = read(readerNudge_.Get(), &count, sizeof(count));
        break;
      }
      case WaitResult::kReady:
        break;
    }
  }
}

IoResult Transport::ReadAvailable(std::uint8_t* buffer, std::size_t capacity,
                                  std::size_t& received) {
  short waitEvents = POLLIN;
  return TryRead(buffer, capacity, received, waitEvents);
}

bool Transport::PollReadable() const {
  pollfd watched[2] = {{socket_.Get(), POLLIN, 0}, {NudgeFd(), POLLIN, 0}};
  return poll(watched, 2, 0) != 0;  // -1 (EINTR): let the read look
}

IoResult Transport::Write(const std::uint8_t* data, std::size_t size, Deadline deadline,
                          const CancelLatch& cancel) {
  std::size_t sent = 0;
  bool readWhileWriting = false;
  IoResult result = IoResult::kOk;
  while (sent < size && result == IoResult::kOk) {
    if (cancel.IsSet()) {
      result = IoResult::kCancelled;
      break;
    }
    short waitEvents = POLLOUT;
    if (ssl_ == nullptr) {
      const ssize_t count = send(socket_.Get(), data + sent, size - sent, MSG_NOSIGNAL);
      if (count >= 0) {
        sent += static_cast<std::size_t>(count);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result = IoResult::kReset;
        break;
      }
    } else {
      std::lock_guard<std::mutex> lock(tlsLock_);
      SSL* ssl = ssl_.get();
      ERR_clear_error();
      std::size_t count = 0;
      if (SSL_write_ex(ssl, data + sent, size - sent, &count) == 1) {
        sent += count;
        continue;
      }
      const int error = SSL_get_error(ssl, 0);
      if (error == SSL_ERROR_WANT_READ) {
        waitEvents = POLLIN;
        readWhileWriting = true;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        tlsBroken_ = true;
        result = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                     ? IoResult::kReset
                     : IoResult::kTlsFailure;
        break;
      }
    }
    switch (WaitFor(socket_.Get(), waitEvents, deadline, cancel, -1)) {
      case WaitResult::kCancelled:
        result = IoResult::kCancelled;
        break;
      case WaitResult::kTimedOut:
        result = IoResult::kTimedOut;
        break;
      default:
        break;
    }
  }
  if (readWhileWriting) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(readerNudge_.Get(), &one, sizeof(one));
  }
  return result;
}

}  // namespace wsbridge::provider
