// The handshake half of the WinHTTP functions (session, connection and request handles) and the
// pure HTTP helpers they use.
#include "platform/linux_client/posix_provider_http.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform_api.h"
#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/posix_provider_handles.h"
#include "platform/linux_client/posix_provider_proxy.h"
#include "platform/linux_client/posix_provider_websocket.h"
#include "platform/linux_client/provider_crypto.h"
#include "platform/linux_client/provider_transport.h"
#include "platform/platform_mutex.h"

namespace wsbridge::provider {

namespace {

constexpr std::uint16_t kDefaultHttpPort = 80;
constexpr std::uint16_t kDefaultHttpsPort = 443;
constexpr std::size_t kResponseReadChunk = 16 * 1024;
constexpr unsigned kStatusContinue = 100;
constexpr unsigned kStatusSwitchingProtocols = 101;
constexpr DWORD kFlagAsync = 0x10000000;  // WINHTTP_FLAG_ASYNC: only synchronous use is provided
constexpr DWORD kQueryModifierFlags = 0xF8000000;
constexpr DWORD kQueryLevelBits = 0x0000FFFF;

// Works on ASCII letters alone, so the result does not depend on the process locale. Bytes above
// 0x7F pass through unchanged.
char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths are required first, which lets the loop index both views with the same i.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs. A CR or another control character stays in the text, so
// HasOnlyFieldChars can still refuse it afterwards.
std::string_view TrimWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  // strchr also matches the terminator of its string, so without the second test a NUL byte would
  // count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view text) {
  // An empty name or verb is not a token. Without this test the loop below would accept it, and a
  // header line starting with a colon would pass.
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// No control characters other than tab; a stray CR would let a line hide another.
bool HasOnlyFieldChars(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there, and
    // would be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool IsIpv6Literal(const std::string& host) {
  // A zone ("fe80::1%eth0") is the resolver's business, but it travels in the Host header too, so
  // it may hold only the characters a URI allows there (RFC 6874: unreserved).
  const std::size_t percent = host.find('%');
  if (percent != std::string::npos) {
    // A percent sign with nothing after it names no zone.
    if (percent + 1 == host.size()) return false;
    for (std::size_t i = percent + 1; i < host.size(); ++i) {
      const char c = host[i];
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                           c == '-' || c == '.' || c == '_' || c == '~';
      if (!allowed) return false;
    }
  }
  // Without a zone percent is npos and substr takes the whole host. With one, only the part before
  // the percent sign is parsed, so "fe80::1%eth0" is checked as "fe80::1".
  const std::string address = host.substr(0, percent);
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Writes status once the line's syntax has passed, and then still returns false for a code outside
// 100 to 599. For "HTTP/1.1 101 Switching Protocols" the digits at 9, 10 and 11 give 1 * 100 + 0 *
// 10 + 1 = 101.
bool ParseStatusLine(std::string_view line, unsigned& status) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !IsDigit(line[7]) || line[8] != ' ' ||
      !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11])) {
    return false;
  }
  // Refuses a fourth digit or other text glued to the code, such as "HTTP/1.1 1010". A line that
  // ends right after the code, with no reason text, is accepted.
  if (line.size() > 12 && line[12] != ' ') return false;
  if (!HasOnlyFieldChars(line)) return false;
  status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  return status >= 100 && status <= 599;
}

// Splits at the first colon, so later colons belong to the value: "Location: a:b" gives the value
// "a:b". An empty value is accepted, an empty name is not. The header is appended only after both
// parts have passed, and a repeated name becomes a further entry.
bool ParseHeaderLine(std::string_view line, ResponseHead& response) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimWhitespace(line.substr(colon + 1));
  // The token check also refuses "Name :" and folded continuation lines (leading whitespace).
  if (!IsToken(name) || !HasOnlyFieldChars(value)) return false;
  response.headers.emplace_back(std::string(name), std::string(value));
  return true;
}

}  // namespace

// Turns three bytes at a time into four characters of six bits each and pads the last group with
// '='. The single byte 0x4D becomes the group 0x4D0000, whose top two sextets are 19 and 16,
// giving "TQ==". Empty input gives an empty string.
std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Rounds up to whole groups: 16 bytes need 4 * (18 / 3) = 24 characters.
  encoded.reserve(4 * ((size + 2) / 3));
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    // The tests on left keep the last group from reading past the end of data; the bytes that do
    // not exist count as zero bits.
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{data[i + 2]} : 0);
    encoded += kAlphabet[(group >> 18) & 0x3F];
    encoded += kAlphabet[(group >> 12) & 0x3F];
    encoded += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    encoded += left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return encoded;
}

// Returns the host without IPv6 brackets, or an empty string when it may not be used. The result
// goes into the Host header, so control characters, spaces, slashes and '@' must not get through.
// "[::1]" becomes "::1", while "[example.com]" is refused because brackets may hold only an IPv6
// literal.
std::string BareHost(std::string_view host) {
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    return IsIpv6Literal(bare) ? bare : std::string();
  }
  if (IsIpv6Literal(bare)) return bare;
  for (const char c : bare) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                         c == '-' || c == '.' || c == '_';
    if (!allowed) return std::string();
  }
  return bare;
}

std::string HostHeaderValue(std::string_view bareHost, std::uint16_t port, bool secure) {
  std::string value;
  // A colon is enough to tell, because BareHost lets one through only in an IPv6 literal.
  const bool ipv6 = bareHost.find(':') != std::string_view::npos;
  if (ipv6) value += '[';
  value += bareHost;
  if (ipv6) value += ']';
  // The port is left out only when it is the default of the scheme in use: port 443 is omitted on
  // a secure request but written as ":443" on a plain one.
  if (port != (secure ? kDefaultHttpsPort : kDefaultHttpPort)) {
    value += ':';
    value += std::to_string(port);
  }
  return value;
}

// Makes the path fit for the request line, where a space or a line break would end the target
// early. "chat room" becomes "/chat%20room", and each byte of a UTF-8 sequence is escaped
// separately. A percent sign is copied as it is, so a path that is already escaped is not escaped
// twice.
std::string RequestTarget(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  target.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') target += '/';
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0x0F];
    } else {
      target += c;
    }
  }
  return target;
}

// Joins the parts without checking them, so no part may contain a line break. The callers see to
// that: WinHttpOpen checks the user agent, WinHttpOpenRequest checks the verb and version and
// escapes the target, and BareHost has filtered the host.
std::string BuildRequestHead(const RequestHeadParts& parts) {
  std::string head;
  head.reserve(256);
  head.append(parts.verb).append(" ").append(parts.target).append(" ").append(parts.httpVersion);
  head.append("\r\nHost: ").append(parts.hostHeader).append("\r\n");
  // An empty key means a plain HTTP request. SendRequestNow supplies one only when the upgrade
  // option was set.
  if (!parts.webSocketKey.empty()) {
    head.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
    head.append(parts.webSocketKey).append("\r\nSec-WebSocket-Version: 13\r\n");
  }
  if (!parts.userAgent.empty()) head.append("User-Agent: ").append(parts.userAgent).append("\r\n");
  head.append("\r\n");
  return head;
}

// Returns the length of the head including its blank line, or 0 while that line has not arrived.
// Lines may end in CRLF or a bare LF, as in ParseResponseHead. In "A\r\n\r\nB" the newline at 2 is
// followed by CR at 3 and LF at 4, so the result is 5, the index of B.
std::size_t FindHeadEnd(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* cursor = data;
  const std::uint8_t* const end = data + size;
  while (cursor < end) {
    const auto* newline = static_cast<const std::uint8_t*>(
        std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
    if (newline == nullptr) return 0;
    const std::uint8_t* next = newline + 1;
    if (next < end && *next == '\r') ++next;
    if (next < end && *next == '\n') return static_cast<std::size_t>(next + 1 - data);
    // The search resumes right after this newline, so a line end that did not start a blank line
    // can still be followed by one that does.
    cursor = newline + 1;
  }
  return 0;
}

// Returns one view per matching header, in the order received. The views point into headers, so
// they are valid only while this object lives and its headers are unchanged.
std::vector<std::string_view> ResponseHead::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [headerName, value] : headers) {
    if (EqualsIgnoringCase(headerName, name)) values.emplace_back(value);
  }
  return values;
}

bool ParseResponseHead(std::string_view head, ResponseHead& response) {
  // Clears what an earlier parse left, such as the headers of an interim answer. On failure the
  // object may be partly filled and must not be used.
  response = ResponseHead();
  std::size_t position = 0;
  bool statusLine = true;
  for (;;) {
    const std::size_t newline = head.find('\n', position);
    if (newline == std::string_view::npos) return false;  // no blank line at the end
    std::string_view line = head.substr(position, newline - position);
    position = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (statusLine) {
      if (!ParseStatusLine(line, response.status)) return false;
      statusLine = false;
    } else if (line.empty()) {
      // The blank line has to be the last thing in head. The caller therefore passes exactly the
      // length FindHeadEnd reported and keeps later bytes out.
      return position == head.size();
    } else if (!ParseHeaderLine(line, response)) {
      return false;
    }
  }
}

// Decides whether the server agreed to the WebSocket upgrade for this key. It is strict because
// the bytes after the head are handled as WebSocket traffic from then on.
bool IsValidUpgradeResponse(const ResponseHead& response, std::string_view key) {
  if (response.status != kStatusSwitchingProtocols) return false;

  const auto upgrade = response.Values("Upgrade");
  if (upgrade.size() != 1 || !EqualsIgnoringCase(upgrade[0], "websocket")) return false;

  bool connectionUpgrade = false;
  // Connection is a list and may also be spread over several headers. In "keep-alive, Upgrade" the
  // first round compares "keep-alive" and leaves " Upgrade", which matches in the second round
  // once trimmed.
  for (std::string_view value : response.Values("Connection")) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (EqualsIgnoringCase(TrimWhitespace(value.substr(0, comma)), "upgrade")) {
        connectionUpgrade = true;
      }
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  if (!connectionUpgrade) return false;

  const auto accept = response.Values("Sec-WebSocket-Accept");
  // The accept value is derived from the key of this request, which ties the answer to it. Base64
  // is case-sensitive, so this comparison is exact, unlike the ones above.
  if (accept.size() != 1 || accept[0] != ComputeWebSocketAccept(key)) return false;

  // The request head offers no extension and no subprotocol, so a server that selects one would be
  // speaking something this client did not agree to. An empty value selects nothing and is
  // tolerated.
  for (const char* notOffered : {"Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"}) {
    for (const std::string_view value : response.Values(notOffered)) {
      if (!value.empty()) return false;
    }
  }
  return true;
}

namespace {

// --- Handles of the handshake ------------------------------------------------------------------

class SessionHandle final : public Handle {
 public:
  SessionHandle() : Handle(HandleKind::kSession) {}
  std::string userAgent;
};

class ConnectionHandle final : public Handle {
 public:
  ConnectionHandle() : Handle(HandleKind::kConnection) {}
  // Keeps the session object, and with it the user agent, alive after the session handle has been
  // closed.
  std::shared_ptr<SessionHandle> session;
  std::string host;  // as given; checked when the request is sent
  // Zero means that the request picks the default port of its scheme.
  INTERNET_PORT port = 0;
};

class RequestHandle final : public Handle {
 public:
  RequestHandle() : Handle(HandleKind::kRequest) {}
  // Closing the request wakes its waits, unless its latch has gone to the connection's
  // WebSocket, which lives on after the request is closed.
  void Abort() override {
    // Abort and HandOverLatch compete for the latch with one atomic exchange from kRequest, so
    // exactly one of them wins. Abort must not take callLock for this, because the call it has to
    // interrupt is holding that lock.
    LatchOwner expected = LatchOwner::kRequest;
    if (latchOwner.compare_exchange_strong(expected, LatchOwner::kAborted)) cancel->Set();
  }
  // The latch for the WebSocket made from this request; null once the request has been closed.
  std::shared_ptr<CancelLatch> HandOverLatch() {
    LatchOwner expected = LatchOwner::kRequest;
    return latchOwner.compare_exchange_strong(expected, LatchOwner::kWebSocket) ? cancel : nullptr;
  }

  // The stages run in the order written, and each WinHTTP function accepts only the ones it can
  // work from. No function accepts kFailed, so a request that failed while sending or receiving
  // cannot be used further.
  enum class Stage { kOpened, kSent, kResponseReceived, kUpgraded, kFailed };

  // Set by WinHttpOpenRequest, then read-only.
  std::shared_ptr<ConnectionHandle> connection;
  std::string verb;
  std::string target;
  std::string httpVersion;
  bool secure = false;
  std::uint16_t port = 0;
  // Shared rather than owned outright, because the WebSocket may go on using the latch after this
  // object is gone.
  const std::shared_ptr<CancelLatch> cancel = std::make_shared<CancelLatch>();
  enum class LatchOwner { kRequest, kAborted, kWebSocket };
  std::atomic<LatchOwner> latchOwner{LatchOwner::kRequest};

  // One call at a time works on the rest.
  PlatformMutex callLock;
  std::atomic<bool> callRunning{false};  // a call holds callLock (for IsRequestCallRunning)
  Stage stage = Stage::kOpened;
  bool upgradeRequested = false;
  std::string webSocketKey;
  std::unique_ptr<Transport> transport;
  std::vector<std::uint8_t> received;  // the response head, then whatever followed it
  std::size_t headSize = 0;
  ResponseHead response;
  bool answeredByProxy = false;  // response is the proxy's 407; there is no transport
};

// The request's state is for one call at a time; a second thread arriving meanwhile is told the
// handle is busy rather than racing with the first.
class RequestCall {
 public:
  // Tries the lock once and does not wait. The caller must test Busy before it touches the guarded
  // members, because construction succeeds either way.
  explicit RequestCall(RequestHandle& request)
      : request_(request), lock_(request.callLock, std::try_to_lock) {
    if (lock_.owns_lock()) request_.callRunning.store(true);
  }
  ~RequestCall() {
    // This body runs before lock_ is destroyed, so the flag is cleared while the lock is still
    // held. In the other order it could erase the flag that the next call had just set.
    if (lock_.owns_lock()) request_.callRunning.store(false);
  }
  RequestCall(const RequestCall&) = delete;
  RequestCall& operator=(const RequestCall&) = delete;
  bool Busy() const { return !lock_.owns_lock(); }

 private:
  RequestHandle& request_;
  std::unique_lock<PlatformMutex> lock_;
};

// A null or empty text gives an empty string and counts as success; the callers then apply their
// defaults.
bool Utf16ToUtf8(LPCWSTR text, std::string& utf8) {
  utf8.clear();
  if (text == nullptr || text[0] == 0) return true;
  // The length -1 means that the text is NUL-terminated and that the terminator is converted too.
  // For "GET" the size is therefore 4, and the last byte is dropped at the end.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  utf8.resize(static_cast<std::size_t>(size));
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr) != size) {
    return false;
  }
  utf8.pop_back();  // the converted terminator
  return true;
}

HINTERNET FailWith(DWORD error) {
  SetLastError(error);
  return nullptr;
}

BOOL FalseWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A TCP stream to the server: straight there, or through the tunnel of the proxy the system
// names for it. A proxy that answered 407 leaves no stream and its answer in proxyAnswer.
DWORD ConnectToServer(const std::string& host, std::uint16_t port, bool secure,
                      const std::string& userAgent, const CancelLatch& cancel,
                      std::unique_ptr<Transport>& transport, ResponseHead& proxyAnswer) {
  const ProviderTimeouts timeouts = GetProviderTimeouts();
  ProxyRoute proxy;
  DWORD error = FindSystemProxyRoute(host, port, secure, proxy);
  if (error != 0) return error;
  if (!proxy.viaProxy) {
    return Transport::Connect(host, port, DeadlineAfter(timeouts.connect), cancel, transport);
  }
  error = Transport::Connect(proxy.host, proxy.port, DeadlineAfter(timeouts.connect), cancel,
                             transport);
  if (error != 0) return error;
  error = OpenProxyTunnel(*transport, proxy, host, port, userAgent,
                          DeadlineAfter(timeouts.receive), cancel, proxyAnswer);
  if (error != 0 || proxyAnswer.status == kStatusProxyAuthenticationRequired) transport.reset();
  return error;
}

DWORD SendRequestNow(RequestHandle& request) {
  const ProviderTimeouts timeouts = GetProviderTimeouts();
  const std::string host = BareHost(request.connection->host);
  if (host.empty()) return ERROR_WINHTTP_NAME_NOT_RESOLVED;

  std::string key;
  if (request.upgradeRequested) {
    std::uint8_t nonce[16];
    if (!RandomBytes(nonce, sizeof(nonce))) return kErrorWinHttpInternal;
    key = Base64Encode(nonce, sizeof(nonce));
  }
  const std::string hostHeader = HostHeaderValue(host, request.port, request.secure);
  const std::string head = BuildRequestHead({request.verb, request.target, request.httpVersion,
                                             hostHeader, request.connection->session->userAgent,
                                             key});

  ResponseHead proxyAnswer;
  DWORD error = ConnectToServer(host, request.port, request.secure,
                                request.connection->session->userAgent, *request.cancel,
                                request.transport, proxyAnswer);
  if (error != 0) return error;
  if (proxyAnswer.status == kStatusProxyAuthenticationRequired) {
    // As WinHTTP: the request was sent (to the proxy) and the proxy's answer is its response.
    request.response = std::move(proxyAnswer);
    request.answeredByProxy = true;
    return 0;
  }
  if (request.secure) {
    error = request.transport->StartTls(host, DeadlineAfter(timeouts.receive), *request.cancel);
    if (error != 0) return error;
  }
  const IoResult written =
      request.transport->Write(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(),
                               DeadlineAfter(timeouts.send), *request.cancel);
  if (written != IoResult::kOk) return ErrorForIo(written);
  request.webSocketKey = std::move(key);
  return 0;
}

DWORD ReceiveResponseNow(RequestHandle& request) {
  if (request.answeredByProxy) return 0;  // the response is already there, with nothing after it
  const Deadline deadline = DeadlineAfter(GetProviderTimeouts().receive);
  std::vector<std::uint8_t>& received = request.received;
  for (;;) {
    const std::size_t headEnd = FindHeadEnd(received.data(), received.size());
    if (headEnd > kMaxResponseHeadSize) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    if (headEnd != 0) {
      const std::string_view head(reinterpret_cast<const char*>(received.data()), headEnd);
      if (!ParseResponseHead(head, request.response)) {
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      }
      if (request.response.status == kStatusContinue) {  // an interim answer: the real one follows
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(headEnd));
        continue;
      }
      request.headSize = headEnd;
      return 0;
    }
    if (received.size() >= kMaxResponseHeadSize) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;

    const std::size_t before = received.size();
    received.resize(before + kResponseReadChunk);
    std::size_t count = 0;
    const IoResult result = request.transport->Read(received.data() + before, kResponseReadChunk,
                                                    count, deadline, *request.cancel);
    received.resize(before + count);
    if (result == IoResult::kClosed) {
      // Nothing at all is a dropped connection; half a head is a broken answer.
      return before == 0 ? ERROR_WINHTTP_CONNECTION_ERROR : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    if (result != IoResult::kOk) return ErrorForIo(result);
  }
}

}  // namespace

// Reads the atomic flag without taking callLock, so asking does not make a real call find the
// request busy. The answer may be outdated on return, and an unknown or closed handle gives false.
bool IsRequestCallRunning(HINTERNET request) {
  DWORD error = 0;
  const auto found = FindHandleOf<RequestHandle>(request, HandleKind::kRequest, error);
  return found != nullptr && found->callRunning.load();
}

}  // namespace wsbridge::provider

using namespace wsbridge::provider;

WSBRIDGE_CLIENT_API_BEGIN

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD /*accessType*/, LPCWSTR /*proxyName*/,
                      LPCWSTR /*proxyBypass*/, DWORD flags) {
  // The access type and proxy arguments are ignored; ConnectToServer looks the proxy route up for
  // each request.
  if ((flags & kFlagAsync) != 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (!PrepareTransports()) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  try {
    auto session = std::make_shared<SessionHandle>();
    // The agent is copied unescaped into a header line, so a line break in it would add headers of
    // its own.
    if (!Utf16ToUtf8(agent, session->userAgent) || !HasOnlyFieldChars(session->userAgent)) {
      return FailWith(ERROR_INVALID_PARAMETER);
    }
    return RegisterHandle(std::move(session));
  } catch (const std::bad_alloc&) {
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Only records the server; nothing is resolved or connected here. An unusable name therefore still
// gets a handle, and WinHttpSendRequest reports it.
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port,
                         DWORD /*reserved*/) {
  DWORD error = 0;
  auto owner = FindHandleOf<SessionHandle>(session, HandleKind::kSession, error);
  if (owner == nullptr) return FailWith(error);
  if (serverName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  try {
    auto connection = std::make_shared<ConnectionHandle>();
    connection->session = std::move(owner);
    connection->port = port;
    if (!Utf16ToUtf8(serverName, connection->host)) return FailWith(ERROR_INVALID_PARAMETER);
    return RegisterHandle(std::move(connection));
  } catch (const std::bad_alloc&) {
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  }
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR /*referrer*/, LPCWSTR* /*acceptTypes*/,
                             DWORD flags) {
  DWORD error = 0;
  auto owner = FindHandleOf<ConnectionHandle>(connection, HandleKind::kConnection, error);
  if (owner == nullptr) return FailWith(error);
  try {
    auto request = std::make_shared<RequestHandle>();
    // The latch is created together with the object and cannot report failure by itself, so it is
    // checked before the handle is given out.
    if (!request->cancel->Valid()) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    std::string path;
    if (!Utf16ToUtf8(verb, request->verb) || !Utf16ToUtf8(objectName, path) ||
        !Utf16ToUtf8(version, request->httpVersion)) {
      return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (request->verb.empty()) request->verb = "GET";
    if (request->httpVersion.empty()) request->httpVersion = "HTTP/1.1";
    if (!IsToken(request->verb) ||
        (request->httpVersion != "HTTP/1.1" && request->httpVersion != "HTTP/1.0")) {
      return FailWith(ERROR_INVALID_PARAMETER);
    }
    request->target = RequestTarget(path);
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    // An explicit port wins. With port 0 a secure request gets 443 and a plain one gets 80.
    request->port = owner->port != 0 ? owner->port
                                     : (request->secure ? kDefaultHttpsPort : kDefaultHttpPort);
    // The request now holds the connection, which holds the session, so the caller may close both
    // handles before sending.
    request->connection = std::move(owner);
    return RegisterHandle(std::move(request));
  } catch (const std::bad_alloc&) {
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID /*buffer*/, DWORD /*bufferLength*/) {
  DWORD error = 0;
  auto request = FindHandleOf<RequestHandle>(handle, HandleKind::kRequest, error);
  if (request == nullptr) return FalseWith(error);
  if (option != WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET) return FalseWith(kErrorWinHttpInvalidOption);
  // Declared after the shared pointer, so it is destroyed first: the lock is released before the
  // last reference to the request can go.
  RequestCall call(*request);
  // The option has to be set before sending, because SendRequestNow creates the key and the
  // upgrade headers.
  if (call.Busy() || request->stage != RequestHandle::Stage::kOpened) {
    return FalseWith(kErrorWinHttpIncorrectHandleState);
  }
  request->upgradeRequested = true;
  return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t /*context*/) {
  DWORD error = 0;
  auto request = FindHandleOf<RequestHandle>(handle, HandleKind::kRequest, error);
  if (request == nullptr) return FalseWith(error);
  // Extra headers and a request body are not needed for an upgrade and are not provided.
  if ((headers != nullptr && headersLength != 0) || (optional != nullptr && optionalLength != 0) ||
      totalLength != 0) {
    return FalseWith(ERROR_INVALID_PARAMETER);
  }
  RequestCall call(*request);
  if (call.Busy() || request->stage != RequestHandle::Stage::kOpened) {
    return FalseWith(kErrorWinHttpIncorrectHandleState);
  }
  try {
    // Set in advance so that an error and an exception both leave the request failed. Only the
    // success path below moves it on.
    request->stage = RequestHandle::Stage::kFailed;  // until it has worked
    error = SendRequestNow(*request);
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != 0) return FalseWith(error);
  request->stage = RequestHandle::Stage::kSent;
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID /*reserved*/) {
  DWORD error = 0;
  auto request = FindHandleOf<RequestHandle>(handle, HandleKind::kRequest, error);
  if (request == nullptr) return FalseWith(error);
  RequestCall call(*request);
  // Only a request that was sent successfully has a stream to read from, and its response can be
  // received once.
  if (call.Busy() || request->stage != RequestHandle::Stage::kSent) {
    return FalseWith(kErrorWinHttpIncorrectHandleState);
  }
  try {
    request->stage = RequestHandle::Stage::kFailed;
    error = ReceiveResponseNow(*request);
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != 0) return FalseWith(error);
  request->stage = RequestHandle::Stage::kResponseReceived;
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, LPCWSTR /*name*/, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
  DWORD error = 0;
  auto request = FindHandleOf<RequestHandle>(handle, HandleKind::kRequest, error);
  if (request == nullptr) return FalseWith(error);
  RequestCall call(*request);
  // The response stays readable after the upgrade, because only the stream, the latch and the
  // later bytes are taken from the request.
  if (call.Busy() || (request->stage != RequestHandle::Stage::kResponseReceived &&
                      request->stage != RequestHandle::Stage::kUpgraded)) {
    return FalseWith(kErrorWinHttpIncorrectHandleState);
  }
  if (bufferLength == nullptr) return FalseWith(ERROR_INVALID_PARAMETER);
  // Only the status code is provided, as a number or as text; it has one value (index 0).
  const DWORD modifiers = infoLevel & kQueryModifierFlags;
  if ((infoLevel & kQueryLevelBits) != WINHTTP_QUERY_STATUS_CODE ||
      (modifiers & ~WINHTTP_QUERY_FLAG_NUMBER) != 0 || (index != nullptr && *index != 0)) {
    return FalseWith(kErrorWinHttpHeaderNotFound);
  }
  const DWORD status = request->response.status;
  if ((modifiers & WINHTTP_QUERY_FLAG_NUMBER) != 0) {
    if (buffer == nullptr || *bufferLength < sizeof(DWORD)) {
      *bufferLength = sizeof(DWORD);
      return FalseWith(kErrorInsufficientBuffer);
    }
    // Copied bytewise, since the caller's buffer need not be aligned for a DWORD.
    std::memcpy(buffer, &status, sizeof(status));
    *bufferLength = sizeof(DWORD);
    return TRUE;
  }
  // As text: UTF-16, the length returned in bytes without the terminator.
  const std::string digits = std::to_string(status);
  // Status 101 needs (3 + 1) * 2 = 8 bytes in UTF-16. A buffer that is too small gets this figure,
  // terminator included, while success reports 6.
  const auto needed = static_cast<DWORD>((digits.size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = needed;
    return FalseWith(kErrorInsufficientBuffer);
  }
  auto* text = static_cast<WCHAR*>(buffer);
  for (std::size_t i = 0; i < digits.size(); ++i) text[i] = static_cast<WCHAR>(digits[i]);
  text[digits.size()] = 0;
  *bufferLength = static_cast<DWORD>(digits.size() * sizeof(WCHAR));
  return TRUE;
}

HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET handle, std::uintptr_t /*context*/) {
  DWORD error = 0;
  auto request = FindHandleOf<RequestHandle>(handle, HandleKind::kRequest, error);
  if (request == nullptr) return FailWith(error);
  RequestCall call(*request);
  if (call.Busy() || request->stage != RequestHandle::Stage::kResponseReceived ||
      !request->upgradeRequested) {
    return FailWith(kErrorWinHttpIncorrectHandleState);
  }
  // A refusal leaves the stage as it was, so the caller can still query the status code to learn
  // what the server answered.
  if (!IsValidUpgradeResponse(request->response, request->webSocketKey)) {
    return FailWith(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  }
  // The connection leaves the request now, whether or not the handle can be made.
  request->stage = RequestHandle::Stage::kUpgraded;
  try {
    // Whatever the server sent after the head is already WebSocket traffic.
    std::vector<std::uint8_t> alreadyReceived(
        request->received.begin() + static_cast<std::ptrdiff_t>(request->headSize),
        request->received.end());
    // HandOverLatch gives null when the request has been closed in the meantime. Once it succeeds,
    // closing the request no longer interrupts the WebSocket.
    auto webSocket = MakeWebSocketHandle(std::move(request->transport), std::move(alreadyReceived),
                                         request->HandOverLatch());
    if (webSocket == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    // When registration fails, RegisterHandle has already set the last error, and its null is
    // passed on as it is.
    return RegisterHandle(std::move(webSocket));
  } catch (const std::bad_alloc&) {
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  }
}

WSBRIDGE_CLIENT_API_END
