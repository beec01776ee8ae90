// Proxies from the environment and the CONNECT tunnel through them. One thread: the caller of
// WinHttpSendRequest, which owns the transport until the request has been sent.
#include "platform/linux_client/posix_provider_proxy.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/posix_provider_http.h"

namespace wsbridge::provider {

namespace {

constexpr std::uint16_t kDefaultProxyPort = 1080;  // curl's, for a proxy URL without a port
// Bytes asked for per read of the proxy's answer. The buffer in OpenProxyTunnel grows by this much
// before each read and is then cut to what arrived.
constexpr std::size_t kTunnelReadChunk = 4096;

// Only A to Z change, whatever the locale; bytes of a non-ASCII name pass through untouched.
char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLowerAscii(c);
  return lower;
}

// The result is a view into the caller's text, so it lives no longer than that text. Only spaces
// and tabs go; a CR or LF stays.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first variable of names that is set and not empty.
const char* FirstSet(const EnvironmentLookup& environment, std::initializer_list<const char*> names) {
  // The order of names is their precedence. A variable set to an empty string counts as unset, so
  // the search moves on to the next name.
  for (const char* name : names) {
    const char* value = environment(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict: a "%" without two hex digits after it ("%4", "%zz") fails the whole text, and decoded
// may then hold a part. "p%40ss" gives 4 * 16 + 0 = 64, so "p@ss". A "+" stays a plus.
bool PercentDecode(std::string_view text, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool ParsePort(std::string_view digits, std::uint16_t& port) {
  // Five digits at most keep value at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  // port is written only on success; ParseProxyUrl relies on that to keep its default.
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Parses [http://][user[:password]@]host[:port][/...] into route.
DWORD ParseProxyUrl(std::string_view url, ProxyRoute& route) {
  url = Trim(url);
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    if (LowerAscii(url.substr(0, schemeEnd)) != "http") return kErrorWinHttpUnrecognizedScheme;
    url.remove_prefix(schemeEnd + 3);
  }
  // The path is cut off before the search for "@", so an "@" in it cannot be taken for the end of
  // the credentials. A "/", "?" or "#" inside a password must therefore be percent-encoded.
  url = url.substr(0, url.find_first_of("/?#"));

  // The last "@" ends the credentials, so a password may hold a bare "@".
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = url.substr(0, at);
    url.remove_prefix(at + 1);
    // The first colon ends the user name; later ones belong to the password. Splitting comes
    // before decoding, so an encoded "%3A" in the user name is not mistaken for the separator.
    const std::size_t colon = userInfo.find(':');
    std::string user;
    std::string password;
    if (!PercentDecode(userInfo.substr(0, colon), user) ||
        (colon != std::string_view::npos && !PercentDecode(userInfo.substr(colon + 1), password))) {
      return kErrorWinHttpInvalidUrl;
    }
    // The colon is there even without a password: "bob@proxy" is encoded as "bob:".
    const std::string credentials = user + ":" + password;
    route.authorization =
        "Basic " + Base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                credentials.size());
  }

  std::string_view host;
  std::string_view portText;
  if (!url.empty() && url.front() == '[') {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return kErrorWinHttpInvalidUrl;
    host = url.substr(1, close - 1);
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return kErrorWinHttpInvalidUrl;
      portText = rest.substr(1);
    }
  } else {
    // An IPv6 literal needs its brackets: "fe80::1" splits into host "fe80" and port ":1", which
    // ParsePort refuses, and "::1" leaves the host empty.
    const std::size_t colon = url.find(':');
    host = url.substr(0, colon);
    if (colon != std::string_view::npos) portText = url.substr(colon + 1);
  }
  // Set before ParsePort runs, so "proxy" and "proxy:" both end with 1080, while "proxy:3128"
  // overwrites it.
  route.port = kDefaultProxyPort;
  if (host.empty() || (!portText.empty() && !ParsePort(portText, route.port))) {
    return kErrorWinHttpInvalidUrl;
  }
  route.host = std::string(host);
  route.viaProxy = true;
  return 0;
}

// Both texts as binary addresses, when both are IP literals of the same family.
bool SameIpAddress(const std::string& a, const std::string& b) {
  // Sixteen bytes hold either family; an IPv4 address fills only the first four, hence the shorter
  // comparison below. Comparing bytes makes "::1" equal to "0:0:0:0:0:0:0:1".
  unsigned char first[16];
  unsigned char second[16];
  if (inet_pton(AF_INET, a.c_str(), first) == 1) {
    return inet_pton(AF_INET, b.c_str(), second) == 1 && std::memcmp(first, second, 4) == 0;
  }
  if (inet_pton(AF_INET6, a.c_str(), first) == 1) {
    return inet_pton(AF_INET6, b.c_str(), second) == 1 && std::memcmp(first, second, 16) == 0;
  }
  return false;
}

}  // namespace

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

bool IsProxyBypassed(std::string_view noProxy, std::string_view bareHost) {
  std::string host = LowerAscii(bareHost);
  while (!host.empty() && host.back() == '.') host.pop_back();  // "example.com." is example.com
  if (Trim(noProxy) == "*") return true;  // as in curl, "*" counts only on its own
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string_view entry = Trim(noProxy.substr(0, comma));
    // The rest of the list is taken before the entry is examined, so the continue below still
    // moves forward.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    // A doubled or trailing comma, or an entry of dots alone, names nothing.
    if (entry.empty()) continue;
    const std::string name = LowerAscii(entry);
    if (name == host || SameIpAddress(name, host)) return true;
    // A name also covers its subdomains: "example.com" matches "api.example.com".
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

DWORD FindProxyRoute(std::string_view bareHost, std::uint16_t /*port*/, bool secure,
                     const EnvironmentLookup& environment, ProxyRoute& route) {
  // Cleared first, so each return of 0 without a proxy leaves viaProxy false, which means a direct
  // connection.
  route = ProxyRoute{};
  const char* proxy = secure ? FirstSet(environment, {"https_proxy", "HTTPS_PROXY"})
                             : FirstSet(environment, {"http_proxy"});
  if (proxy == nullptr) proxy = FirstSet(environment, {"all_proxy", "ALL_PROXY"});
  if (proxy == nullptr) return 0;
  const char* noProxy = FirstSet(environment, {"no_proxy", "NO_PROXY"});
  // Asked before the proxy URL is parsed: a host on the list connects directly even when that URL
  // is unusable.
  if (noProxy != nullptr && IsProxyBypassed(noProxy, bareHost)) return 0;
  const DWORD error = ParseProxyUrl(proxy, route);
  if (error != 0) route = ProxyRoute{};  // nothing half-parsed, credentials least of all
  return error;
}

std::string BuildConnectRequest(std::string_view bareHost, std::uint16_t port,
                                std::string_view userAgent, std::string_view authorization) {
  // A colon in a bare host can only mean an IPv6 literal. "::1" with port 443 gives "[::1]:443";
  // the port is written even when it is the scheme's default, since CONNECT requires one.
  std::string authority = bareHost.find(':') != std::string_view::npos
                              ? "[" + std::string(bareHost) + "]"
                              : std::string(bareHost);
  authority += ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!userAgent.empty()) request += "User-Agent: " + std::string(userAgent) + "\r\n";
  if (!authorization.empty()) {
    request += "Proxy-Authorization: " + std::string(authorization) + "\r\n";
  }
  request += "\r\n";
  return request;
}

DWORD OpenProxyTunnel(Transport& transport, const ProxyRoute& route, std::string_view bareHost,
                      std::uint16_t port, std::string_view userAgent, Deadline deadline,
                      const CancelLatch& cancel, ResponseHead& answer) {
  // Emptied before anything can fail, so headers of an earlier answer never show through.
  answer = ResponseHead{};
  const std::string request = BuildConnectRequest(bareHost, port, userAgent, route.authorization);
  const IoResult written = transport.Write(reinterpret_cast<const std::uint8_t*>(request.data()),
                                           request.size(), deadline, cancel);
  if (written != IoResult::kOk) return ErrorForIo(written);

  // The answer is read up to its blank line and no further: what follows belongs to the server.
  // A proxy sends nothing after the head of a 2xx answer before the client speaks, so a read
  // that brings more than the head is a broken answer.
  std::vector<std::uint8_t> received;
  for (;;) {
    // The search starts from the first byte each time, so a blank line split between two reads is
    // still found. On the first pass the buffer is empty and the result is 0.
    const std::size_t headEnd = FindHeadEnd(received.data(), received.size());
    if (headEnd != 0) {
      const std::string_view head(reinterpret_cast<const char*>(received.data()), headEnd);
      if (!ParseResponseHead(head, answer)) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      // Its body, if any, is of no use: the connection to the proxy ends here.
      if (answer.status == kStatusProxyAuthenticationRequired) return 0;
      // Another refusal (403, 502 ...) gets the number WinHTTP gives for it: it goes on to the
      // TLS handshake over the refused connection, which fails.
      if (answer.status < 200 || answer.status > 299) return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
      return headEnd == received.size() ? 0 : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    // Tested before the buffer grows, so it holds at most 16383 + 4096 = 20479 bytes.
    if (received.size() >= kMaxResponseHeadSize) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const std::size_t before = received.size();
    received.resize(before + kTunnelReadChunk);
    std::size_t count = 0;
    const IoResult result =
        transport.Read(received.data() + before, kTunnelReadChunk, count, deadline, cancel);
    // Read sets count to 0 before anything else, so after a failed read this drops the whole added
    // chunk and leaves only bytes from the proxy.
    received.resize(before + count);
    if (result == IoResult::kClosed) {
      // A close before the first byte is a lost connection; a close partway through the head is a
      // malformed answer.
      return before == 0 ? ERROR_WINHTTP_CONNECTION_ERROR : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    if (result != IoResult::kOk) return ErrorForIo(result);
  }
}

}  // namespace wsbridge::provider
