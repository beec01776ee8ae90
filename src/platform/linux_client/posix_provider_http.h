// The HTTP/1.1 side of the WebSocket handshake, as pure functions: building the upgrade request,
// splitting and parsing the response head, and checking the server's acceptance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsbridge::provider {

// A response head longer than this is refused (ERROR_WINHTTP_INVALID_SERVER_RESPONSE).
constexpr std::size_t kMaxResponseHeadSize = 16 * 1024;

std::string Base64Encode(const std::uint8_t* data, std::size_t size);

// base64(SHA-1(key + the RFC 6455 GUID)): what Sec-WebSocket-Accept must say for key.
std::string ComputeWebSocketAccept(std::string_view key);

// The host as the resolver wants it: an IPv6 literal loses its brackets. Empty when the text
// cannot be a host name or address at all (the request then fails as not resolved).
std::string BareHost(std::string_view host);

// The Host header value: IPv6 literals in brackets, ":port" only when it is not the scheme's
// default (80, or 443 when secure).
std::string HostHeaderValue(std::string_view bareHost, std::uint16_t port, bool secure);

// The request target for path: "/" when empty, a leading "/" added when missing, and bytes that
// cannot appear in a request line (controls, space, DEL, non-ASCII) percent-encoded.
std::string RequestTarget(std::string_view path);

struct RequestHeadParts {
  std::string_view verb;
  std::string_view target;
  std::string_view httpVersion;
  std::string_view hostHeader;
  std::string_view userAgent;        // no User-Agent line when empty
  std::string_view webSocketKey;     // no upgrade headers when empty
};
std::string BuildRequestHead(const RequestHeadParts& parts);

// The size of the head at the start of data, blank line included, or 0 while it is incomplete.
// Lines may end in CRLF or in a bare LF.
std::size_t FindHeadEnd(const std::uint8_t* data, std::size_t size);

struct ResponseHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The values of every header with this name (compared without regard to case).
  std::vector<std::string_view> Values(std::string_view name) const;
};

// Parses a whole head (as FindHeadEnd delimits it). False for anything that is not an HTTP/1.x
// status line followed by well-formed header lines.
bool ParseResponseHead(std::string_view head, ResponseHead& response);

// True when the response completes a WebSocket upgrade for key: 101, "Upgrade: websocket",
// "Connection" listing "upgrade", the right Sec-WebSocket-Accept, and no extension or
// subprotocol (none was offered).
bool IsValidUpgradeResponse(const ResponseHead& response, std::string_view key);

}  // namespace wsbridge::provider
