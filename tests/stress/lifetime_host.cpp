// One host lifetime, for the exit soak (exit_soak.py): loads the library next to the executable
// (or WSB_LIBRARY), connects to the fault server, and ends in the shape given on the command line.
//
//   lifetime_host SHAPE PORT [ID]
//
// SHAPE:
//   disconnect-unload   echo one message, WsDisconnect, unload, return from main
//   unload              echo one message, unload without WsDisconnect, return from main
//   exit-connected      echo one message, return from main with the connection open (the
//                       fault server records the connection under ID)
//   silent-close        echo one message against a server that never answers the close frame,
//                       WsDisconnect, unload, return from main
//   exit-sending        against a server that stops reading: return from main while another
//                       thread is held inside WsSendMessage
//   exit-handshake      return from main while the handshake runs (the server never answers)
//   unload-handshake    unload while the handshake runs, then return from main
//
// Exits 0 when the lifetime went as the shape says, 3 when the library did something else (the
// soak counts those apart from the process ending by a signal or an exception).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge_library.h"

namespace {

using Clock = std::chrono::steady_clock;

wsbcat::BridgeLibrary* library = nullptr;

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const WsChar16* Chars(const std::u16string& text) {
  return reinterpret_cast<const WsChar16*>(text.c_str());
}

int Fail(const char* what) {
  std::fprintf(stderr, "lifetime_host: %s\n", what);
  return 3;
}

// Polls until the status is one of the two given, or the deadline passes.
int WaitStatus(const wsbcat::BridgeFunctions& ws, int wanted, int orElse, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const int status = ws.WsGetStatus();
    if (status == wanted || status == orElse || Clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Connect(const wsbcat::BridgeFunctions& ws, int port, const std::string& path) {
  const std::u16string host = Utf16("127.0.0.1");
  const std::u16string target = Utf16(path);
  ws.WsConnect(Chars(host), port, Chars(target), 0);
  return WaitStatus(ws, WS_STATUS_CONNECTED, WS_STATUS_FAILED, 30) == WS_STATUS_CONNECTED;
}

bool EchoOne(const wsbcat::BridgeFunctions& ws) {
  const std::u16string text = Utf16("lifetime");
  if (ws.WsSendMessage(Chars(text)) != 1) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ws.WsHasMessages() == 0) {
    if (Clock::now() >= deadline || ws.WsGetStatus() != WS_STATUS_CONNECTED) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  char buffer[64] = {};
  return ws.WsReadMessage(buffer, sizeof(buffer)) == 8 && std::strcmp(buffer, "lifetime") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: lifetime_host SHAPE PORT [ID]\n");
    return 2;
  }
  const std::string shape = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string id = argc == 4 ? argv[3] : "-";

  wsbcat::NativePath path = wsbcat::LibraryNextToExecutable();
#if defined(_WIN32)
  if (const wchar_t* override = _wgetenv(L"WSB_LIBRARY")) path = override;
#else
  if (const char* override = std::getenv("WSB_LIBRARY")) path = override;
#endif
  // Never destroyed: each shape decides whether the library is unloaded before the process exits
  // (held by a global, so that a leak checker sees it reachable).
  library = new wsbcat::BridgeLibrary;
  std::string error;
  if (!library->Load(path, &error)) return Fail(error.c_str());
  const wsbcat::BridgeFunctions ws = library->Functions();

  if (shape == "exit-handshake" || shape == "unload-handshake") {
    const std::u16string host = Utf16("127.0.0.1");
    const std::u16string target = Utf16("/silent?hold=30");
    ws.WsConnect(Chars(host), port, Chars(target), 0);
    if (ws.WsGetStatus() != WS_STATUS_CONNECTING) return Fail("not connecting");
    if (shape == "unload-handshake") library->Unload();
    return 0;
  }

  if (shape == "exit-sending") {
    if (!Connect(ws, port, "/no-read?hold=30")) return Fail("no connection to /no-read");
    // Messages until one is held: the server reads nothing, so the socket's buffers fill.
    static std::atomic<bool> inSend{false};
    static std::atomic<long long> lastSendStart{0};
    std::thread([ws] {
      const std::u16string big(256 * 1024, u'x');
      for (;;) {
        lastSendStart.store(Clock::now().time_since_epoch().count());
        inSend.store(true);
        if (ws.WsSendMessage(Chars(big)) != 1) return;
      }
    }).detach();
    // Held: the same send has been in progress for 200 ms.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto started = Clock::time_point(Clock::duration(lastSendStart.load()));
      if (inSend.load() && Clock::now() - started > std::chrono::milliseconds(200)) break;
      if (Clock::now() >= deadline) return Fail("no send was held");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

  const bool silentClose = shape == "silent-close";
  if (!Connect(ws, port, silentClose ? "/no-close-answer?hold=30" : "/ok?id=" + id)) {
    return Fail("no connection");
  }
  if (!EchoOne(ws)) return Fail("the echo did not come back");
  if (shape == "disconnect-unload" || silentClose) {
    ws.WsDisconnect();
    if (ws.WsGetStatus() != WS_STATUS_DISCONNECTED) return Fail("still connected after WsDisconnect");
    library->Unload();
  } else if (shape == "unload") {
    library->Unload();
  } else if (shape != "exit-connected") {
    return Fail("unknown shape");
  }
  return 0;
}
