/*
 * Plays the server end of a WebSocket connection on loopback and drives the client end through the
 * WinHttp* calls. ScriptedServer's constructor listens and starts a thread, which accepts one
 * connection, does the TLS handshake if asked, wraps the result in a ServerStream and hands it to
 * the script. The stream's reads share one buffer, so bytes beyond what one step needs wait there
 * for the next. ClientHandles carries the client's handles from step to step. Variables that a
 * script captures by reference must outlive the server object and be read only after Join.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace provider_test {

namespace {

// Runs before SSL_accept, so the time-outs bound the TLS handshake as well as the script's reads
// and writes.
void PrepareAcceptedSocket(int fd) {
  // Scripts write frame by frame; Nagle's delay would only slow the tests down.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  timeval limit{};
  limit.tv_sec = kIoLimit.count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

}  // namespace

// --- ServerStream --------------------------------------------------------------------------

ServerStream::ServerStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

// SSL_shutdown sends close_notify, so it has to come while the socket is still open; it does not
// wait for the peer's answer. SSL_free leaves the descriptor alone because SSL_set_fd does not
// pass ownership, hence the separate close.
ServerStream::~ServerStream() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  close(fd_);
}

// Loops because send may take only part of the bytes. A time-out counts as failure like any other
// error, and then part of the data may already be on the wire. Empty input succeeds without
// touching the socket.
bool ServerStream::Write(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (ssl_ != nullptr) {
      std::size_t count = 0;
      if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &count) != 1) return false;
      sent += count;
    } else {
      const ssize_t count = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
  }
  return true;
}

bool ServerStream::Write(const std::vector<std::uint8_t>& bytes) {
  return Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends whatever one read delivers, up to 64 KiB, to buffered_. False covers end of stream,
// error and time-out alike; WaitForEof tells them apart through errno.
bool ServerStream::ReadSome() {
  char chunk[64 * 1024];
  if (ssl_ != nullptr) {
    std::size_t count = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof(chunk), &count) != 1) return false;
    buffered_.append(chunk, count);
    return true;
  }
  const ssize_t count = recv(fd_, chunk, sizeof(chunk), 0);
  if (count <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(count));
  return true;
}

// Takes bytes out of buffered_ only once all of them are there. On failure nothing is consumed,
// and what did arrive stays buffered.
bool ServerStream::ReadExact(void* data, std::size_t size) {
  while (buffered_.size() < size) {
    if (!ReadSome()) return false;
  }
  std::memcpy(data, buffered_.data(), size);
  buffered_.erase(0, size);
  return true;
}

std::string ServerStream::ReadRequestHead() {
  for (;;) {
    const std::size_t end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The 4 covers the blank line's "\r\n\r\n". Anything after it, such as a frame sent right
      // behind the request, stays buffered for ReadFrame.
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    if (!ReadSome()) return std::string();
  }
}

bool ServerStream::AcceptUpgrade(const std::string& requestHead, std::string_view extra) {
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptFor(HeaderValue(requestHead, "Sec-WebSocket-Key")) + "\r\n\r\n";
  response.append(extra);
  return Write(response);
}

bool ServerStream::AcceptWebSocket() {
  const std::string head = ReadRequestHead();
  return !head.empty() && AcceptUpgrade(head);
}

// Parses one frame in wire order: two fixed bytes, extended length, mask key, payload. A first
// byte of 0x81 gives fin and opcode 1. The mask bit is reported rather than enforced, so the
// caller decides whether an unmasked frame is acceptable. After nullopt in mid-frame the header
// bytes are already consumed, so the stream can't be read as frames any further.
std::optional<ServerStream::ClientFrame> ServerStream::ReadFrame() {
  std::uint8_t start[2];
  if (!ReadExact(start, 2)) return std::nullopt;
  ClientFrame frame;
  frame.fin = (start[0] & 0x80) != 0;
  frame.opcode = start[0] & 0x0F;
  frame.masked = (start[1] & 0x80) != 0;
  std::uint64_t size = start[1] & 0x7F;
  // Lengths up to 125 stand in the byte itself; 126 and 127 announce a 2-byte or 8-byte big-endian
  // length. For example 126, 0x01, 0x2C gives 256 + 44 = 300.
  if (size == 126) {
    std::uint8_t extended[2];
    if (!ReadExact(extended, 2)) return std::nullopt;
    size = (std::uint64_t{extended[0]} << 8) | extended[1];
  } else if (size == 127) {
    std::uint8_t extended[8];
    if (!ReadExact(extended, 8)) return std::nullopt;
    size = 0;
    for (const std::uint8_t byte : extended) size = (size << 8) | byte;
  }
  // Stays zero for an unmasked frame, which makes the XOR below leave the payload as it came.
  std::uint8_t key[4] = {0, 0, 0, 0};
  if (frame.masked && !ReadExact(key, 4)) return std::nullopt;
  frame.maskKey = (std::uint32_t{key[0]} << 24) | (std::uint32_t{key[1]} << 16) |
                  (std::uint32_t{key[2]} << 8) | key[3];
  frame.payload.resize(static_cast<std::size_t>(size));
  if (size > 0 && !ReadExact(frame.payload.data(), frame.payload.size())) return std::nullopt;
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(key[i % 4]);
  return frame;
}

// Skips data, ping and pong frames without answering them. The code is big-endian: 0x03, 0xE8
// gives 3 * 256 + 232 = 1000. The casts to unsigned char matter where char is signed, since 0xE8
// would otherwise widen to a negative number.
std::optional<int> ServerStream::ReadUntilClose() {
  for (;;) {
    const auto frame = ReadFrame();
    if (!frame) return std::nullopt;
    if (frame->opcode != 0x8) continue;
    if (frame->payload.size() < 2) return 0;
    return (static_cast<unsigned char>(frame->payload[0]) << 8) |
           static_cast<unsigned char>(frame->payload[1]);
  }
}

bool ServerStream::SendFrame(std::uint8_t firstByte, std::string_view payload) {
  return Write(ServerFrame(firstByte, payload));
}

// Discards input until a read fails, so data the client still sends does not count as the end. The
// deadline is looked at only after a read has timed out, which means the wait advances in steps of
// the socket time-out.
bool ServerStream::WaitForEof(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    buffered_.clear();
    // An orderly end of stream does not set errno, so a stale EAGAIN would be mistaken for a
    // time-out.
    errno = 0;
    if (!ReadSome()) {
      // A socket time-out shows as EAGAIN; anything else is the end the test waits for.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
}

// Asks the nearest store first: poll sees only the kernel's socket buffer and would miss bytes
// already moved to buffered_ or decrypted inside the SSL object. True promises some input or a
// hang-up, not a whole frame, so a ReadFrame that follows may still wait for the rest.
bool ServerStream::InputReady() {
  if (!buffered_.empty()) return true;
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd watched{fd_, POLLIN, 0};
  return poll(&watched, 1, 0) > 0;
}

// Ends both directions but keeps the descriptor, which the destructor still has to close.
void ServerStream::Shutdown() { shutdown(fd_, SHUT_RDWR); }

// --- ScriptedServer ------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script script, ServerOptions options) {
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. On failure listenFd_ ends up -1 and no thread is started, which is what Listening()
  // reports.
  const int family = options.ipv6 ? AF_INET6 : AF_INET;
  listenFd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (options.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    size = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(*v4);
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listenFd_, 4) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Started last, when listenFd_ and port_ have their final values. A client may connect before
  // the thread reaches accept, because the listen backlog holds the connection.
  thread_ = std::thread(&ScriptedServer::Serve, this, std::move(script), options.tls);
}

// Joins first, since Serve still uses listenFd_. A test that declares its ClientHandles after the
// server gets them destroyed earlier, so the script sees the connection end before this join waits
// for it.
ScriptedServer::~ScriptedServer() {
  Join();
  if (listenFd_ >= 0) close(listenFd_);
}

void ScriptedServer::Join() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedServer::Serve(Script script, SSL_CTX* tls) {
  // A client that has gone away must fail a write here, not kill the test process.
  sigset_t pipe;
  // The mask applies to this thread only. It is needed for TLS, where OpenSSL writes to the socket
  // without MSG_NOSIGNAL.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  pollfd watched{listenFd_, POLLIN, 0};
  // Bounded to 15 * 1000 ms, so Join returns even when no client ever connects.
  if (poll(&watched, 1, static_cast<int>(kIoLimit.count() * 1000)) <= 0) return;
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  PrepareAcceptedSocket(fd);
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    // No ServerStream owns the socket yet, so a failed handshake frees both objects by hand. The
    // script is not run.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  ServerStream stream(fd, ssl);
  script(stream);
  // OpenSSL's error queue belongs to the thread; errors left by the script's last calls are
  // dropped before it ends.
  ERR_clear_error();
}

// --- Helpers -------------------------------------------------------------------------------

std::string AcceptFor(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

// Starts at the first line break and so passes over the request line. Names compare without regard
// to case, and the first match wins. Only leading spaces are stripped from the value.
std::string HeaderValue(const std::string& head, std::string_view name) {
  std::size_t position = head.find("\r\n");
  while (position != std::string::npos && position + 2 < head.size()) {
    const std::size_t lineStart = position + 2;
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    const std::size_t colon = line.find(':');
    // Requiring the colon right after the name rejects longer headers that merely begin with it:
    // "Sec-WebSocket-Key" does not match a line "Sec-WebSocket-Key2: x".
    if (colon != std::string::npos && strncasecmp(line.c_str(), name.data(), name.size()) == 0 &&
        colon == name.size()) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    position = lineEnd;
  }
  return std::string();
}

// Payloads of 125 bytes or fewer put their size in the second byte. A size of 300 becomes 126,
// 0x01, 0x2C, and 65536 is the first to need 127 and eight bytes, most significant first.
std::vector<std::uint8_t> ServerFrame(std::uint8_t firstByte, std::string_view payload) {
  std::vector<std::uint8_t> frame{firstByte};
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    frame.push_back(126);
    frame.push_back(static_cast<std::uint8_t>(size >> 8));
    frame.push_back(static_cast<std::uint8_t>(size));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The values run from '!' (33) to 'z' (33 + 89 = 122). As 7 and 90 share no factor, the sequence
// repeats only after 90 bytes, so data shifted by less than that shows up as a mismatch. With seed
// 5 it begins '&', '-'.
std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Printable ASCII, so the same pattern serves as valid UTF-8 text.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return bytes;
}

ClientHandles::~ClientHandles() {
  for (HINTERNET* handle : {&webSocket, &request, &connection, &session}) {
    if (*handle != nullptr) WinHttpCloseHandle(*handle);
    *handle = nullptr;
  }
}

// Stores each handle in handles as soon as it exists, so after an early return the destructor
// closes what was opened. GetLastError is read straight after the failing call, before another
// call can replace the value.
DWORD SendUpgradeRequest(ClientHandles& handles, const std::u16string& host, std::uint16_t port,
                         const std::u16string& path, bool secure) {
  handles.session = WinHttpOpen(u"Orvanel_Lumatic/2.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (handles.session == nullptr) return GetLastError();
  handles.connection = WinHttpConnect(handles.session, host.c_str(), port, 0);
  if (handles.connection == nullptr) return GetLastError();
  handles.request = WinHttpOpenRequest(handles.connection, u"GET", path.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       secure ? WINHTTP_FLAG_SECURE : 0);
  if (handles.request == nullptr) return GetLastError();
  // Has to precede the send, because it turns the request into a WebSocket upgrade.
  if (!WinHttpSetOption(handles.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return GetLastError();
  }
  if (!WinHttpSendRequest(handles.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return GetLastError();
  }
  return 0;
}

DWORD ReceiveUpgradeResponse(ClientHandles& handles) {
  return WinHttpReceiveResponse(handles.request, nullptr) ? 0 : GetLastError();
}

DWORD QueryStatusCode(ClientHandles& handles) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  // FLAG_NUMBER asks for the status as a DWORD instead of text, so size is the DWORD's size in
  // bytes.
  if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

bool CompleteUpgrade(ClientHandles& handles) {
  handles.webSocket = WinHttpWebSocketCompleteUpgrade(handles.request, 0);
  // Closed whether or not the upgrade worked, and set to null so that the destructor does not
  // close it again.
  WinHttpCloseHandle(handles.request);
  handles.request = nullptr;
  return handles.webSocket != nullptr;
}

bool OpenWebSocket(ClientHandles& handles, std::uint16_t port, bool secure,
                   const std::u16string& host, const std::u16string& path) {
  // The order matters: each step uses the handle state left by the one before, and && stops at the
  // first failure. Any status other than 101 also ends the attempt, with the request handle left
  // for the destructor.
  return SendUpgradeRequest(handles, host, port, path, secure) == 0 &&
         ReceiveUpgradeResponse(handles) == 0 && QueryStatusCode(handles) == 101 &&
         CompleteUpgrade(handles);
}

// Makes a single receive call, so data may be only a fragment; type tells which. On error data
// stays empty.
ReceivedPart ReceiveOnce(HINTERNET webSocket, std::size_t bufferSize) {
  ReceivedPart part;
  std::string buffer(bufferSize, '\0');
  DWORD read = 0;
  part.error = WinHttpWebSocketReceive(webSocket, buffer.data(), static_cast<DWORD>(bufferSize),
                                       &read, &part.type);
  if (part.error == 0) part.data.assign(buffer.data(), read);
  return part;
}

// Collects parts while the type says fragment; a message type or a close ends the loop. An error
// returns with the parts received so far still in place. With the default buffer a message of
// 3145728 bytes takes at least 48 parts.
ReceivedMessage ReceiveMessage(HINTERNET webSocket, std::size_t bufferSize) {
  ReceivedMessage message;
  std::string buffer(bufferSize, '\0');
  for (;;) {
    DWORD read = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    message.error = WinHttpWebSocketReceive(webSocket, buffer.data(),
                                            static_cast<DWORD>(bufferSize), &read, &type);
    if (message.error != 0) return message;
    message.partTypes.push_back(type);
    message.partSizes.push_back(read);
    message.data.append(buffer.data(), read);
    message.finalType = type;
    if (type != WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE &&
        type != WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE) {
      return message;
    }
  }
}

DWORD SendText(HINTERNET webSocket, std::string_view text, WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
  return WinHttpWebSocketSend(webSocket, type, const_cast<char*>(text.data()),
                              static_cast<DWORD>(text.size()));
}

// Tests the condition before the clock, so it is called at least once, and one that already holds
// succeeds at once.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace provider_test

// --- The duplex exchange -------------------------------------------------------------------

#include <gtest/gtest.h>

namespace provider_test {

namespace {

constexpr int kServerMessages = 300;
constexpr int kClientMessages = 300;

// The number in front and the seed both depend on i, so a lost or swapped message can't pass for
// its neighbour. Sizes go from 3 bytes at i = 0 to 5 + 299 * 211 = 63094, which uses both the
// 7-bit and the 16-bit length form.
std::string ServerMessage(int i) {
  return "s" + std::to_string(i) + ":" + PatternBytes(static_cast<std::size_t>(i * 211 % 70000), i);
}

// The pattern size wraps: i = 92 gives 8924 bytes and i = 93 gives 9021 % 9000 = 21, so large and
// small messages alternate.
std::string ClientMessage(int i) {
  return "c" + std::to_string(i) + ":" + PatternBytes(static_cast<std::size_t>(i * 97 % 9000), i);
}

}  // namespace

// Each side rebuilds the expected text from its own counter, so the threads share no message data.
// The counters and flags are plain variables, each written by one thread and read by the test
// thread only after that thread is joined.
void CheckDuplexExchange(ServerOptions options, const std::u16string& host) {
  int serverGot = 0;
  bool serverInOrder = true;
  // One thread on the server side, so a TLS session is never used by two threads: it
  // interleaves its sends with whatever has arrived meanwhile.
  ScriptedServer server(
      [&](ServerStream& stream) {
        if (!stream.AcceptWebSocket()) return;
        auto readOne = [&] {
          const auto frame = stream.ReadFrame();
          if (!frame) return false;
          // Compares against the index before it is incremented. Once false the flag stays false,
          // while counting goes on, so order and number are checked separately.
          serverInOrder = serverInOrder && frame->opcode == 0x1 && frame->fin &&
                          frame->payload == ClientMessage(serverGot);
          ++serverGot;
          return true;
        };
        for (int i = 0; i < kServerMessages; ++i) {
          if (!stream.SendFrame(0x81, ServerMessage(i))) return;
          // Reads between sends keep both directions busy at once. The count limit leaves anything
          // after the last expected message to ReadUntilClose.
          while (serverGot < kClientMessages && stream.InputReady()) {
            if (!readOne()) return;
          }
        }
        // The close goes out only after all client messages are in, so no client send can fall
        // behind it.
        while (serverGot < kClientMessages) {
          if (!readOne()) return;
        }
        stream.SendFrame(0x88, std::string("\x03\xE8", 2));
        stream.ReadUntilClose();
      },
      options);
  ASSERT_TRUE(server.Listening());
  ClientHandles client;
  // The last fatal assertion comes before the worker exists; returning later with an unjoined
  // std::thread would terminate the process.
  ASSERT_TRUE(OpenWebSocket(client, server.Port(), options.tls != nullptr, host));

  const HINTERNET webSocket = client.webSocket;
  int clientGot = 0;
  bool clientInOrder = true;
  DWORD receiveEnd = 0;
  std::thread worker([&] {
    for (;;) {
      const ReceivedMessage message = ReceiveMessage(webSocket);
      if (message.error != 0 || message.finalType == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        receiveEnd = message.error;
        return;
      }
      clientInOrder = clientInOrder &&
                      message.finalType == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE &&
                      message.data == ServerMessage(clientGot);
      ++clientGot;
    }
  });
  DWORD sendError = 0;
  for (int i = 0; i < kClientMessages && sendError == 0; ++i) {
    sendError = SendText(webSocket, ClientMessage(i));
  }
  worker.join();  // ends at the server's close
  EXPECT_EQ(sendError, 0u);
  EXPECT_EQ(receiveEnd, 0u);
  EXPECT_EQ(clientGot, kServerMessages);
  EXPECT_TRUE(clientInOrder);
  // Gives the script's ReadUntilClose the close frame it waits for, so Join need not sit out a
  // time-out.
  WinHttpWebSocketClose(webSocket, 1000, nullptr, 0);
  server.Join();
  EXPECT_EQ(serverGot, kClientMessages);
  EXPECT_TRUE(serverInOrder);
}

}  // namespace provider_test
