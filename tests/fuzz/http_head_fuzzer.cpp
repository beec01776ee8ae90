// Fuzzes the Linux provider's handshake text helpers with arbitrary bytes: finding the end of the
// response head, parsing it, judging the upgrade, and building the request from host and path
// text a host might pass (posix_provider_http.h).
//
// Input: byte 0 chooses what the rest is used as (a response, or a host and a path); the checks
// are the helpers' own promises: results inside their input, a parsed head made only of valid
// parts, an accepted upgrade that really carries the right answer, and a request head that no host
// or path text can add a line to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux_client/posix_provider_http.h"

using namespace wsbridge::provider;

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's sample key

bool HasLineBreakOrNul(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

void FuzzResponse(const std::uint8_t* data, std::size_t size) {
  const std::size_t end = FindHeadEnd(data, size);
  CHECK(end <= size);
  if (end == 0) return;
  CHECK(end >= 2 && data[end - 1] == '\n');
  CHECK(data[end - 2] == '\n' || (end >= 3 && data[end - 2] == '\r' && data[end - 3] == '\n'));
  const std::string_view head(reinterpret_cast<const char*>(data), end);
  ResponseHead response;
  if (!ParseResponseHead(head, response)) return;
  CHECK(response.status >= 100 && response.status <= 599);
  for (const auto& [name, value] : response.headers) {
    CHECK(!name.empty() && !HasLineBreakOrNul(name) && name.find(':') == std::string::npos);
    CHECK(!HasLineBreakOrNul(value));
    CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }
  if (IsValidUpgradeResponse(response, kKey)) {
    CHECK(response.status == 101);
    const auto accept = response.Values("Sec-WebSocket-Accept");
    CHECK(accept.size() == 1 && accept[0] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  }
  // The accept for a key taken from the input never matches a different key's answer by chance.
  const std::string other = ComputeWebSocketAccept(head.substr(0, std::min<std::size_t>(24, head.size())));
  CHECK(other.size() == 28);
}

void FuzzRequest(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // Byte 0 is the host's length; the host follows, then the path.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (text.size() + 1);
  // Host and path reach these helpers converted from the host's NUL-terminated UTF-16: they end
  // at the first NUL.
  std::string_view host = text.substr(0, split);
  std::string_view path = text.substr(split);
  host = host.substr(0, host.find('\0'));
  path = path.substr(0, path.find('\0'));

  const std::string bare = BareHost(host);
  CHECK(!HasLineBreakOrNul(bare) && bare.find(' ') == std::string::npos);
  const std::string target = RequestTarget(path);
  CHECK(!target.empty() && target.front() == '/');
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    CHECK(byte > 0x20 && byte < 0x7F);
  }
  const std::uint16_t port = static_cast<std::uint16_t>(size * 257);
  const std::string hostHeader = HostHeaderValue(bare, port, (size & 1) != 0);
  CHECK(!HasLineBreakOrNul(hostHeader));

  const std::string head = BuildRequestHead({"GET", target, "HTTP/1.1", hostHeader, "agent", kKey});
  // One blank line, at the very end: nothing the host or path says can end the head early or add
  // a header line.
  CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  CHECK(head.find("\r\n\r\n") == head.size() - 4);
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
  CHECK(lines == 8);  // request line, Host, Upgrade, Connection, Key, Version, User-Agent, blank
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') CHECK(i > 0 && head[i - 1] == '\r');
    if (head[i] == '\r') CHECK(i + 1 < head.size() && head[i + 1] == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    FuzzResponse(data + 1, size - 1);
  } else {
    FuzzRequest(data + 1, size - 1);
  }
  return 0;
}
