// Test support for the provider: a scripted server thread on the loopback interface (plain TCP
// or TLS), and client-side steps over the WinHttp* functions. Every wait is bounded, so a broken
// provider fails a test instead of hanging it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform_api.h"

namespace provider_test {

constexpr std::chrono::seconds kIoLimit{15};  // the longest any single wait may take

// One accepted connection, from the server's side. Blocking I/O with socket time-outs.
class ServerStream {
 public:
  ServerStream(int fd, SSL* ssl);  // takes both
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream();

  bool Write(std::string_view bytes);
  bool Write(const std::vector<std::uint8_t>& bytes);
  bool ReadExact(void* data, std::size_t size);
  // The request head, blank line included; empty when none came.
  std::string ReadRequestHead();
  // Answers an upgrade request with a correct 101, followed by extra bytes in the same write.
  bool AcceptUpgrade(const std::string& requestHead, std::string_view extra = {});
  // Reads the request and accepts it.
  bool AcceptWebSocket();

  struct ClientFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint32_t maskKey = 0;
    std::string payload;  // unmasked
  };
  std::optional<ClientFrame> ReadFrame();
  // Reads frames until a close frame; returns its code (0 for an empty close), or nullopt.
  std::optional<int> ReadUntilClose();
  bool SendFrame(std::uint8_t firstByte, std::string_view payload);
  // True once the client has closed the connection (or reset it) within limit.
  bool WaitForEof(std::chrono::seconds limit = kIoLimit);
  // True when bytes can be read now without waiting.
  bool InputReady();
  void Shutdown();

 private:
  bool ReadSome();

  int fd_;
  SSL* ssl_;
  std::string buffered_;
};

struct ServerOptions {
  SSL_CTX* tls = nullptr;  // TLS when set
  bool ipv6 = false;       // listen on ::1 instead of 127.0.0.1
};

// Listens on an ephemeral loopback port and runs script on the first connection, on its own
// thread (with SIGPIPE blocked there). A failed TLS handshake ends the thread without the script.
class ScriptedServer {
 public:
  using Script = std::function<void(ServerStream&)>;
  explicit ScriptedServer(Script script, ServerOptions options = {});
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  bool Listening() const { return listenFd_ >= 0; }
  std::uint16_t Port() const { return port_; }
  // Waits for the server thread to end.
  void Join();

 private:
  void Serve(Script script, SSL_CTX* tls);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// base64(SHA-1(key + GUID)), computed here independently of the provider.
std::string AcceptFor(std::string_view key);
// The value of a header in a request head, or empty.
std::string HeaderValue(const std::string& head, std::string_view name);
// A server frame: FIN/opcode byte as given, shortest length form, no mask.
std::vector<std::uint8_t> ServerFrame(std::uint8_t firstByte, std::string_view payload);
// Payload bytes that are easy to check: i-th byte is a function of i and seed.
std::string PatternBytes(std::size_t size, unsigned seed);

// --- Client side ---------------------------------------------------------------------------

// The handles of one client attempt; closes whatever is still open, newest first.
struct ClientHandles {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  HINTERNET webSocket = nullptr;
  ClientHandles() = default;
  ClientHandles(const ClientHandles&) = delete;
  ClientHandles& operator=(const ClientHandles&) = delete;
  ~ClientHandles();
};

// Open, Connect, OpenRequest, SetOption(upgrade) and SendRequest. 0 or SendRequest's error.
DWORD SendUpgradeRequest(ClientHandles& handles, const std::u16string& host, std::uint16_t port,
                         const std::u16string& path, bool secure);
// ReceiveResponse: 0 or its error.
DWORD ReceiveUpgradeResponse(ClientHandles& handles);
// QueryHeaders(STATUS_CODE | FLAG_NUMBER); 0 when it fails.
DWORD QueryStatusCode(ClientHandles& handles);
// CompleteUpgrade, then closes the request handle as the bridge does. True with webSocket set.
bool CompleteUpgrade(ClientHandles& handles);
// All of the above; true with webSocket set.
bool OpenWebSocket(ClientHandles& handles, std::uint16_t port, bool secure = false,
                   const std::u16string& host = u"127.0.0.1", const std::u16string& path = u"/");

struct ReceivedPart {
  DWORD error = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  std::string data;
};
ReceivedPart ReceiveOnce(HINTERNET webSocket, std::size_t bufferSize = 65536);

struct ReceivedMessage {
  DWORD error = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE finalType = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  std::string data;
  std::vector<WINHTTP_WEB_SOCKET_BUFFER_TYPE> partTypes;
  std::vector<std::size_t> partSizes;
};
// Receives until a whole message (or a close, or an error).
ReceivedMessage ReceiveMessage(HINTERNET webSocket, std::size_t bufferSize = 65536);

DWORD SendText(HINTERNET webSocket, std::string_view text,
               WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);

// Polls condition until it holds or kIoLimit passes.
bool WaitUntil(const std::function<bool()>& condition);

}  // namespace provider_test

namespace provider_test {

// Both directions at once: the server sends messages of many sizes while the client's worker
// thread receives them and the test thread sends its own. Checks (with gtest expectations) that
// each side got everything, in order and intact.
void CheckDuplexExchange(ServerOptions options, const std::u16string& host);

}  // namespace provider_test
