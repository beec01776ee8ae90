// HTTP proxies for the POSIX provider, found in the environment the way curl finds them, and the
// CONNECT tunnel through which every connection to a server then runs (ws:// as well as wss://:
// a forward GET through a proxy cannot carry the upgrade reliably).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform_api.h"
#include "platform/linux_client/posix_provider_http.h"
#include "platform/linux_client/provider_transport.h"

namespace wsbridge::provider {

// Where a connection goes: straight to the server, or through a proxy's tunnel.
struct ProxyRoute {
  bool viaProxy = false;
  std::string host;  // the proxy's host, without brackets
  std::uint16_t port = 0;
  // The Proxy-Authorization value ("Basic ..."), or empty. A secret: it never goes into any
  // text the library shows.
  std::string authorization;
};

// Returns the value of an environment variable, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The process's own environment.
const char* ProcessEnvironment(const char* name);

// The proxy for a connection to bareHost:port, as curl chooses it: https_proxy or HTTPS_PROXY for
// wss://, http_proxy (lower case only) for ws://, then all_proxy or ALL_PROXY; no proxy when
// no_proxy or NO_PROXY names the host (a comma list of host names, which match themselves and
// their subdomains, IP literals, or "*" for every host). A proxy URL is [http://][user[:password]@]
// host[:port][/], port 1080 when none is given. Returns 0, 12006 (unrecognized scheme)
// for a proxy scheme other than http, or 12005 (invalid URL) for a URL that cannot be used.
DWORD FindProxyRoute(std::string_view bareHost, std::uint16_t port, bool secure,
                     const EnvironmentLookup& environment, ProxyRoute& route);

// The proxy the system names for a connection to bareHost:port: the environment's, as
// FindProxyRoute reads it; for the DLL's own client (under Wine) the same, and where the
// environment names no proxy at all, the prefix's WinHTTP default proxy configuration read through
// the same rules, so that one environment takes a connection the same way with either flavour.
// Returns 0 or the error FindProxyRoute gives for a proxy that cannot be used.
DWORD FindSystemProxyRoute(std::string_view bareHost, std::uint16_t port, bool secure,
                           ProxyRoute& route);

// True when a no_proxy list keeps bareHost away from the proxy.
bool IsProxyBypassed(std::string_view noProxy, std::string_view bareHost);

// The CONNECT request for bareHost:port (IPv6 literals in brackets).
std::string BuildConnectRequest(std::string_view bareHost, std::uint16_t port,
                                std::string_view userAgent, std::string_view authorization);

// The proxy's answer that WinHTTP hands to its caller as the request's own response: 407, the
// proxy wants (other) credentials. WinHttpSendRequest and WinHttpReceiveResponse succeed and
// WinHttpQueryHeaders reads 407, so the upgrade fails as against a server that refuses it.
constexpr unsigned kStatusProxyAuthenticationRequired = 407;

// Asks the proxy on transport for a tunnel to bareHost:port and reads its answer into answer.
// Returns 0 once the proxy answered 2xx (the tunnel is open) or 407 (no tunnel: answer is the
// request's response, and nothing goes to the server); ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157,
// what WinHTTP reports) for any other refusal (403, 502 ...); ERROR_WINHTTP_INVALID_SERVER_RESPONSE
// when its answer is not HTTP; else the I/O error.
DWORD OpenProxyTunnel(Transport& transport, const ProxyRoute& route, std::string_view bareHost,
                      std::uint16_t port, std::string_view userAgent, Deadline deadline,
                      const CancelLatch& cancel, ResponseHead& answer);

}  // namespace wsbridge::provider
