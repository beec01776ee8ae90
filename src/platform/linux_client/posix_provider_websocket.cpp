// The WebSocket half of the WinHTTP functions: receive, send and close on an upgraded
// connection.
//
// Threads: one receive at a time, sends from another thread meanwhile, and a close (then
// WinHttpCloseHandle) from a third at any moment.
// - The reader role (decoder and receive buffer) belongs to whoever holds readerActive_: the
//   receiving thread (a WinHttpWebSocketReceive, or a WinHttpWebSocketReceiveBufferedTexts, which
//   never waits for the network), or the closer when nobody is receiving. It changes hands under
//   stateLock_.
// - sendGate_ is held for each whole outgoing frame, so a pong or close written by the receive
//   path never lands inside a data frame. Every holder writes with a deadline, so it is never
//   held for long, and a close can give up waiting for it.
// - The TLS session is guarded inside Transport; no lock is held while waiting for the network.
// - cancel_ (the latch of the request this handle was made from, which no longer touches it) is
//   set by WinHttpCloseHandle and at the end of a close; it wakes every wait at once.
// - A receive that begins while a close is under way (the close then holds the reader role, or
//   will) waits on stateChanged_ for the close's end, which the close notifies; the close's own
//   waits are bounded by its deadline, so that wait is too.
// - lastOutgoing_ is written by whoever writes a frame (under sendGate_) and read by the reader,
//   whose wait for data ends when a keep-alive is due, and whose spin (below) it extends.
// - The watch over a quiet server (quietSince_, pingSentAt_, pingOutstanding_) is the reader's
//   alone: its wait also ends when a ping is due (quietPing with nothing received) or the ping's
//   answer is overdue (pingAnswer with nothing received since). Any byte from the server restarts
//   it, the host's sends do not, and each receive call starts it afresh: between two calls the
//   bridge is holding back for its host (the inbox at its mark) or handing over what came, and
//   neither is the server's silence. An overdue answer cuts the connection with 12030, as a dead
//   network's TCP time-out does.
// - The receive spin (off unless WinHttpWebSocketSetReceiveSpin turns it on): a receive that finds
//   nothing polls the socket without sleeping while the connection's last traffic (bytes received,
//   a frame sent) is more recent than the spin, and only then sleeps in poll. A reply that comes
//   within that time is read without the wake-up of a sleeping thread, which on a virtual machine
//   costs more than a loopback round trip; a quiet connection sleeps, as before. The spin ends at
//   once when the handle is cancelled.
// - A frame that could not be written whole (the network took none of it for the send time-out,
//   or the connection broke) leaves the stream unusable: the connection is cut (cancel_), and a
//   receive pending or to come fails with the send's error, so the bridge reports it.
#include "platform/linux_client/posix_provider_websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/posix_provider_frames.h"
#include "platform/linux_client/provider_crypto.h"
#include "platform/platform_mutex.h"

namespace wsbridge::provider {

namespace {

constexpr std::size_t kReceiveBufferSize = kTransportReadSize;  // socket reads go here, in big chunks
constexpr std::size_t kMinReadSpace = 64 * 1024;
constexpr std::size_t kSendChunkSize = 256 * 1024;  // payload masked and written per write
constexpr std::size_t kMaskPoolSize = 256;          // 64 frame keys per RAND_bytes call
constexpr std::size_t kDiscardBufferSize = 4 * 1024;

WINHTTP_WEB_SOCKET_BUFFER_TYPE BufferType(bool text, bool messageComplete) {
  if (text) {
    return messageComplete ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                           : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
  }
  return messageComplete ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                         : WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
}

// What a client may send: a code a peer would accept, or 1005 for a close without a code.
bool IsValidLocalCloseStatus(USHORT status) {
  return status == kCloseNoStatus || IsValidReceivedCloseCode(status);
}

// A lock that a thread can stop waiting for at a deadline. (std::timed_mutex would do, but its
// deadline wait is invisible to ThreadSanitizer, which then misreads every unlock.)
class SendGate {
 public:
  bool EnterBefore(Deadline deadline) {
    std::unique_lock<PlatformMutex> lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void Enter() {
    std::unique_lock<PlatformMutex> lock(mutex_);
    released_.wait(lock, [this] { return !taken_; });
    taken_ = true;
  }
  void Leave() {
    {
      std::lock_guard<PlatformMutex> lock(mutex_);
      taken_ = false;
    }
    released_.notify_one();
  }

 private:
  PlatformMutex mutex_;
  PlatformConditionVariable released_;
  bool taken_ = false;
};

// Leaves the gate when it goes out of scope, if it entered.
class SendGateHold {
 public:
  explicit SendGateHold(SendGate& gate) : gate_(&gate) { gate.Enter(); }
  SendGateHold(SendGate& gate, Deadline deadline)
      : gate_(gate.EnterBefore(deadline) ? &gate : nullptr) {}
  SendGateHold(const SendGateHold&) = delete;
  SendGateHold& operator=(const SendGateHold&) = delete;
  ~SendGateHold() {
    if (gate_ != nullptr) gate_->Leave();
  }
  bool Entered() const { return gate_ != nullptr; }

 private:
  SendGate* gate_;
};

std::chrono::milliseconds TimeLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

class WebSocket final : public Handle {
 public:
  WebSocket(std::unique_ptr<Transport> transport, std::vector<std::uint8_t> alreadyReceived,
            std::shared_ptr<CancelLatch> cancel);

  bool Valid() const { return cancel_->Valid(); }
  void Abort() override { cancel_->Set(); }

  DWORD Receive(std::uint8_t* buffer, std::size_t capacity, DWORD& bytesRead,
                WINHTTP_WEB_SOCKET_BUFFER_TYPE& type);
  void ReceiveBufferedTexts(std::uint8_t* buffer, std::size_t capacity, DWORD& bytesUsed,
                            DWORD& messages);
  DWORD Send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, const std::uint8_t* data, std::size_t size);
  DWORD Close(USHORT status, const std::uint8_t* reason, std::size_t reasonSize);
  bool ReceivePending();
  void SetReceiveSpin(std::chrono::microseconds spin) {
    receiveSpin_.store(std::chrono::duration_cast<Clock::duration>(spin).count());
  }

 private:
  enum class LocalClose { kNone, kInProgress, kDone };

  // --- Reader role ---
  DWORD ReadMessagePart(std::uint8_t* buffer, std::size_t capacity, DWORD& bytesRead,
                        WINHTTP_WEB_SOCKET_BUFFER_TYPE& type);
  DWORD OnServerClose(const DecodeResult& close, DWORD& bytesRead,
                      WINHTTP_WEB_SOCKET_BUFFER_TYPE& type);
  void ReadUntilCloseAnswer(Deadline deadline);
  void AwaitCloseAnswer(Deadline deadline);
  DWORD FailReceive(DWORD error);
  void Cut(DWORD error);
  DWORD OnQuietWait();
  Deadline WatchDue() const;
  void MakeReadSpace();
  IoResult ReadSpinningFirst(std::uint8_t* space, std::size_t spaceSize, std::size_t& received);

  // --- Sending ---
  DWORD SendControlFrame(Opcode opcode, const std::uint8_t* payload, std::size_t size,
                         Deadline lockDeadline, std::chrono::milliseconds writeLimit);
  DWORD WriteFrameLocked(bool fin, Opcode opcode, const std::uint8_t* payload, std::size_t size,
                         std::chrono::milliseconds stallLimit);
  bool NextMaskLocked(MaskKey& mask);
  DWORD SendKeepAlive();
  DWORD SendWhenIdle(Opcode opcode, bool& sent);
  Deadline KeepAliveDue() const;
  void NoteOutgoing() { lastOutgoing_.store(Clock::now().time_since_epoch().count()); }

  const std::unique_ptr<Transport> transport_;
  const std::shared_ptr<CancelLatch> cancel_;  // the handshake's, or one of its own

  PlatformMutex stateLock_;
  PlatformConditionVariable stateChanged_;
  bool readerActive_ = false;       // someone owns the reader role
  bool receiveCallActive_ = false;  // that someone is a WinHttpWebSocketReceive call
  bool closeReceived_ = false;      // the server's close frame has been read
  DWORD receiveFailure_ = 0;        // the receive side has ended with this error
  LocalClose localClose_ = LocalClose::kNone;
  std::atomic<bool> localCloseStarted_{false};  // read by the reader without the lock

  std::atomic<Clock::rep> lastOutgoing_{Clock::now().time_since_epoch().count()};
  std::atomic<Clock::rep> receiveSpin_{0};  // 0: a receive that finds nothing sleeps at once
  Clock::time_point lastIncoming_ = Clock::now();  // the reader's: when bytes last came in
  // The reader's watch over a quiet server: since when a receive has waited with nothing from the
  // server, and the ping sent meanwhile.
  Clock::time_point quietSince_ = Clock::now();
  Clock::time_point pingSentAt_{};
  bool pingOutstanding_ = false;

  SendGate sendGate_;  // guards what follows
  bool closeSent_ = false;  // no frame may follow a close frame
  DWORD sendFailure_ = 0;   // a frame may have been cut: nothing more can be sent
  bool outgoingMessageOpen_ = false;
  bool outgoingMessageText_ = false;
  std::array<std::uint8_t, kMaskPoolSize> maskPool_{};
  std::size_t maskPoolUsed_ = kMaskPoolSize;
  std::vector<std::uint8_t> sendScratch_;

  // Never zero-filled: only the bytes a read has put there are ever looked at, and a connection
  // that receives little touches (and faults in) only the pages it uses.
  std::size_t receiveCapacity_;
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
  std::size_t receiveStart_ = 0;
  std::size_t receiveEnd_ = 0;
  FrameDecoder decoder_;
  bool currentMessageText_ = false;
};

WebSocket::WebSocket(std::unique_ptr<Transport> transport,
                     std::vector<std::uint8_t> alreadyReceived, std::shared_ptr<CancelLatch> cancel)
    : Handle(HandleKind::kWebSocket),
      transport_(std::move(transport)),
      cancel_(std::move(cancel)),
      receiveCapacity_(std::max(kReceiveBufferSize, alreadyReceived.size())),
      receiveBuffer_(new std::uint8_t[receiveCapacity_]) {
  std::copy(alreadyReceived.begin(), alreadyReceived.end(), receiveBuffer_.get());
  receiveEnd_ = alreadyReceived.size();
}

bool WebSocket::ReceivePending() {
  std::lock_guard<PlatformMutex> lock(stateLock_);
  return receiveCallActive_;
}

DWORD WebSocket::Receive(std::uint8_t* buffer, std::size_t capacity, DWORD& bytesRead,
                         WINHTTP_WEB_SOCKET_BUFFER_TYPE& type) {
  {
    std::unique_lock<PlatformMutex> lock(stateLock_);
    if (receiveFailure_ != 0) return receiveFailure_;
    if (localClose_ == LocalClose::kInProgress && !receiveCallActive_) {
      // A receive that meets a close under way (its caller looked for a stop just before the
      // close began) ends as that close ends, which is bounded by the close's wait: with the
      // server's close when the close read the answer, else cancelled.
      receiveCallActive_ = true;
      stateChanged_.wait(lock, [this] { return localClose_ == LocalClose::kDone; });
      receiveCallActive_ = false;
      if (!closeReceived_) return ERROR_WINHTTP_OPERATION_CANCELLED;
      bytesRead = 0;
      type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
      return 0;
    }
    if (readerActive_ || closeReceived_ || localClose_ != LocalClose::kNone) {
      return ERROR_INVALID_OPERATION;  // a receive or close is pending, or the channel is closed
    }
    if (cancel_->IsSet()) return ERROR_WINHTTP_OPERATION_CANCELLED;
    readerActive_ = true;
    receiveCallActive_ = true;
  }
  // The last call returned what the server had sent; the time since was the bridge's.
  quietSince_ = Clock::now();
  pingOutstanding_ = false;
  DWORD result = ReadMessagePart(buffer, capacity, bytesRead, type);
  // A receive that was pending when a local close began and read the server's close frame (its
  // answer, or its own close crossing ours) reports that close: the connection ended cleanly.
  // Any other end meanwhile (no answer in time, a reset, bad data) is the close's cut, and the
  // receive ends as cancelled by it.
  if (localCloseStarted_.load() && result != 0) result = ERROR_WINHTTP_OPERATION_CANCELLED;
  {
    std::lock_guard<PlatformMutex> lock(stateLock_);
    readerActive_ = false;
    receiveCallActive_ = false;
  }
  stateChanged_.notify_all();
  return result;
}

// Takes the reader role only when it is free and the channel open, reads nothing from the
// network, and leaves every frame that is not a whole text message to the next Receive (which
// also reports a violation that the decoder found here).
void WebSocket::ReceiveBufferedTexts(std::uint8_t* buffer, std::size_t capacity, DWORD& bytesUsed,
                                     DWORD& messages) {
  constexpr std::size_t kRecordHeader = sizeof(std::uint32_t);
  bytesUsed = 0;
  messages = 0;
  {
    std::lock_guard<PlatformMutex> lock(stateLock_);
    if (receiveFailure_ != 0 || readerActive_ || closeReceived_ ||
        localClose_ != LocalClose::kNone || cancel_->IsSet()) {
      return;
    }
    readerActive_ = true;
  }
  std::size_t used = 0;
  DWORD count = 0;
  while (decoder_.AtFrameStart() && !decoder_.MessageInProgress() &&
         !localCloseStarted_.load(std::memory_order_relaxed)) {
    std::size_t payload = 0;
    std::size_t frame = 0;
    const std::uint8_t* input = receiveBuffer_.get() + receiveStart_;
    if (!PeekWholeTextFrame(input, receiveEnd_ - receiveStart_, &payload, &frame)) break;
    const std::size_t room = std::max<std::size_t>(payload, 1);  // the decoder's output is never empty
    if (payload > UINT32_MAX || capacity - used < kRecordHeader + room) break;
    const DecodeResult result = decoder_.Decode(input, frame, buffer + used + kRecordHeader, room);
    receiveStart_ += result.consumed;
    if (result.event != DecodeEvent::kData || !result.messageComplete || result.produced != payload) break;
    const auto length = static_cast<std::uint32_t>(payload);
    std::memcpy(buffer + used, &length, kRecordHeader);
    used += kRecordHeader + payload;
    ++count;
  }
  bytesUsed = static_cast<DWORD>(used);
  messages = count;
  {
    std::lock_guard<PlatformMutex> lock(stateLock_);
    readerActive_ = false;
  }
  stateChanged_.notify_all();
}

void WebSocket::MakeReadSpace() {
  if (receiveStart_ == receiveEnd_) {
    receiveStart_ = receiveEnd_ = 0;
  } else if (receiveCapacity_ - receiveEnd_ < kMinReadSpace) {
    std::memmove(receiveBuffer_.get(), receiveBuffer_.get() + receiveStart_,
                 receiveEnd_ - receiveStart_);
    receiveEnd_ -= receiveStart_;
    receiveStart_ = 0;
  }
}

// Returns the receive side's first failure: a cut after a failed send wakes the receive with a
// cancellation, but the send's error is the one to report.
DWORD WebSocket::FailReceive(DWORD error) {
  {
    std::lock_guard<PlatformMutex> lock(stateLock_);
    if (receiveFailure_ == 0) receiveFailure_ = error;
    error = receiveFailure_;
  }
  stateChanged_.notify_all();
  return error;
}

// The connection is unusable: a receive pending or to come fails with error, and every wait on
// it (a send's included) ends at once.
void WebSocket::Cut(DWORD error) {
  FailReceive(error);
  cancel_->Set();
}

DWORD WebSocket::ReadMessagePart(std::uint8_t* buffer, std::size_t capacity, DWORD& bytesRead,
                                 WINHTTP_WEB_SOCKET_BUFFER_TYPE& type) {
  std::size_t written = 0;
  for (;;) {
    const DecodeResult result =
        decoder_.Decode(receiveBuffer_.get() + receiveStart_, receiveEnd_ - receiveStart_,
                        buffer + written, capacity - written);
    receiveStart_ += result.consumed;
    switch (result.event) {
      case DecodeEvent::kData:
        if (localCloseStarted_.load(std::memory_order_relaxed)) {
          written = 0;  // the close owns the connection now; only its answer matters
          break;
        }
        written += result.produced;
        currentMessageText_ = result.text;
        if (result.messageComplete || written == capacity) {
          bytesRead = static_cast<DWORD>(written);
          type = BufferType(result.text, result.messageComplete);
          return 0;
        }
        break;

      case DecodeEvent::kPing:
        if (!localCloseStarted_.load(std::memory_order_relaxed)) {
          const DWORD error = SendControlFrame(Opcode::kPong, result.payload, result.payloadSize,
                                               DeadlineAfter(GetProviderTimeouts().send),
                                               GetProviderTimeouts().send);
          if (error != 0) return FailReceive(error);
        }
        break;

      case DecodeEvent::kPong:
        break;  // nothing was asked for; an unsolicited pong is a heartbeat

      case DecodeEvent::kClose:
        return OnServerClose(result, bytesRead, type);

      case DecodeEvent::kViolation: {
        const std::uint8_t code[2] = {static_cast<std::uint8_t>(result.closeCode >> 8),
                                      static_cast<std::uint8_t>(result.closeCode)};
        const auto limit = GetProviderTimeouts().send;
        SendControlFrame(Opcode::kClose, code, sizeof(code), DeadlineAfter(limit), limit);
        return FailReceive(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      }

      case DecodeEvent::kNeedMore: {
        MakeReadSpace();
        std::uint8_t* space = receiveBuffer_.get() + receiveEnd_;
        const std::size_t spaceSize = receiveCapacity_ - receiveEnd_;
        std::size_t received = 0;
        if (written > 0) {
          // Part of a message is in hand: give it out now instead of waiting for the rest.
          const IoResult io = transport_->ReadAvailable(space, spaceSize, received);
          if (io != IoResult::kOk || received == 0) {
            bytesRead = static_cast<DWORD>(written);
            type = BufferType(currentMessageText_, false);
            return 0;  // an error shows on the next call, as the stream stays ended
          }
        } else {
          const IoResult io = ReadSpinningFirst(space, spaceSize, received);
          if (io == IoResult::kTimedOut) {
            const DWORD error = OnQuietWait();
            if (error != 0) return FailReceive(error);
            break;
          }
          if (io != IoResult::kOk) return FailReceive(ErrorForIo(io));
        }
        if (received > 0) {
          lastIncoming_ = Clock::now();
          quietSince_ = lastIncoming_;
          pingOutstanding_ = false;
        }
        receiveEnd_ += received;
        break;
      }
    }
  }
}

// The receive's wait for bytes: first the spin (when it is on and the last traffic is recent
// enough), then the sleeping wait, which ends when a keep-alive or the watch is due.
IoResult WebSocket::ReadSpinningFirst(std::uint8_t* space, std::size_t spaceSize,
                                      std::size_t& received) {
  const Clock::duration spin(receiveSpin_.load());
  if (spin.count() > 0) {
    // TLS may hold whole records already read from the socket: look before polling the socket.
    const IoResult io = transport_->ReadAvailable(space, spaceSize, received);
    if (io != IoResult::kOk || received > 0) return io;
    for (;;) {
      if (cancel_->IsSet()) return IoResult::kCancelled;
      const Clock::time_point lastTraffic =
          std::max(lastIncoming_, Clock::time_point(Clock::duration(lastOutgoing_.load())));
      if (Clock::now() - lastTraffic >= spin) break;
      if (transport_->PollReadable()) break;  // the read below takes it
    }
  }
  return transport_->Read(space, spaceSize, received, WatchDue(), *cancel_);
}

// When the receive's wait has to end even with nothing read: the next keep-alive, the next ping
// or the ping's overdue answer.
Deadline WebSocket::WatchDue() const {
  const ProviderTimeouts timeouts = GetProviderTimeouts();
  const Deadline quiet =
      pingOutstanding_ ? pingSentAt_ + timeouts.pingAnswer : quietSince_ + timeouts.quietPing;
  return std::min(quiet, KeepAliveDue());
}

// The receive waited until WatchDue with nothing read. First the keep-alive pong, when due (it
// stays what it was, whatever the server does). Then a server that has been quiet for quietPing
// is asked for a sign of life with a ping (RFC 6455 section 5.5.2: it must answer with a pong);
// one that sent nothing within pingAnswer after it is taken for gone: TCP may still be healthy
// (a hung server, a relay or proxy that lost its other side) or not yet have given up (a dead
// network where no user time-out can be set).
DWORD WebSocket::OnQuietWait() {
  const ProviderTimeouts timeouts = GetProviderTimeouts();
  if (pingOutstanding_ && Clock::now() >= pingSentAt_ + timeouts.pingAnswer) {
    Cut(ERROR_WINHTTP_CONNECTION_ERROR);
    return ERROR_WINHTTP_CONNECTION_ERROR;
  }
  const DWORD error = SendKeepAlive();
  if (error != 0 || pingOutstanding_ || Clock::now() < quietSince_ + timeouts.quietPing) {
    return error;
  }
  bool sent = false;
  const DWORD pingError = SendWhenIdle(Opcode::kPing, sent);
  if (pingError != 0) return pingError;
  if (!sent) {
    // A frame of ours is being written: the send's own stall limit watches the connection
    // meanwhile (a server taking in a long message may well say nothing), and the ping waits
    // for the next quiet interval.
    quietSince_ = Clock::now();
    return 0;
  }
  pingOutstanding_ = true;
  pingSentAt_ = Clock::now();
  return 0;
}

DWORD WebSocket::OnServerClose(const DecodeResult& close, DWORD& bytesRead,
                               WINHTTP_WEB_SOCKET_BUFFER_TYPE& type) {
  {
    std::lock_guard<PlatformMutex> lock(stateLock_);
    closeReceived_ = true;
  }
  stateChanged_.notify_all();
  // Answer with the same code (an empty close for an empty one), unless our close went first.
  const std::uint8_t code[2] = {static_cast<std::uint8_t>(close.closeCode >> 8),
                                static_cast<std::uint8_t>(close.closeCode)};
  const auto limit = GetProviderTimeouts().send;
  SendControlFrame(Opcode::kClose, code, close.closeCode != 0 ? sizeof(code) : 0,
                   DeadlineAfter(limit), limit);
  // Any part of a message already copied out is dropped: that message can never be finished.
  bytesRead = 0;
  type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  return 0;
}

void WebSocket::ReadUntilCloseAnswer(Deadline deadline) {
  std::uint8_t discard[kDiscardBufferSize];
  for (;;) {
    const DecodeResult result = decoder_.Decode(receiveBuffer_.get() + receiveStart_,
                                                receiveEnd_ - receiveStart_, discard,
                                                sizeof(discard));
    receiveStart_ += result.consumed;
    switch (result.event) {
      case DecodeEvent::kData:
      case DecodeEvent::kPing:
      case DecodeEvent::kPong:
        break;  // after our close only the answer matters
      case DecodeEvent::kClose: {
        {
          std::lock_guard<PlatformMutex> lock(stateLock_);
          closeReceived_ = true;
        }
        stateChanged_.notify_all();
        return;
      }
      case DecodeEvent::kViolation:
        FailReceive(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        return;
      case DecodeEvent::kNeedMore: {
        MakeReadSpace();
        std::size_t received = 0;
        const IoResult io =
            transport_->Read(receiveBuffer_.get() + receiveEnd_,
                             receiveCapacity_ - receiveEnd_, received, deadline, *cancel_);
        if (io == IoResult::kTimedOut) return;  // no answer in time: the close goes on without it
        if (io != IoResult::kOk) {
          FailReceive(ErrorForIo(io));
          return;
        }
        receiveEnd_ += received;
        break;
      }
    }
  }
}

void WebSocket::AwaitCloseAnswer(Deadline deadline) {
  std::unique_lock<PlatformMutex> lock(stateLock_);
  for (;;) {
    if (closeReceived_ || receiveFailure_ != 0) return;
    if (!readerActive_) break;
    // A receive is pending: it reads the answer and wakes us.
    if (Clock::now() >= deadline) return;
    stateChanged_.wait_until(lock, deadline);
  }
  // Nobody is reading: read the answer here.
  readerActive_ = true;
  lock.unlock();
  ReadUntilCloseAnswer(deadline);
  lock.lock();
  readerActive_ = false;
  lock.unlock();
  stateChanged_.notify_all();
}

DWORD WebSocket::Close(USHORT status, const std::uint8_t* reason, std::size_t reasonSize) {
  if ((reason == nullptr && reasonSize != 0) || reasonSize > kMaxCloseReasonSize ||
      !IsValidLocalCloseStatus(status) || (status == kCloseNoStatus && reasonSize != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  bool connectionOver = false;
  {
    std::lock_guard<PlatformMutex> lock(stateLock_);
    if (localClose_ == LocalClose::kInProgress) return ERROR_INVALID_OPERATION;
    if (localClose_ == LocalClose::kDone) return 0;
    localClose_ = LocalClose::kInProgress;
    localCloseStarted_.store(true);
    connectionOver = closeReceived_ || receiveFailure_ != 0;
  }

  // However the close ends (an allocation of the frame's write may fail), the connection is
  // finished then: a receive still waiting returns, cancelled, a receive that came during the
  // close ends with it, and nothing more is sent or read.
  struct Finish {
    WebSocket& socket;
    ~Finish() {
      socket.cancel_->Set();
      {
        std::lock_guard<PlatformMutex> lock(socket.stateLock_);
        socket.localClose_ = LocalClose::kDone;
      }
      socket.stateChanged_.notify_all();
    }
  } finish{*this};

  if (!connectionOver) {
    const Deadline deadline = DeadlineAfter(GetProviderTimeouts().closeAnswer);
    std::uint8_t payload[2 + kMaxCloseReasonSize];
    std::size_t size = 0;
    if (status != kCloseNoStatus) {
      payload[0] = static_cast<std::uint8_t>(status >> 8);
      payload[1] = static_cast<std::uint8_t>(status);
      if (reasonSize > 0) std::memcpy(payload + 2, reason, reasonSize);
      size = 2 + reasonSize;
    }
    if (SendControlFrame(Opcode::kClose, payload, size, deadline, TimeLeft(deadline)) == 0) {
      AwaitCloseAnswer(deadline);
    }
  }
  return 0;
}

DWORD WebSocket::Send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, const std::uint8_t* data,
                      std::size_t size) {
  bool fin = true;
  bool text = true;
  switch (type) {
    case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
      text = false;
      break;
    case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
      text = false;
      fin = false;
      break;
    case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
      break;
    case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
      fin = false;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  SendGateHold hold(sendGate_);
  if (closeSent_ || localCloseStarted_.load()) return ERROR_INVALID_OPERATION;
  if (sendFailure_ != 0) return sendFailure_;
  if (outgoingMessageOpen_ && outgoingMessageText_ != text) return ERROR_INVALID_PARAMETER;
  const Opcode opcode =
      outgoingMessageOpen_ ? Opcode::kContinuation : (text ? Opcode::kText : Opcode::kBinary);
  const DWORD error = WriteFrameLocked(fin, opcode, data, size, GetProviderTimeouts().send);
  if (error == 0) {
    outgoingMessageOpen_ = !fin;
    outgoingMessageText_ = text;
  }
  return error;
}

DWORD WebSocket::SendControlFrame(Opcode opcode, const std::uint8_t* payload, std::size_t size,
                                  Deadline lockDeadline, std::chrono::milliseconds writeLimit) {
  SendGateHold hold(sendGate_, lockDeadline);
  if (!hold.Entered()) return ERROR_WINHTTP_TIMEOUT;
  if (closeSent_) return 0;  // nothing may follow our close, and it needs no second one
  if (sendFailure_ != 0) return sendFailure_;
  if (opcode == Opcode::kClose) closeSent_ = true;
  return WriteFrameLocked(true, opcode, payload, size, writeLimit);
}

Deadline WebSocket::KeepAliveDue() const {
  return Deadline(Clock::duration(lastOutgoing_.load())) + GetProviderTimeouts().keepAlive;
}

// Nothing has gone out for a keep-alive interval: an unsolicited pong (RFC 6455 section 5.5.3),
// as WinHTTP sends. Its acknowledgement is TCP's business: a dead network then ends the
// connection through the socket's user time-out.
DWORD WebSocket::SendKeepAlive() {
  // A frame went out while the reader waited: the keep-alive moves on by itself.
  if (Clock::now() < KeepAliveDue()) return 0;
  bool sent = false;
  const DWORD error = SendWhenIdle(Opcode::kPong, sent);
  // A frame is being written (that is traffic), or nothing may be sent any more: the next
  // keep-alive is due an interval from now.
  if (error == 0 && !sent) NoteOutgoing();
  return error;
}

// The reader's own empty control frames: written only when no frame of ours is being written (the
// reader never waits for the send gate, so it keeps reading while a host's long send goes out)
// and frames may still be sent; sent says whether it went.
DWORD WebSocket::SendWhenIdle(Opcode opcode, bool& sent) {
  sent = false;
  SendGateHold hold(sendGate_, Clock::now());
  if (!hold.Entered() || closeSent_ || localCloseStarted_.load()) return 0;
  if (sendFailure_ != 0) return sendFailure_;
  const DWORD error = WriteFrameLocked(true, opcode, nullptr, 0, GetProviderTimeouts().send);
  sent = error == 0;
  return error;
}

bool WebSocket::NextMaskLocked(MaskKey& mask) {
  if (maskPoolUsed_ + mask.size() > maskPool_.size()) {
    if (!RandomBytes(maskPool_.data(), maskPool_.size())) return false;
    maskPoolUsed_ = 0;
  }
  std::memcpy(mask.data(), maskPool_.data() + maskPoolUsed_, mask.size());
  maskPoolUsed_ += mask.size();  // each key is used for one frame only
  return true;
}

DWORD WebSocket::WriteFrameLocked(bool fin, Opcode opcode, const std::uint8_t* payload,
                                  std::size_t size, std::chrono::milliseconds stallLimit) {
  MaskKey mask;
  if (!NextMaskLocked(mask)) return kErrorWinHttpInternal;
  const std::size_t firstChunk = std::min(size, kSendChunkSize);
  if (sendScratch_.size() < kMaxFrameHeaderSize + firstChunk) {
    sendScratch_.resize(kMaxFrameHeaderSize + firstChunk);
  }
  std::uint8_t* scratch = sendScratch_.data();
  // The header goes out with the first chunk of payload, in one write.
  std::size_t headerSize = WriteClientFrameHeader(scratch, fin, opcode, size, mask);
  std::size_t offset = 0;
  do {
    const std::size_t chunk = std::min(size - offset, kSendChunkSize);
    if (chunk > 0) MaskPayload(scratch + headerSize, payload + offset, chunk, mask, offset);
    // The limit is per chunk: a big message on a slow link is fine while it makes progress.
    const IoResult io =
        transport_->Write(scratch, headerSize + chunk, DeadlineAfter(stallLimit), *cancel_);
    if (io != IoResult::kOk) {
      sendFailure_ = ErrorForIo(io);
      if (io != IoResult::kCancelled) Cut(sendFailure_);
      return sendFailure_;
    }
    NoteOutgoing();
    offset += chunk;
    headerSize = 0;
  } while (offset < size);
  return 0;
}

std::shared_ptr<WebSocket> FindWebSocket(HINTERNET handle, DWORD& error) {
  return FindHandleOf<WebSocket>(handle, HandleKind::kWebSocket, error);
}

}  // namespace

std::shared_ptr<Handle> MakeWebSocketHandle(std::unique_ptr<Transport> transport,
                                            std::vector<std::uint8_t> alreadyReceived,
                                            std::shared_ptr<CancelLatch> cancel) {
  if (cancel == nullptr || cancel->IsSet()) cancel = std::make_shared<CancelLatch>();
  auto webSocket = std::make_shared<WebSocket>(std::move(transport), std::move(alreadyReceived),
                                               std::move(cancel));
  if (!webSocket->Valid()) return nullptr;
  return webSocket;
}

bool IsWebSocketReceivePending(HINTERNET webSocket) {
  DWORD error = 0;
  const auto found = FindWebSocket(webSocket, error);
  return found != nullptr && found->ReceivePending();
}

}  // namespace wsbridge::provider

using wsbridge::provider::FindWebSocket;

WSBRIDGE_CLIENT_API_BEGIN

DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  DWORD error = 0;
  const auto webSocket = FindWebSocket(socket, error);
  if (webSocket == nullptr) return error;
  if (buffer == nullptr || bufferLength == 0 || bytesRead == nullptr || bufferType == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD read = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  error = webSocket->Receive(static_cast<std::uint8_t*>(buffer), bufferLength, read, type);
  if (error == 0) {
    *bytesRead = read;
    *bufferType = type;
  }
  return error;
}

DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                           DWORD* bytesUsed, DWORD* messages) {
  DWORD error = 0;
  const auto webSocket = FindWebSocket(socket, error);
  if (webSocket == nullptr) return error;
  if (buffer == nullptr || bytesUsed == nullptr || messages == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD used = 0;
  DWORD count = 0;
  webSocket->ReceiveBufferedTexts(static_cast<std::uint8_t*>(buffer), bufferLength, used, count);
  *bytesUsed = used;
  *messages = count;
  return 0;
}

DWORD WinHttpWebSocketSetReceiveSpin(HINTERNET socket, DWORD microseconds) {
  DWORD error = 0;
  const auto webSocket = FindWebSocket(socket, error);
  if (webSocket == nullptr) return error;
  webSocket->SetReceiveSpin(std::chrono::microseconds(microseconds));
  return 0;
}

DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  DWORD error = 0;
  const auto webSocket = FindWebSocket(socket, error);
  if (webSocket == nullptr) return error;
  if (buffer == nullptr && bufferLength != 0) return ERROR_INVALID_PARAMETER;
  try {
    return webSocket->Send(bufferType, static_cast<const std::uint8_t*>(buffer), bufferLength);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  DWORD error = 0;
  const auto webSocket = FindWebSocket(socket, error);
  if (webSocket == nullptr) return error;
  try {
    return webSocket->Close(status, static_cast<const std::uint8_t*>(reason), reasonLength);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

WSBRIDGE_CLIENT_API_END
