#include "platform/winsock_client/winsock_transport.h"

#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <new>

#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/posix_provider_handles.h"
#include "platform/platform_mutex.h"

namespace wsbridge::provider {

namespace {

enum class WaitResult { kReady, kFailed, kCancelled, kTimedOut };
enum class WaitFor { kRead, kWrite, kConnect };

// Waits until the socket is ready, the latch is set or the deadline passes. An error on the
// socket counts as ready: the next call on it reports it. A connect that failed (Winsock shows it
// among the failed sockets) is kFailed, so that no second call has to ask the socket.
WaitResult Wait(SOCKET socket, WaitFor what, Deadline deadline, const CancelLatch& cancel) {
  for (;;) {
    if (cancel.IsSet()) return WaitResult::kCancelled;
    timeval timeout{};
    timeval* timeoutPointer = nullptr;
    if (deadline != kNoDeadline) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return WaitResult::kTimedOut;
      const auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
      const auto bounded = std::min<std::int64_t>(remaining, std::int64_t{INT_MAX} * 1000);
      timeout.tv_sec = static_cast<long>(bounded / 1'000'000);
      timeout.tv_usec = static_cast<long>(bounded % 1'000'000);
      timeoutPointer = &timeout;
    }
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(cancel.Socket(), &readable);
    if (what == WaitFor::kRead) {
      FD_SET(socket, &readable);
    } else {
      FD_SET(socket, &writable);
    }
    FD_SET(socket, &failed);  // a refused connect shows here
    const int ready = select(0, &readable, &writable, &failed, timeoutPointer);
    if (ready == SOCKET_ERROR) {
      return what == WaitFor::kConnect ? WaitResult::kFailed : WaitResult::kReady;
    }
    if (ready == 0) continue;  // the loop decides whether the deadline has passed
    if (FD_ISSET(cancel.Socket(), &readable)) return WaitResult::kCancelled;
    if (what == WaitFor::kConnect && FD_ISSET(socket, &failed)) return WaitResult::kFailed;
    return WaitResult::kReady;
  }
}

// Non-blocking reads a Read makes before it waits, when the read before it brought data and the
// bytes before those came within kFlowingGap: a reply, or a flood. A feed whose bursts come a
// millisecond apart waits at once after each, as every try is a wineserver request.
constexpr int kReadTriesWhileFlowing = 3;
constexpr auto kFlowingGap = std::chrono::microseconds(500);

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

bool MakeNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// A network that dies without a reset must not leave the connection open for ever: TCP probes a
// connection that has been silent for the keep-alive interval (the WebSocket keep-alive covers
// the time a receive is pending). Best effort, as on the other platforms.
void KeepAlive(SOCKET socket) {
  const ProviderTimeouts timeouts = GetProviderTimeouts();
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(std::max<std::int64_t>(1000, timeouts.keepAlive.count()));
  settings.keepaliveinterval = std::max<ULONG>(1000, settings.keepalivetime / 3);
  DWORD returned = 0;
  // This turns keep-alive on as well; every socket option is a wineserver request under Wine, so
  // SO_KEEPALIVE is set only when this is refused.
  if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &returned,
               nullptr, nullptr) != 0) {
    const BOOL on = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  }
}

}  // namespace

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
  if (this != &other) {
    Reset();
    socket_ = other.Release();
  }
  return *this;
}

SOCKET UniqueSocket::Release() {
  const SOCKET socket = socket_;
  socket_ = INVALID_SOCKET;
  return socket;
}

void UniqueSocket::Reset() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

CancelLatch::CancelLatch() {
  UniqueSocket wake(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!wake.Valid()) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  if (bind(wake.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(wake.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      connect(wake.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return;
  }
  wake_ = std::move(wake);
}

// The socket is left blocking (one wineserver request less to make it): the one datagram ever
// sent on it goes into an empty send buffer, so this send never waits.
void CancelLatch::Set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  const char one = 1;
  send(wake_.Get(), &one, 1, 0);
}

namespace {

INIT_ONCE winsockStart = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK StartWinsock(PINIT_ONCE, PVOID, PVOID* usable) {
  WSADATA data;
  *usable = WSAStartup(MAKEWORD(2, 2), &data) == 0 ? &winsockStart : nullptr;
  return TRUE;
}

// The client is compiled without thread-safe function-local statics: their lock is a kernel
// semaphore the runtime makes once per load of the DLL and never closes, so every load/unload
// cycle would leave a handle in the host. Its statics are built here instead, while the DLL is
// being loaded on one thread, before any of its functions can run.
[[maybe_unused]] const bool staticsBuilt = (static_cast<void>(GetProviderTimeouts()),
                                            static_cast<void>(LiveHandleObjects()), true);

}  // namespace

bool PrepareTransports() {
  PVOID usable = nullptr;
  return InitOnceExecuteOnce(&winsockStart, StartWinsock, nullptr, &usable) != FALSE &&
         usable != nullptr;
}

namespace {

// Finished TLS sessions, freed later. Under Wine, freeing a Schannel context waits for the loader
// lock, and the last reference to a connection is often dropped while the bridge holds a lock of
// its own (closing its handles): were an unload (which holds the loader lock) to wait for that
// lock meanwhile, neither would go on. So a Transport's session is freed where no caller's lock
// can be held: at the next TLS handshake, or when the library is unloaded (on the unloading
// thread, which holds the loader lock itself).
PlatformMutex retiredLock;
std::vector<std::unique_ptr<SchannelClient>>* retired = nullptr;  // guarded by retiredLock

void Retire(std::unique_ptr<SchannelClient> session) {
  std::lock_guard<PlatformMutex> lock(retiredLock);
  try {
    if (retired == nullptr) retired = new std::vector<std::unique_ptr<SchannelClient>>();
    retired->push_back(std::move(session));
  } catch (const std::bad_alloc&) {
    static_cast<void>(session.release());  // kept for ever rather than freed under a lock
  }
}

void FreeRetired() {
  std::vector<std::unique_ptr<SchannelClient>>* sessions = nullptr;
  {
    std::lock_guard<PlatformMutex> lock(retiredLock);
    sessions = retired;
    retired = nullptr;
  }
  delete sessions;
}

}  // namespace

void ReleaseTlsResources() { FreeRetired(); }

Transport::Transport(UniqueSocket socket) : socket_(std::move(socket)) {}

Transport::~Transport() {
  if (tls_ == nullptr) return;
  if (tlsReady_ && !tlsBroken_.load()) {
    std::vector<std::uint8_t> closeNotify;
    tls_->Shutdown(closeNotify);
    // One attempt: the socket is non-blocking, so this never waits.
    if (!closeNotify.empty()) {
      send(socket_.Get(), reinterpret_cast<const char*>(closeNotify.data()),
           static_cast<int>(closeNotify.size()), 0);
    }
  }
  Retire(std::move(tls_));
}

DWORD Transport::Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                         const CancelLatch& cancel, std::unique_ptr<Transport>& transport) {
  if (host.empty()) return ERROR_WINHTTP_NAME_NOT_RESOLVED;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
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
    UniqueSocket socket(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
    if (!socket.Valid() || !MakeNonBlocking(socket.Get())) continue;
    if (connect(socket.Get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
      if (!WouldBlock(WSAGetLastError())) continue;  // refused, unreachable: next one
      // Writable is connected, failed is refused or unreachable: Winsock's select tells them
      // apart, so the socket's error need not be fetched (a wineserver request under Wine).
      const WaitResult waited = Wait(socket.Get(), WaitFor::kConnect, deadline, cancel);
      if (waited == WaitResult::kCancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
      if (waited == WaitResult::kTimedOut) return ERROR_WINHTTP_TIMEOUT;  // for all addresses
      if (waited == WaitResult::kFailed) continue;  // next one
    }
    // Every frame goes out in one write already; Nagle's delay would only hold back the last
    // segment of each.
    const BOOL on = TRUE;
    setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof(on));
    KeepAlive(socket.Get());
    transport.reset(new Transport(std::move(socket)));
    return 0;
  }
  return ERROR_WINHTTP_CANNOT_CONNECT;
}

DWORD Transport::StartTls(const std::string& host, Deadline deadline, const CancelLatch& cancel) {
  FreeRetired();  // sessions of earlier connections, freed here where no lock is held
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();  // "example.com." is example.com
  try {
    tls_.reset(new SchannelClient());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::vector<std::uint8_t> outgoing;
  DWORD error = tls_->Begin(name, outgoing);
  bool done = false;
  for (;;) {
    // Sent even with an error: it may be an alert for the server.
    if (!outgoing.empty()) {
      const IoResult sent = SendAll(outgoing.data(), outgoing.size(), deadline, cancel);
      outgoing.clear();
      if (error == 0 && sent != IoResult::kOk) {
        error = sent == IoResult::kCancelled || sent == IoResult::kTimedOut
                    ? ErrorForIo(sent)
                    : ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
      }
    }
    if (error != 0) {
      tlsBroken_.store(true);
      return error;
    }
    if (done) {
      tlsReady_ = true;
      return 0;
    }
    std::size_t capacity = 0;
    std::uint8_t* space = tls_->ReceiveSpace(capacity);
    std::size_t received = 0;
    const IoResult io = TryRead(space, capacity, received);
    if (io == IoResult::kOk && received == 0) {
      switch (Wait(socket_.Get(), WaitFor::kRead, deadline, cancel)) {
        case WaitResult::kCancelled:
          error = ERROR_WINHTTP_OPERATION_CANCELLED;
          break;
        case WaitResult::kTimedOut:
          error = ERROR_WINHTTP_TIMEOUT;
          break;
        case WaitResult::kReady:
        case WaitResult::kFailed:
          break;
      }
      continue;
    }
    if (io != IoResult::kOk) {
      error = ERROR_WINHTTP_SECURE_CHANNEL_ERROR;  // the stream ended inside the handshake
      continue;
    }
    tls_->Received(received);
    error = tls_->Handshake(outgoing, done);
  }
}

IoResult Transport::TryRead(std::uint8_t* buffer, std::size_t capacity, std::size_t& received) {
  received = 0;
  const int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
  const int count = recv(socket_.Get(), reinterpret_cast<char*>(buffer), size, 0);
  if (count > 0) {
    received = static_cast<std::size_t>(count);
    drained_ = count < size;
    return IoResult::kOk;
  }
  if (count == 0) return IoResult::kClosed;
  if (!WouldBlock(WSAGetLastError())) return IoResult::kReset;
  drained_ = true;
  return IoResult::kOk;
}

// Plaintext from the records received so far; when none is ready, one socket read into the
// engine's buffer and another try.
IoResult Transport::TryReadTls(std::uint8_t* buffer, std::size_t capacity, std::size_t& received) {
  received = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool closed = false;
    if (tls_->Decrypt(buffer, capacity, received, closed) != 0) {
      tlsBroken_.store(true);
      return IoResult::kTlsFailure;
    }
    if (received > 0) {
      drained_ = false;  // the engine may hold more records
      return IoResult::kOk;
    }
    if (closed) return IoResult::kClosed;
    if (attempt == 1) break;
    std::size_t spaceSize = 0;
    std::uint8_t* space = tls_->ReceiveSpace(spaceSize);
    std::size_t count = 0;
    const IoResult io = TryRead(space, spaceSize, count);
    if (io != IoResult::kOk) return io;
    if (count == 0) break;  // nothing there: wait
    tls_->Received(count);
  }
  return IoResult::kOk;
}

IoResult Transport::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                         Deadline deadline, const CancelLatch& cancel) {
  received = 0;
  // While data is flowing, a reply is often a few microseconds away: a couple more reads are
  // cheaper than going to sleep in select, which under Wine means a wake-up through the
  // wineserver (measured there: a 64-byte echo at p50 in about half the time).
  const bool flowing = lastReadBroughtData_ && lastGap_ <= kFlowingGap;
  int triesBeforeWait = flowing ? kReadTriesWhileFlowing : 1;
  lastReadBroughtData_ = false;
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (cancel.IsSet()) return IoResult::kCancelled;
    const IoResult result = tlsReady_ ? TryReadTls(buffer, capacity, received)
                                      : TryRead(buffer, capacity, received);
    if (result != IoResult::kOk) return result;
    if (received > 0) {
      lastReadBroughtData_ = true;
      lastGap_ = Clock::now() - start;
      return result;
    }
    if (--triesBeforeWait > 0) continue;
    switch (Wait(socket_.Get(), WaitFor::kRead, deadline, cancel)) {
      case WaitResult::kCancelled:
        return IoResult::kCancelled;
      case WaitResult::kTimedOut:
        return IoResult::kTimedOut;
      case WaitResult::kReady:
      case WaitResult::kFailed:
        break;
    }
  }
}

IoResult Transport::ReadAvailable(std::uint8_t* buffer, std::size_t capacity,
                                  std::size_t& received) {
  return tlsReady_ ? TryReadTls(buffer, capacity, received) : TryRead(buffer, capacity, received);
}

bool Transport::PollReadable() const {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket_.Get(), &readable);
  timeval now{};
  return select(0, &readable, nullptr, nullptr, &now) != 0;  // SOCKET_ERROR: let the read look
}

IoResult Transport::Write(const std::uint8_t* data, std::size_t size, Deadline deadline,
                          const CancelLatch& cancel) {
  if (!tlsReady_) return SendAll(data, size, deadline, cancel);
  records_.clear();
  try {
    if (tls_->Encrypt(data, size, records_) != 0) {
      tlsBroken_.store(true);
      return IoResult::kTlsFailure;
    }
  } catch (const std::bad_alloc&) {
    return IoResult::kTlsFailure;
  }
  return SendAll(records_.data(), records_.size(), deadline, cancel);
}

IoResult Transport::SendAll(const std::uint8_t* data, std::size_t size, Deadline deadline,
                            const CancelLatch& cancel) {
  std::size_t sent = 0;
  while (sent < size) {
    if (cancel.IsSet()) return IoResult::kCancelled;
    const int chunk = static_cast<int>(std::min<std::size_t>(size - sent, INT_MAX));
    const int count = send(socket_.Get(), reinterpret_cast<const char*>(data + sent), chunk, 0);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (!WouldBlock(WSAGetLastError())) return IoResult::kReset;
    switch (Wait(socket_.Get(), WaitFor::kWrite, deadline, cancel)) {
      case WaitResult::kCancelled:
        return IoResult::kCancelled;
      case WaitResult::kTimedOut:
        return IoResult::kTimedOut;
      case WaitResult::kReady:
      case WaitResult::kFailed:
        break;
    }
  }
  return IoResult::kOk;
}

}  // namespace wsbridge::provider
