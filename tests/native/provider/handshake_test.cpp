// The handshake through the WinHttp* functions against scripted servers: the request on the
// wire, the answers that complete an upgrade and those that must not, and the failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "platform/linux_client/posix_provider.h"
#include "scripted_server.h"

namespace {

using namespace provider_test;
using wsbridge::provider::GetProviderTimeouts;
using wsbridge::provider::ProviderTimeouts;
using wsbridge::provider::SetProviderTimeouts;

// Restores the default time-outs when a test that shortened them ends.
class ShortTimeouts {
 public:
  explicit ShortTimeouts(ProviderTimeouts timeouts) { SetProviderTimeouts(timeouts); }
  ~ShortTimeouts() { SetProviderTimeouts(ProviderTimeouts()); }
};

TEST(Handshake, SendsTheUpgradeRequestAndCompletesTheUpgrade) {
  std::string requestHead;
  ScriptedServer server([&](ServerStream& stream) {
    requestHead = stream.ReadRequestHead();
    stream.AcceptUpgrade(requestHead);
    stream.WaitForEof();
  });
  ASSERT_TRUE(server.Listening());
  ClientHandles client;
  ASSERT_EQ(SendUpgradeRequest(client, u"127.0.0.1", server.Port(), u"/chat?room=1", false), 0u);
  ASSERT_EQ(ReceiveUpgradeResponse(client), 0u);
  EXPECT_EQ(QueryStatusCode(client), 101u);
  ASSERT_TRUE(CompleteUpgrade(client));
  WinHttpCloseHandle(client.webSocket);
  client.webSocket = nullptr;
  server.Join();

  EXPECT_EQ(requestHead.substr(0, requestHead.find("\r\n")), "GET /chat?room=1 HTTP/1.1");
  EXPECT_EQ(HeaderValue(requestHead, "Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(HeaderValue(requestHead, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderValue(requestHead, "Connection"), "Upgrade");
  EXPECT_EQ(HeaderValue(requestHead, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(HeaderValue(requestHead, "User-Agent"), "Orvanel_Lumatic/2.0");
  const std::string key = HeaderValue(requestHead, "Sec-WebSocket-Key");
  ASSERT_EQ(key.size(), 24u);
  unsigned char nonce[24];
  EXPECT_EQ(EVP_DecodeBlock(nonce, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);
  EXPECT_EQ(key.substr(22), "==");  // 16 bytes of nonce
}

TEST(Handshake, EveryRequestHasAFreshKey) {
  std::string keys[2];
  for (std::string& key : keys) {
    ScriptedServer server([&](ServerStream& stream) {
      key = HeaderValue(stream.ReadRequestHead(), "Sec-WebSocket-Key");
    });
    ClientHandles client;
    EXPECT_EQ(SendUpgradeRequest(client, u"127.0.0.1", server.Port(), u"", false), 0u);
    server.Join();
  }
  EXPECT_FALSE(keys[0].empty());
  EXPECT_NE(keys[0], keys[1]);
}

TEST(Handshake, Ipv6LiteralIsBracketedInTheHostHeader) {
  std::string requestHead;
  ScriptedServer server(
      [&](ServerStream& stream) {
        requestHead = stream.ReadRequestHead();
        stream.AcceptUpgrade(requestHead);
      },
      ServerOptions{nullptr, true});
  if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  ClientHandles client;
  EXPECT_TRUE(OpenWebSocket(client, server.Port(), false, u"::1", u""));
  server.Join();
  EXPECT_EQ(requestHead.substr(0, requestHead.find("\r\n")), "GET / HTTP/1.1");
  EXPECT_EQ(HeaderValue(requestHead, "Host"), "[::1]:" + std::to_string(server.Port()));
}

struct ResponseCase {
  const char* name;
  std::string response;  // "{accept}" is replaced by the right Sec-WebSocket-Accept
  DWORD receiveError;    // of WinHttpReceiveResponse
  DWORD status;          // from WinHttpQueryHeaders, when the response was received
  bool upgrades;
};

TEST(Handshake, ResponsesThatMustNotUpgrade) {
  const std::string upgradeHeaders = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const ResponseCase cases[] = {
      {"correct", "HTTP/1.1 101 Switching Protocols\r\n" + upgradeHeaders +
                      "Sec-WebSocket-Accept: {accept}\r\n\r\n", 0, 101, true},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols\r\n" + upgradeHeaders +
                           "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 0, 101, false},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\n" + upgradeHeaders + "\r\n", 0, 101, false},
      {"no Upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n", 0, 101, false},
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 200, false},
      {"403 with upgrade headers", "HTTP/1.1 403 Forbidden\r\n" + upgradeHeaders +
                                       "Sec-WebSocket-Accept: {accept}\r\n\r\n", 0, 403, false},
      {"100 then 101", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n" +
                           upgradeHeaders + "Sec-WebSocket-Accept: {accept}\r\n\r\n", 0, 101, true},
      {"garbage", "this is not http\r\n\r\n", ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0, false},
      {"binary garbage", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14),
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0, false},
      {"oversized head", "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " +
                             std::string(20000, 'a') + "\r\n\r\n",
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0, false},
      {"head without end", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs",
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0, false},
      {"nothing at all", "", ERROR_WINHTTP_CONNECTION_ERROR, 0, false},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](ServerStream& stream) {
      const std::string head = stream.ReadRequestHead();
      std::string response = c.response;
      const std::size_t placeholder = response.find("{accept}");
      if (placeholder != std::string::npos) {
        response.replace(placeholder, 8, AcceptFor(HeaderValue(head, "Sec-WebSocket-Key")));
      }
      stream.Write(response);
      stream.Shutdown();  // then the end of the stream, so "head without end" cannot wait
    });
    ClientHandles client;
    ASSERT_EQ(SendUpgradeRequest(client, u"127.0.0.1", server.Port(), u"/", false), 0u);
    ASSERT_EQ(ReceiveUpgradeResponse(client), c.receiveError);
    if (c.receiveError == 0) {
      EXPECT_EQ(QueryStatusCode(client), c.status);
      EXPECT_EQ(CompleteUpgrade(client), c.upgrades);
      if (!c.upgrades) {
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      }
    }
  }
}

TEST(Handshake, RefusedPortFailsToConnect) {
  // A bound socket that does not listen: connecting to it is refused, and nobody else can take
  // the port meanwhile.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ClientHandles client;
  EXPECT_EQ(SendUpgradeRequest(client, u"127.0.0.1", ntohs(address.sin_port), u"/", false),
            ERROR_WINHTTP_CANNOT_CONNECT);
  close(holder);
}

TEST(Handshake, NamesThatCannotBeResolved) {
  for (const std::u16string& host : {std::u16string(u"nonexistent.invalid"), std::u16string(u""),
                                     std::u16string(u"bad host\r\nX: y")}) {
    ClientHandles client;
    EXPECT_EQ(SendUpgradeRequest(client, host, 80, u"/", false), ERROR_WINHTTP_NAME_NOT_RESOLVED);
  }
}

TEST(Handshake, SilentServerTimesOut) {
  ShortTimeouts timeouts({std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                          std::chrono::milliseconds(200), std::chrono::milliseconds(1000)});
  ScriptedServer server([](ServerStream& stream) {
    stream.ReadRequestHead();
    stream.WaitForEof();  // never answers
  });
  ClientHandles client;
  ASSERT_EQ(SendUpgradeRequest(client, u"127.0.0.1", server.Port(), u"/", false), 0u);
  EXPECT_EQ(ReceiveUpgradeResponse(client), ERROR_WINHTTP_TIMEOUT);
  WinHttpCloseHandle(client.request);
  client.request = nullptr;
}

// Closing the request handle is how a stop reaches a handshake: a wait for the response ends at
// once, cancelled, however long the time-out still has to run.
TEST(Handshake, ClosingTheRequestWakesAWaitForTheResponse) {
  ScriptedServer server([](ServerStream& stream) {
    stream.ReadRequestHead();
    stream.WaitForEof();  // never answers
  });
  ClientHandles client;
  ASSERT_EQ(SendUpgradeRequest(client, u"127.0.0.1", server.Port(), u"/", false), 0u);
  const HINTERNET request = client.request;
  auto waiting = std::async(std::launch::async, [request]() -> DWORD {
    return WinHttpReceiveResponse(request, nullptr) ? 0 : GetLastError();
  });
  ASSERT_TRUE(WaitUntil([&] { return wsbridge::provider::IsRequestCallRunning(request); }));
  EXPECT_TRUE(WinHttpCloseHandle(request));
  client.request = nullptr;
  ASSERT_EQ(waiting.wait_for(kIoLimit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

TEST(Handshake, BytesAfterTheHeadBelongToTheWebSocket) {
  const std::vector<std::uint8_t> frame = ServerFrame(0x81, "early bird");
  ScriptedServer server([&](ServerStream& stream) {
    const std::string head = stream.ReadRequestHead();
    stream.AcceptUpgrade(head, std::string_view(reinterpret_cast<const char*>(frame.data()),
                                                frame.size()));
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const ReceivedPart part = ReceiveOnce(client.webSocket);
  EXPECT_EQ(part.error, 0u);
  EXPECT_EQ(part.type, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(part.data, "early bird");
}

TEST(Handshake, CallsOutOfOrderAndWrongHandles) {
  HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", 1, 0);
  ASSERT_NE(connection, nullptr);
  HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
  ASSERT_NE(request, nullptr);

  DWORD status = 0;
  DWORD size = sizeof(status);
  EXPECT_FALSE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   nullptr, &status, &size, nullptr));
  EXPECT_EQ(GetLastError(), wsbridge::provider::kErrorWinHttpIncorrectHandleState);
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), wsbridge::provider::kErrorWinHttpIncorrectHandleState);
  EXPECT_EQ(WinHttpWebSocketCompleteUpgrade(request, 0), nullptr);
  EXPECT_EQ(GetLastError(), wsbridge::provider::kErrorWinHttpIncorrectHandleState);

  // A handle of the wrong kind, and handles that never were or are no more.
  EXPECT_EQ(WinHttpConnect(request, u"x", 80, 0), nullptr);
  EXPECT_EQ(GetLastError(), wsbridge::provider::kErrorWinHttpIncorrectHandleType);
  DWORD read = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
  char buffer[8];
  EXPECT_EQ(WinHttpWebSocketReceive(request, buffer, sizeof(buffer), &read, &type),
            wsbridge::provider::kErrorWinHttpIncorrectHandleType);
  EXPECT_FALSE(WinHttpCloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Parents may go first: children keep what they need.
  EXPECT_TRUE(WinHttpCloseHandle(session));
  EXPECT_TRUE(WinHttpCloseHandle(connection));
  EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
  EXPECT_TRUE(WinHttpCloseHandle(request));
  EXPECT_FALSE(WinHttpCloseHandle(request));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WinHttpWebSocketSend(request, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, buffer, 1),
            ERROR_INVALID_HANDLE);
}

TEST(Handshake, StatusAsTextAndBufferSizes) {
  ScriptedServer server([](ServerStream& stream) {
    stream.ReadRequestHead();
    stream.Write("HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  ClientHandles client;
  ASSERT_EQ(SendUpgradeRequest(client, u"127.0.0.1", server.Port(), u"/", false), 0u);
  ASSERT_EQ(ReceiveUpgradeResponse(client), 0u);

  DWORD status = 0;
  DWORD size = 2;
  EXPECT_FALSE(WinHttpQueryHeaders(client.request,
                                   WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                   &status, &size, nullptr));
  EXPECT_EQ(GetLastError(), wsbridge::provider::kErrorInsufficientBuffer);
  EXPECT_EQ(size, 4u);

  char16_t text[8] = {};
  size = 4;
  EXPECT_FALSE(WinHttpQueryHeaders(client.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size,
                                   nullptr));
  EXPECT_EQ(size, 8u);  // three digits and the terminator, in bytes
  size = sizeof(text);
  ASSERT_TRUE(WinHttpQueryHeaders(client.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size,
                                  nullptr));
  EXPECT_EQ(std::u16string(text), u"403");
  EXPECT_EQ(size, 6u);
}

}  // namespace
