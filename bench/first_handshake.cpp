// The first wss:// handshake of a Windows process against the later ones, through the DLL as a
// host loads it (bench/first_handshake.py runs it in fresh processes under Wine).
//
//   first_handshake --port P [--host localhost] [--warm none|root|chain] [--count N]
//
// --warm does crypt32's start-up in the host before the first WsConnect: "root" opens the ROOT
// system store (under Wine: the system trust store read into the prefix), "chain" also builds
// one chain (the chain engine and the user's stores). Prints one line:
// {"measure": "first_handshake", "warm", "load_ms", "warm_ms", "connect_ms": [first, later ...]}
// where connect_ms is WsConnect to status 2 (a failed connect ends the program with status 1).
#include "bridge_library.h"

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double NowMs() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void WarmCrypt32(const std::string& warm) {
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) return;
  PCCERT_CONTEXT anyRoot = warm == "chain" ? CertEnumCertificatesInStore(root, nullptr) : nullptr;
  if (anyRoot != nullptr) {
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof(parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, anyRoot, nullptr, nullptr, &parameters, 0, nullptr, &chain)) {
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(anyRoot);
  }
  CertCloseStore(root, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int count = 3;
  std::string warm = "none";
  std::wstring host = L"localhost";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") port = std::atoi(argv[i + 1]);
    else if (option == "--count") count = std::atoi(argv[i + 1]);
    else if (option == "--warm") warm = argv[i + 1];
    else if (option == "--host") host = std::wstring(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
  }
  if (port == 0 || count < 1) {
    std::fprintf(stderr, "usage: first_handshake --port P [--host H] [--warm none|root|chain] [--count N]\n");
    return 2;
  }
  double start = NowMs();
  wsbcat::BridgeLibrary library;
  std::string error;
  if (!library.Load(wsbcat::LibraryNextToExecutable(), &error)) {
    std::fprintf(stderr, "first_handshake: %s\n", error.c_str());
    return 1;
  }
  const double loadMs = NowMs() - start;
  const wsbcat::BridgeFunctions& bridge = library.Functions();

  start = NowMs();
  if (warm != "none") WarmCrypt32(warm);
  const double warmMs = NowMs() - start;

  std::vector<double> connectMs;
  for (int i = 0; i < count; ++i) {
    start = NowMs();
    bridge.WsConnect(host.c_str(), port, L"/echo", 1);
    int now = 1;
    while ((now = bridge.WsGetStatus()) == 1 && NowMs() - start < 30000) Sleep(0);
    if (now != 2) return 1;
    connectMs.push_back(NowMs() - start);
    bridge.WsDisconnect();
  }
  std::printf("{\"measure\": \"first_handshake\", \"warm\": \"%s\", \"load_ms\": %.2f, \"warm_ms\": %.2f, \"connect_ms\": [",
              warm.c_str(), loadMs, warmMs);
  for (std::size_t i = 0; i < connectMs.size(); ++i) std::printf("%s%.2f", i ? ", " : "", connectMs[i]);
  std::printf("]}\n");
  return 0;
}
