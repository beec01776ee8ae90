// The library's own TLS floor: TLS 1.2. Against a server that speaks TLS 1.1 at most
// (tests/servers/tls_case_server.py's tls11 case, WSB_TLS_PORT_TLS11 from run_tls_cases) the
// handshake fails with 12157, whatever the system would allow. The Linux run sets OPENSSL_CONF to
// a configuration that allows TLS 1.0 and 1.1 (Debian's own refuses them by itself); that it
// really does is checked first, with a bare OpenSSL client of the test's own. Under Wine the DLL's
// own client runs its Schannel engine with its floor.
#include <gtest/gtest.h>

#include <string>

#include "library_loader.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace wsb_test {
namespace {

int Tls11Port() {
  const int port = EnvPort("WSB_TLS_PORT_TLS11");
  if (port == 0) ADD_FAILURE() << "WSB_TLS_PORT_TLS11 is not set: run through tests/servers/run_tls_cases";
  return port;
}

#if !defined(_WIN32)
// The protocol a bare OpenSSL client of this process agrees on with the server at port, under the
// process's OpenSSL configuration and no floor of its own; "" when the handshake fails.
std::string ProtocolTheConfigurationAllows(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string protocol;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (fd >= 0 && context != nullptr &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    SSL_CTX_set_min_proto_version(context, 0);
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, fd);
    if (SSL_connect(tls) == 1) protocol = SSL_get_version(tls);
    SSL_free(tls);
  }
  if (context != nullptr) SSL_CTX_free(context);
  if (fd >= 0) close(fd);
  return protocol;
}
#endif

TEST(TlsFloor, AServerThatSpeaksNothingNewerThanTls11IsRefused) {
#if !defined(_WIN32)
  const std::string allowed = ProtocolTheConfigurationAllows(Tls11Port());
  ASSERT_TRUE(allowed == "TLSv1.1" || allowed == "TLSv1")
      << "this process's OpenSSL configuration (OPENSSL_CONF='" << Env("OPENSSL_CONF")
      << "') does not allow the old protocols, so the library's own floor is not what is judged; agreed: '"
      << allowed << "'";
#endif
  LoadedLibrary library;
  std::string error;
  ASSERT_TRUE(library.Load(&error)) << error;
  const BridgeApi& ws = library.Api();
  const std::u16string host = u"localhost";
  const std::u16string path = u"/echo";
  ws.WsConnect(W(host), Tls11Port(), W(path), 1);
  ASSERT_TRUE(WaitUntil([&] { return ws.WsGetStatus() != WS_STATUS_CONNECTING; }, 30s));
  char text[512] = {};
  ws.WsGetLastError(text, sizeof(text));
  EXPECT_EQ(WS_STATUS_FAILED, ws.WsGetStatus());
  EXPECT_STREQ("WinHttpSendRequest to 'localhost' failed (Error 12157)", text);
  {
    HangGuard guard("unloading the library", 30s);
    library.Unload();
  }
}

}  // namespace
}  // namespace wsb_test
