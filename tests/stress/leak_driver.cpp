// A small host for leak checking under valgrind (valgrind --leak-check=full): loads the library,
// runs plain and TLS connections with echoes, a failed connection, a disconnect and a connect
// over an open connection, unloads, and does it all again a few times. Exits 0 when every step
// did what it should; valgrind's own exit code reports leaks and memory errors.
//
//   leak_driver [ROUNDS]     (with tests/servers/run_with_servers for the servers)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library_loader.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using wsb_test::W;

bool Fail(const char* what, const wsb_test::BridgeApi& api) {
  char text[600] = "";
  api.WsGetLastError(text, sizeof(text));
  std::fprintf(stderr, "leak_driver: %s (status %d, '%s')\n", what, api.WsGetStatus(), text);
  return false;
}

bool Connected(const wsb_test::BridgeApi& api) {
  // Generous: valgrind makes everything many times slower.
  return wsb_test::WaitUntil([&] { return api.WsGetStatus() != WS_STATUS_CONNECTING; }, 120s, 5ms) &&
         api.WsGetStatus() == WS_STATUS_CONNECTED;
}

bool Echo(const wsb_test::BridgeApi& api, const std::u16string& text, std::size_t bytes) {
  if (api.WsSendMessage(W(text)) != 1) return Fail("send refused", api);
  if (!wsb_test::WaitUntil([&] { return api.WsHasMessages() == 1; }, 120s, 5ms)) return Fail("no echo", api);
  std::string buffer(bytes + 16, '\0');
  const int n = api.WsReadMessage(&buffer[0], static_cast<int>(buffer.size()));
  if (n != static_cast<int>(bytes)) return Fail("echo of the wrong size", api);
  return true;
}

bool Round(int round) {
  wsb_test::LoadedLibrary library;
  std::string error;
  if (!library.Load(&error)) {
    std::fprintf(stderr, "leak_driver: %s\n", error.c_str());
    return false;
  }
  const wsb_test::BridgeApi& api = library.Api();
  const int port = wsb_test::EnvPort("WSB_TEST_PORT");
  const int tlsPort = wsb_test::EnvPort("WSB_TEST_TLS_PORT");
  const int closedPort = wsb_test::EnvPort("WSB_TEST_CLOSED_PORT");

  api.WsConnect(W(u"127.0.0.1"), port, W(u"/echo"), 0);
  if (!Connected(api)) return Fail("plain connection", api);
  if (!Echo(api, u"hello \U0001F600", 10)) return false;
  if (!Echo(api, std::u16string(100000, u'z'), 100000)) return false;
  api.WsConnect(W(u"localhost"), tlsPort, W(u"/echo"), 1);  // over the open connection
  if (!Connected(api)) return Fail("TLS connection", api);
  if (!Echo(api, u"secure", 6)) return false;
  api.WsDisconnect();
  api.WsConnect(W(u"127.0.0.1"), closedPort, W(u"/"), 0);
  wsb_test::WaitUntil([&] { return api.WsGetStatus() != WS_STATUS_CONNECTING; }, 120s, 5ms);
  if (api.WsGetStatus() != WS_STATUS_FAILED) return Fail("the closed port did not fail", api);
  api.WsConnect(W(u"127.0.0.1"), port, W(u"/close-after-upgrade"), 0);
  wsb_test::WaitUntil([&] { return api.WsGetStatus() == WS_STATUS_DISCONNECTED; }, 120s, 5ms);
  api.WsConnect(W(u"127.0.0.1"), port, W(u"/echo"), 0);
  if (!Connected(api)) return Fail("last connection", api);
  if (round % 2 == 0) {
    api.WsSendMessage(W(u"left unread"));
    wsb_test::WaitUntil([&] { return api.WsHasMessages() == 1; }, 120s, 5ms);
    api.WsDisconnect();
  }
  library.Unload();  // odd rounds: while connected
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (wsb_test::EnvPort("WSB_TEST_PORT") == 0) {
    std::fprintf(stderr, "leak_driver: run it through tests/servers/run_with_servers\n");
    return 2;
  }
  for (int round = 0; round < rounds; ++round) {
    if (!Round(round)) return 1;
  }
  std::printf("leak_driver: %d rounds done\n", rounds);
  return 0;
}
