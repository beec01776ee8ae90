// The own client's proxy (it runs under Wine): the environment's, by the shared library's rules
// (posix_provider_proxy.h), and where the environment names no proxy at all, the prefix's WinHTTP
// default proxy (netsh winhttp set proxy), read through the same rules once put in their terms.
#include <windows.h>
#include <winhttp.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "platform/linux_client/posix_provider_proxy.h"

namespace wsbridge::provider {

namespace {

std::string Narrow(const wchar_t* text) {
  std::string narrow;
  if (text == nullptr) return narrow;
  for (; *text != 0; ++text) {
    // Proxy names and bypass lists are ASCII; anything else makes the entry unusable.
    narrow += *text < 0x80 ? static_cast<char>(*text) : '\x7F';
  }
  return narrow;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The entry of a WinHTTP proxy list ("host:port", or "scheme=host:port" entries separated by
// ';' or spaces) for a connection that is secure or not: the scheme's own entry, else one
// without a scheme. Empty when there is none.
std::string ProxyFor(std::string_view list, bool secure) {
  const std::string_view wanted = secure ? "https=" : "http=";
  std::string plain;
  while (!list.empty()) {
    const std::size_t end = list.find_first_of("; ");
    const std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry.substr(0, wanted.size()) == wanted) return std::string(entry.substr(wanted.size()));
    if (plain.empty() && entry.find('=') == std::string_view::npos) plain = std::string(entry);
  }
  return plain;
}

// WinHTTP's bypass list ("name;*.domain;<local>") as a no_proxy list. "<local>" (names without
// a dot) has no no_proxy form and is left out.
std::string NoProxyFor(std::string_view bypass) {
  std::string noProxy;
  while (!bypass.empty()) {
    const std::size_t end = bypass.find_first_of("; ");
    std::string_view entry = bypass.substr(0, end);
    bypass = end == std::string_view::npos ? std::string_view() : bypass.substr(end + 1);
    if (entry.empty() || entry == "<local>") continue;
    if (entry.substr(0, 2) == "*.") entry.remove_prefix(2);  // a domain covers its subdomains
    if (!noProxy.empty()) noProxy += ',';
    noProxy += entry;
  }
  return noProxy;
}

// The variables FindProxyRoute reads, as the process has them now. From the process's
// environment block, not the C runtime's copy of it, which does not see a host's
// SetEnvironmentVariable. Names are case-insensitive there (as for curl on Windows): HTTP_PROXY
// is http_proxy.
class EnvironmentSnapshot {
 public:
  EnvironmentSnapshot() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
      std::string value(256, '\0');
      for (;;) {  // again with the size it asks for, should the value grow meanwhile
        const DWORD length =
            GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
        if (length < value.size()) {
          value.resize(length);
          break;
        }
        value.resize(length);
      }
      if (!value.empty()) values_[name] = std::move(value);
    }
  }

  const char* operator()(const char* name) const {
    std::string lower(name);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const auto found = values_.find(lower);
    return found == values_.end() ? nullptr : found->second.c_str();
  }

  // True when a proxy variable (not no_proxy alone) is set and not empty.
  bool NamesAProxy() const {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) {
      const char* value = (*this)(name);
      if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The prefix's WinHTTP default proxy for bareHost, with its bypass list and the environment's
// no_proxy. Only called when the environment names no proxy, so that Wine's
// WinHttpGetDefaultProxyConfiguration, which falls back to http_proxy, answers from the registry.
DWORD FindPrefixProxyRoute(std::string_view bareHost, std::uint16_t port, bool secure,
                           const EnvironmentSnapshot& environment, ProxyRoute& route) {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return 0;  // no configuration: direct
  const std::string list = Narrow(info.lpszProxy);
  const std::string bypass = Narrow(info.lpszProxyBypass);
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  if (!named) return 0;

  std::string proxy = ProxyFor(list, secure);
  if (proxy.empty()) return 0;
  // WinHTTP's proxies are plain HTTP proxies, port 80 unless named.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  const std::size_t authority = proxy.find("://") + 3;
  const std::size_t slash = proxy.find('/', authority);
  const std::string hostPort = proxy.substr(authority, slash - authority);
  const std::size_t bracket = hostPort.rfind(']');
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    proxy.insert(authority + hostPort.size(), ":80");
  }
  std::string noProxy = NoProxyFor(bypass);
  const char* environmentNoProxy = environment("no_proxy");
  if (environmentNoProxy != nullptr && environmentNoProxy[0] != '\0') {
    if (Trim(environmentNoProxy) == "*") {
      noProxy = "*";  // "*" counts only on its own
    } else if (noProxy != "*") {
      if (!noProxy.empty()) noProxy += ',';
      noProxy += environmentNoProxy;
    }
  }
  return FindProxyRoute(bareHost, port, secure,
                        [&](const char* name) -> const char* {
                          const std::string_view variable(name);
                          if (variable == "all_proxy") return proxy.c_str();
                          if (variable == "no_proxy") return noProxy.empty() ? nullptr : noProxy.c_str();
                          return nullptr;
                        },
                        route);
}

}  // namespace

// The environment wins when it names a proxy: the same environment takes a connection the same
// way on Linux and under Wine, and a process's environment is more particular than the prefix's
// setting. Without one, the prefix's default proxy applies, and no_proxy still keeps a host away
// from it.
DWORD FindSystemProxyRoute(std::string_view bareHost, std::uint16_t port, bool secure,
                           ProxyRoute& route) {
  route = ProxyRoute{};
  const EnvironmentSnapshot environment;
  if (environment.NamesAProxy()) {
    return FindProxyRoute(bareHost, port, secure, environment, route);
  }
  return FindPrefixProxyRoute(bareHost, port, secure, environment, route);
}

}  // namespace wsbridge::provider
