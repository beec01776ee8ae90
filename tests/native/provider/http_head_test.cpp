// The handshake's pure pieces: request head, host and target forms, response parsing, and the
// server's acceptance.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux_client/posix_provider_http.h"

namespace {

using namespace wsbridge::provider;

TEST(HandshakeText, AcceptKeyIsTheOneOfRfc6455) {
  EXPECT_EQ(ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeText, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), encoded);
  }
}

TEST(HandshakeText, BareHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "localhost"},
      {"example.com.", "example.com."},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"::1%\r\nX-Injected: 1", ""},
      {"[::1%\r\nX-Injected: 1]", ""},
      {"::1%", ""},
      {"::1%a b", ""},
      {"", ""},
      {"two words", ""},
      {"host\r\nX-Injected: 1", ""},
      {"host:80", ""},
      {"[not-an-address]", ""},
      {"user@host", ""},
  };
  for (const auto& [host, bare] : cases) EXPECT_EQ(BareHost(host), bare) << host;
}

TEST(HandshakeText, HostHeaderNamesThePortOnlyWhenNotTheDefault) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool secure;
    const char* header;
  };
  const Case cases[] = {
      {"example.com", 80, false, "example.com"},
      {"example.com", 443, true, "example.com"},
      {"example.com", 443, false, "example.com:443"},
      {"example.com", 80, true, "example.com:80"},
      {"127.0.0.1", 9001, false, "127.0.0.1:9001"},
      {"::1", 8080, false, "[::1]:8080"},
      {"::1", 443, true, "[::1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostHeaderValue(c.host, c.port, c.secure), c.header);
}

TEST(HandshakeText, RequestTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"chat", "/chat"},
      {"/chat?room=1&x=%41", "/chat?room=1&x=%41"},
      {"/a b", "/a%20b"},
      {"/x\r\nHost: y", "/x%0D%0AHost:%20y"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/\x7F", "/%7F"},
  };
  for (const auto& [path, target] : cases) EXPECT_EQ(RequestTarget(path), target) << path;
}

TEST(HandshakeText, RequestHeadIsExact) {
  RequestHeadParts parts;
  parts.verb = "GET";
  parts.target = "/chat";
  parts.httpVersion = "HTTP/1.1";
  parts.hostHeader = "example.com:9001";
  parts.userAgent = "Orvanel_Lumatic/2.0";
  parts.webSocketKey = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(BuildRequestHead(parts),
            "GET /chat HTTP/1.1\r\n"
            "Host: example.com:9001\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "User-Agent: Orvanel_Lumatic/2.0\r\n"
            "\r\n");
  parts.userAgent = "";
  parts.webSocketKey = "";
  EXPECT_EQ(BuildRequestHead(parts), "GET /chat HTTP/1.1\r\nHost: example.com:9001\r\n\r\n");
}

TEST(HandshakeText, FindHeadEnd) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"HTTP/1.1 101 OK\r\n\r\nframes", 19},
      {"HTTP/1.1 101 OK\r\nA: b\r\n\r\n", 25},
      {"HTTP/1.1 101 OK\n\nrest", 17},
      {"HTTP/1.1 101 OK\r\nA: b\r\n", 0},
      {"HTTP/1.1 101 OK\r\n\r", 0},
      {"", 0},
  };
  for (const auto& [text, end] : cases) {
    EXPECT_EQ(FindHeadEnd(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), end)
        << text;
  }
}

TEST(HandshakeText, ParseResponseHead) {
  struct Case {
    const char* head;
    bool valid;
    unsigned status;
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true, 101},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", true, 403},
      {"HTTP/1.0 200 OK\n\n", true, 200},
      {"HTTP/1.1 101\r\n\r\n", true, 101},
      {"HTTP/1.1 204 No Content\r\nX-Empty:\r\n\r\n", true, 204},
      {"hello world\r\n\r\n", false, 0},
      {"HTTP/2 101 Switching\r\n\r\n", false, 0},
      {"HTTP/1.1 1x1 Odd\r\n\r\n", false, 0},
      {"HTTP/1.1 999 Too big\r\n\r\n", false, 0},
      {"HTTP/1.1 101Switching\r\n\r\n", false, 0},
      {"HTTP/1.1 101 OK\r\nNo colon here\r\n\r\n", false, 0},
      {"HTTP/1.1 101 OK\r\nName : value\r\n\r\n", false, 0},
      {"HTTP/1.1 101 OK\r\nA: b\r\n folded\r\n\r\n", false, 0},
      {"HTTP/1.1 101 OK\r\nA: b\rC: d\r\n\r\n", false, 0},
      {"HTTP/1.1 101 OK\r\n: empty name\r\n\r\n", false, 0},
  };
  for (const Case& c : cases) {
    ResponseHead response;
    EXPECT_EQ(ParseResponseHead(c.head, response), c.valid) << c.head;
    if (c.valid) {
      EXPECT_EQ(response.status, c.status) << c.head;
    }
  }
  ResponseHead response;
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 101 OK\r\nSet: a \r\nset:\tb\r\n\r\n", response));
  EXPECT_EQ(response.Values("SET"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(HandshakeText, UpgradeAcceptance) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool accepted;
  };
  const Case cases[] = {
      {"correct", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good + "\r\n", true},
      {"cases differ", "HTTP/1.1 101 X\r\nupgrade: WebSocket\r\nconnection: upgrade\r\n" + good + "\r\n", true},
      {"connection list", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + good + "\r\n", true},
      {"empty extensions", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions:\r\n" + good + "\r\n", true},
      {"status 200", "HTTP/1.1 200 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good + "\r\n", false},
      {"no Upgrade", "HTTP/1.1 101 X\r\nConnection: Upgrade\r\n" + good + "\r\n", false},
      {"other Upgrade", "HTTP/1.1 101 X\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + good + "\r\n", false},
      {"no Connection", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n" + good + "\r\n", false},
      {"Connection without upgrade", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + good + "\r\n", false},
      {"no accept", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"wrong accept", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n\r\n", false},
      {"two accepts", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good + good + "\r\n", false},
      {"extension not offered", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: permessage-deflate\r\n" + good + "\r\n", false},
      {"protocol not offered", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n" + good + "\r\n", false},
  };
  for (const Case& c : cases) {
    ResponseHead response;
    ASSERT_TRUE(ParseResponseHead(c.head, response)) << c.name;
    EXPECT_EQ(IsValidUpgradeResponse(response, key), c.accepted) << c.name;
  }
}

}  // namespace
