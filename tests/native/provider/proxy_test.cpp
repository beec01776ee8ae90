// The provider's proxy support: which proxy the environment names for a connection (curl's
// rules), the CONNECT request byte for byte, and the tunnel against a scripted proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/linux_client/posix_provider_http.h"
#include "platform/linux_client/posix_provider_proxy.h"
#include "scripted_server.h"

namespace {

using namespace provider_test;
using wsbridge::provider::BuildConnectRequest;
using wsbridge::provider::FindProxyRoute;
using wsbridge::provider::IsProxyBypassed;
using wsbridge::provider::ProxyRoute;

TEST(ProxyBypass, NoProxyLists) {
  struct Case {
    const char* noProxy;
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {" * ", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},  // a name covers its subdomains
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},  // curl: a leading dot is dropped
      {"example.com", "badexample.com", false},  // only at a dot
      {"example.com", "example.com.evil", false},
      {"Example.COM", "API.example.com", true},  // case does not matter
      {"example.com", "example.com.", true},     // nor a trailing dot of the host
      {"a.test, b.test ,c.test", "b.test", true},
      {"a.test,,c.test", "c.test", true},
      {"a.test,,c.test", "test", false},
      {"", "example.com", false},
      {",", "example.com", false},
      {"local", "localhost", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},  // IP literals compare as addresses
      {"10.0.0.1", "10.0.0.1.example", false},
      {"a.test,*", "b.test", false},  // as in curl, "*" counts only on its own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProxyBypassed(c.noProxy, c.host), c.bypassed)
        << "no_proxy '" << c.noProxy << "', host '" << c.host << "'";
  }
}

struct RouteCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool secure;
  DWORD error;
  std::optional<ProxyRoute> route;  // nullopt: a direct connection
};

std::string BasicFor(const std::string& credentials) {
  return "Basic " + wsbridge::provider::Base64Encode(
                        reinterpret_cast<const std::uint8_t*>(credentials.data()),
                        credentials.size());
}

TEST(ProxyRoute, ChosenFromTheEnvironmentAsCurlDoes) {
  const ProxyRoute p8080{true, "proxy.test", 8080, ""};
  const ProxyRoute other{true, "other.test", 3128, ""};
  const RouteCase cases[] = {
      {"nothing set", {}, false, 0, std::nullopt},
      {"ws: http_proxy", {{"http_proxy", "http://proxy.test:8080"}}, false, 0, p8080},
      {"ws: upper-case HTTP_PROXY is not read", {{"HTTP_PROXY", "http://proxy.test:8080"}}, false,
       0, std::nullopt},
      {"ws: https_proxy is not for ws", {{"https_proxy", "http://proxy.test:8080"}}, false, 0,
       std::nullopt},
      {"wss: https_proxy", {{"https_proxy", "proxy.test:8080"}}, true, 0, p8080},
      {"wss: HTTPS_PROXY", {{"HTTPS_PROXY", "proxy.test:8080"}}, true, 0, p8080},
      {"wss: lower case first",
       {{"https_proxy", "proxy.test:8080"}, {"HTTPS_PROXY", "other.test:3128"}}, true, 0, p8080},
      {"wss: http_proxy is not for wss", {{"http_proxy", "proxy.test:8080"}}, true, 0,
       std::nullopt},
      {"all_proxy as the fallback", {{"all_proxy", "proxy.test:8080"}}, false, 0, p8080},
      {"ALL_PROXY as the fallback", {{"ALL_PROXY", "proxy.test:8080"}}, true, 0, p8080},
      {"the scheme's own first",
       {{"http_proxy", "proxy.test:8080"}, {"all_proxy", "other.test:3128"}}, false, 0, p8080},
      {"an empty value is not set",
       {{"https_proxy", ""}, {"all_proxy", "other.test:3128"}}, true, 0, other},
      {"no_proxy", {{"http_proxy", "proxy.test:8080"}, {"no_proxy", "target.test"}}, false, 0,
       std::nullopt},
      {"NO_PROXY", {{"http_proxy", "proxy.test:8080"}, {"NO_PROXY", ".test"}}, false, 0,
       std::nullopt},
      {"no_proxy naming another host",
       {{"http_proxy", "proxy.test:8080"}, {"no_proxy", "elsewhere.test"}}, false, 0, p8080},
      {"port 1080 when none is given", {{"http_proxy", "http://proxy.test"}}, false, 0,
       ProxyRoute{true, "proxy.test", 1080, ""}},
      {"a path after the authority", {{"http_proxy", "http://proxy.test:8080/"}}, false, 0, p8080},
      {"upper-case scheme", {{"http_proxy", "HTTP://proxy.test:8080"}}, false, 0, p8080},
      {"IPv6 proxy", {{"http_proxy", "http://[::1]:3128"}}, false, 0,
       ProxyRoute{true, "::1", 3128, ""}},
      {"credentials", {{"http_proxy", "http://user:secret@proxy.test:8080"}}, false, 0,
       ProxyRoute{true, "proxy.test", 8080, BasicFor("user:secret")}},
      {"credentials, percent-encoded",
       {{"http_proxy", "http://us%40er:p%3Aa%25ss%40word@proxy.test:8080"}}, false, 0,
       ProxyRoute{true, "proxy.test", 8080, BasicFor("us@er:p:a%ss@word")}},
      {"a user without a password", {{"http_proxy", "http://user@proxy.test:8080"}}, false, 0,
       ProxyRoute{true, "proxy.test", 8080, BasicFor("user:")}},
      {"an @ in the password, unencoded", {{"http_proxy", "http://user:a@b@proxy.test:8080"}},
       false, 0, ProxyRoute{true, "proxy.test", 8080, BasicFor("user:a@b")}},
      {"a socks proxy", {{"http_proxy", "socks5://proxy.test:1080"}}, false, 12006, std::nullopt},
      {"a TLS proxy", {{"https_proxy", "https://proxy.test:443"}}, true, 12006, std::nullopt},
      {"port out of range", {{"http_proxy", "http://proxy.test:65536"}}, false, 12005,
       std::nullopt},
      {"port zero", {{"http_proxy", "http://proxy.test:0"}}, false, 12005, std::nullopt},
      {"port not a number", {{"http_proxy", "http://proxy.test:80a"}}, false, 12005,
       std::nullopt},
      {"no host", {{"http_proxy", "http://:8080"}}, false, 12005, std::nullopt},
      {"unclosed bracket", {{"http_proxy", "http://[::1:8080"}}, false, 12005, std::nullopt},
      {"bad percent-encoding, credentials dropped",
       {{"http_proxy", "http://user:se%zzcret@proxy.test:8080"}}, false, 12005, std::nullopt},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    ProxyRoute route{true, "stale", 1, "stale"};
    EXPECT_EQ(FindProxyRoute("target.test", 443, c.secure, lookup, route), c.error);
    const ProxyRoute expected = c.route.value_or(ProxyRoute{});
    EXPECT_EQ(route.viaProxy, expected.viaProxy);
    EXPECT_EQ(route.host, expected.host);
    EXPECT_EQ(route.port, expected.port);
    EXPECT_EQ(route.authorization, expected.authorization);
  }
}

TEST(ProxyTunnel, ConnectRequestBytes) {
  EXPECT_EQ(BuildConnectRequest("example.com", 443, "Agent/1", ""),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
            "User-Agent: Agent/1\r\n\r\n");
  EXPECT_EQ(BuildConnectRequest("::1", 8080, "", "Basic dTpw"),
            "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

// Sets one environment variable for the test's lifetime, the provider reading the process's.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxyTunnel, UpgradeRunsThroughTheTunnel) {
  std::string connectHead;
  ScriptedServer proxy([&](ServerStream& stream) {
    connectHead = stream.ReadRequestHead();
    // The answer in two writes: the head may arrive in pieces.
    if (!stream.Write("HTTP/1.1 200 Connection") || !stream.Write(" established\r\n\r\n")) return;
    stream.AcceptWebSocket();
    stream.SendFrame(0x81, "through the tunnel");
    stream.ReadUntilClose();
  });
  ASSERT_TRUE(proxy.Listening());
  ScopedVariable variable("http_proxy",
                          "http://hostuser:pa%3Ass@127.0.0.1:" + std::to_string(proxy.Port()));
  ScopedVariable noProxy("no_proxy", "");

  ClientHandles handles;
  ASSERT_TRUE(OpenWebSocket(handles, 4321, false, u"server.test", u"/chat"));
  EXPECT_EQ(connectHead.rfind("CONNECT server.test:4321 HTTP/1.1\r\n", 0), 0u) << connectHead;
  EXPECT_EQ(HeaderValue(connectHead, "Host"), "server.test:4321");
  EXPECT_EQ(HeaderValue(connectHead, "Proxy-Authorization"), BasicFor("hostuser:pa:ss"));
  const ReceivedMessage message = ReceiveMessage(handles.webSocket);
  EXPECT_EQ(message.error, 0u);
  EXPECT_EQ(message.data, "through the tunnel");
}

TEST(ProxyTunnel, AnswersThatOpenNoTunnel) {
  struct Case {
    const char* name;
    const char* answer;
    bool closeAfter;
    DWORD error;
  };
  const Case cases[] = {
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, 12157},
      {"bad gateway, then closed", "HTTP/1.0 502 Bad Gateway\r\n\r\n", true, 12157},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 12152},
      {"bytes after a 200 head", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 101", false, 12152},
      {"closed without an answer", "", true, 12030},
      {"closed in the head", "HTTP/1.1 200 OK\r\n", true, 12152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy([&](ServerStream& stream) {
      stream.ReadRequestHead();
      stream.Write(c.answer);
      if (c.closeAfter) {
        stream.Shutdown();
      } else {
        stream.WaitForEof();
      }
    });
    ASSERT_TRUE(proxy.Listening());
    ScopedVariable variable("https_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));
    ScopedVariable noProxy("no_proxy", "");
    ClientHandles handles;
    EXPECT_EQ(SendUpgradeRequest(handles, u"server.test", 443, u"/", true), c.error);
  }
}

// A proxy that wants credentials: as in WinHTTP, its 407 is the request's response (sent and
// received without error, status 407), so the upgrade fails and nothing reaches the server.
TEST(ProxyTunnel, ProxyWantingCredentialsAnswersTheRequest) {
  const char* answers[] = {
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 5\r\n\r\ndenied",
      "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
  };
  for (const char* answer : answers) {
    for (const bool secure : {false, true}) {
      SCOPED_TRACE(std::string(answer).substr(0, 8) + (secure ? " wss" : " ws"));
      std::atomic<int> connects{0};
      ScriptedServer proxy([&](ServerStream& stream) {
        ++connects;
        stream.ReadRequestHead();
        stream.Write(answer);
        stream.WaitForEof();
      });
      ASSERT_TRUE(proxy.Listening());
      ScopedVariable httpProxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));
      ScopedVariable httpsProxy("https_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));
      ScopedVariable noProxy("no_proxy", "");
      ClientHandles handles;
      ASSERT_EQ(SendUpgradeRequest(handles, u"server.test", 8443, u"/", secure), 0u);
      ASSERT_EQ(ReceiveUpgradeResponse(handles), 0u);
      EXPECT_EQ(QueryStatusCode(handles), 407u);
      EXPECT_FALSE(CompleteUpgrade(handles));
      EXPECT_EQ(connects.load(), 1);
    }
  }
}

}  // namespace
