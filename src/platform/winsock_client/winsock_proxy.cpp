// The own client's proxy: WinHTTP's default proxy configuration, read through the same rules as
// the shared library's environment (posix_provider_proxy.h) once put in their terms.
#include <windows.h>
#include <winhttp.h>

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

}  // namespace

DWORD FindSystemProxyRoute(std::string_view bareHost, std::uint16_t port, bool secure,
                           ProxyRoute& route) {
  route = ProxyRoute{};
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
  const std::string noProxy = NoProxyFor(bypass);
  return FindProxyRoute(bareHost, port, secure,
                        [&](const char* name) -> const char* {
                          const std::string_view variable(name);
                          if (variable == "all_proxy") return proxy.c_str();
                          if (variable == "no_proxy") return noProxy.empty() ? nullptr : noProxy.c_str();
                          return nullptr;
                        },
                        route);
}

}  // namespace wsbridge::provider
