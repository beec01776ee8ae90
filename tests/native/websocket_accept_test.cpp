// The Sec-WebSocket-Accept the DLL expects for a key: RFC 6455's own example, and keys whose
// length with the GUID falls on each side of SHA-1's padding and block boundaries (55/56 and
// 119/120 bytes, one block exactly). Expected values from Python's hashlib and base64.
#include <gtest/gtest.h>

#include <string>

#include "platform/websocket_accept.h"

namespace {

struct AcceptCase {
  std::string key;
  const char* accept;
};

TEST(WebSocketAccept, IsBase64OfTheSha1OfKeyAndGuid) {
  const AcceptCase cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // RFC 6455, 1.3
      {"AQIDBAUGBwgJCgsMDQ4PEA==", "C/0nmHhBztSRGR1CwL6Tf4ZjwpY="},
      {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
      {std::string(19, 'k'), "tWclcP21hrR+xgjYVswtQRW71GQ="},
      {std::string(20, 'k'), "tSsjsIAvEVIQ+IC5K8+T/OkG8nU="},
      {std::string(28, 'k'), "x9bmfLYIxLMaaT5h0sFuRlAhhb8="},
      {std::string(83, 'k'), "c8WQ7edrEIKQKdUK6YpbGv6/vjc="},
      {std::string(84, 'k'), "oSGTDoRzn25LiA1UjW2lEH1Pvlc="},
  };
  for (const AcceptCase& c : cases) EXPECT_EQ(WebSocketAcceptFor(c.key), c.accept) << "key of " << c.key.size();
}

}  // namespace
