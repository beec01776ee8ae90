// The library as the fault and stress suites use it: loaded at run time like a host loads it
// (tests/host/library_loader.h), every blocking call under a HangGuard, every wait a deadline on
// what the exports show. Header-only, for both flavours.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library_loader.h"
#include "test_support.h"

#if defined(_WIN32)
#include <psapi.h>
#else
#include <fstream>
#include <sstream>
#endif

namespace wsb_fault {

using namespace std::chrono_literals;
using wsb_test::Milliseconds;

using wsb_test::OnWinesWinHttp;
using wsb_test::RunningUnderWine;
using wsb_test::U16;
using wsb_test::W;

inline bool BuiltWithSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A long run (scripts/reliability) sets WSB_LONG_RUN=1: the full-size cases run then.
inline bool LongRun() { return wsb_test::Env("WSB_LONG_RUN") == "1"; }

// An environment variable as a number, or fallback.
inline long long EnvNumber(const char* name, long long fallback) {
  const std::string value = wsb_test::Env(name);
  if (value.empty()) return fallback;
  char* end = nullptr;
  const long long number = std::strtoll(value.c_str(), &end, 10);
  return *end == '\0' ? number : fallback;
}

// One figure for docs/reliability.md: scripts/reliability collects these lines from the output.
inline void Figure(const std::string& name, const std::string& value) {
  std::string printable;  // one line: control characters as \xNN
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      printable += escaped;
    } else {
      printable += static_cast<char>(c);
    }
  }
  const std::string shown =
      printable.size() > 160 ? printable.substr(0, 150) + "...(" + std::to_string(value.size()) + " bytes)" : printable;
  std::printf("RELIABILITY-FIGURE %s=%s\n", name.c_str(), shown.c_str());
  std::fflush(stdout);
}

// The memory the process uses now: committed private bytes on Windows (PagefileUsage: Wine
// reports PrivateUsage as 0), the resident set on Linux.
inline std::size_t MemoryInUse() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof(counters))) {
    return 0;
  }
  return counters.PagefileUsage;
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
#endif
}

// Tracks the most memory in use from Start on. On Linux the kernel's own peak (VmHWM, reset at
// Start) is exact; elsewhere the samples taken by Sample() are.
class PeakMemory {
 public:
  void Start() {
#if !defined(_WIN32)
    std::ofstream("/proc/self/clear_refs") << "5";
#endif
    base_ = MemoryInUse();
    peak_ = base_;
  }
  void Sample() { peak_ = std::max(peak_, MemoryInUse()); }
  std::size_t Growth() {
    Sample();
#if !defined(_WIN32)
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "VmHWM:") == 0) {
        std::istringstream fields(line.substr(6));
        std::size_t kib = 0;
        fields >> kib;
        peak_ = std::max(peak_, kib * 1024);
      }
    }
#endif
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  std::size_t base_ = 0;
  std::size_t peak_ = 0;
};

using wsb_test::ProcessThreadCount;

class HostBridge {
 public:
  bool Load(std::string* error) { return library_.Load(error); }
  bool IsLoaded() const { return library_.IsLoaded(); }
  // Whether the process still has the library mapped (after Unload: whether it really went).
  bool StillMapped() const { return library_.StillMapped(); }
  const wsb_test::BridgeApi& Api() const { return library_.Api(); }

  void Unload(Milliseconds limit = 30s) {
    wsb_test::HangGuard guard("unloading the library", limit);
    library_.Unload();
  }

  void Connect(const std::u16string& host, int port, const std::u16string& path, int secure = 0) {
    wsb_test::HangGuard guard("WsConnect", 120s);
    const int result = Api().WsConnect(W(host), port, W(path), secure);
    if (result != 1) std::fprintf(stderr, "WsConnect returned %d\n", result);
  }
  void Connect(const std::string& host, int port, const std::string& path, int secure = 0) {
    Connect(U16(host), port, U16(path), secure);
  }

  void Disconnect(Milliseconds limit = 120s) {
    wsb_test::HangGuard guard("WsDisconnect", limit);
    Api().WsDisconnect();
  }

  int Status() const { return Api().WsGetStatus(); }

  std::string LastError() const {
    char text[1024];
    const int length = Api().WsGetLastError(text, static_cast<int>(sizeof(text)));
    if (length < 0 || length >= static_cast<int>(sizeof(text))) return "<bad length " + std::to_string(length) + ">";
    return std::string(text, static_cast<std::size_t>(length));
  }

  std::string Describe() const { return "status " + std::to_string(Status()) + ", last error '" + LastError() + "'"; }

  // Waits for a status other than Connecting (the outcome of a handshake); returns it.
  int Outcome(Milliseconds deadline = 30s) const {
    wsb_test::WaitUntil([&] { return Status() != WS_STATUS_CONNECTING; }, deadline);
    return Status();
  }

  bool Reaches(int status, Milliseconds deadline = 30s) const {
    return wsb_test::WaitUntil([&] { return Status() == status; }, deadline);
  }

  bool WaitForMessage(Milliseconds deadline = 30s) const {
    return wsb_test::WaitUntil([&] { return Api().WsHasMessages() == 1; }, deadline, 1ms);
  }

  // Takes the next message with a buffer of bufferSize bytes; "<no message ...>" when none came.
  std::string Next(std::size_t bufferSize = 4096, Milliseconds deadline = 30s) {
    if (!WaitForMessage(deadline)) return "<no message: " + Describe() + ">";
    if (buffer_.size() < bufferSize) buffer_.resize(bufferSize);
    const int length = Api().WsReadMessage(buffer_.data(), static_cast<int>(bufferSize));
    if (length < 0 || length >= static_cast<int>(bufferSize)) return "<bad length " + std::to_string(length) + ">";
    return std::string(buffer_.data(), static_cast<std::size_t>(length));
  }

  bool Send(const std::u16string& text) { return Api().WsSendMessage(W(text)) == 1; }

 private:
  wsb_test::LoadedLibrary library_;
  std::vector<char> buffer_;
};

// A fresh load of the library for each test, disconnected and unloaded after it.
class LoadedBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bridge_.Load(&error)) << error;
  }
  void TearDown() override {
    if (!bridge_.IsLoaded()) return;
    bridge_.Disconnect();
    bridge_.Unload();
  }

  HostBridge bridge_;
};

// The fault server's record of the connection opened with id=name: "key=value" lines.
class ServerRecord {
 public:
  static ServerRecord Fetch(const std::string& name, const std::string& until = "", int waitSeconds = 15) {
    const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
    std::string error;
    std::string request = "/control/record?id=" + name + "&wait=" + std::to_string(waitSeconds);
    if (!until.empty()) request += "&until=" + until;
    ServerRecord record;
    record.body_ = wsb_test::HttpGet(port, request, Milliseconds((waitSeconds + 10) * 1000), &error);
    if (!error.empty()) record.body_ = "error=" + error + "\n";
    return record;
  }

  // Lets the connection opened with id=name go on as if it had sent "go". True when the server
  // took it.
  static bool Go(const std::string& name) {
    std::string error;
    const std::string body = wsb_test::HttpGet(wsb_test::EnvPort("WSB_FAULT_PORT"), "/control/go?id=" + name, 10s, &error);
    return error.empty() && body == "go\n";
  }

  std::string Get(const std::string& key) const {
    const std::string prefix = key + "=";
    std::size_t at = 0;
    while (at < body_.size()) {
      std::size_t end = body_.find('\n', at);
      if (end == std::string::npos) end = body_.size();
      if (body_.compare(at, prefix.size(), prefix) == 0) return body_.substr(at + prefix.size(), end - at - prefix.size());
      at = end + 1;
    }
    return "<" + key + " missing>";
  }
  long long Number(const std::string& key) const { return std::strtoll(Get(key).c_str(), nullptr, 10); }
  std::string Body() const { return body_; }

  // The last text message the server received, as bytes.
  std::string LastMessage() const {
    const std::string hex = Get("last_hex");
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return bytes;
  }

 private:
  std::string body_;
};

inline std::string UniqueId(const std::string& what) {
  static int counter = 0;
  return what + "-" + std::to_string(++counter);
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A host thread that sends 64 KiB messages to a server that never reads, until a send stays in
// WsSendMessage: the network has taken all it will. Joined when it goes.
class BlockedSender {
 public:
  explicit BlockedSender(const HostBridge& bridge) : bridge_(bridge) {}
  ~BlockedSender() { Join(); }
  BlockedSender(const BlockedSender&) = delete;
  BlockedSender& operator=(const BlockedSender&) = delete;

  // Starts sending; true once a send is under way and none has finished for half a second.
  bool StartAndWaitUntilBlocked(Milliseconds deadline = 60s) {
    thread_ = std::thread([this] {
      const std::u16string message(64 * 1024, u'x');
      for (int i = 0; i < 4096; ++i) {
        inSend_ = true;
        const int result = bridge_.Api().WsSendMessage(W(message));
        inSend_ = false;
        lastResult_ = result;
        if (result == 0) return;
        ++sent_;
      }
    });
    int seen = -1;
    auto unchangedSince = std::chrono::steady_clock::now();
    return wsb_test::WaitUntil(
        [&] {
          if (sent_.load() != seen) {
            seen = sent_.load();
            unchangedSince = std::chrono::steady_clock::now();
          }
          return inSend_.load() && std::chrono::steady_clock::now() - unchangedSince > 500ms;
        },
        deadline, 10ms);
  }

  bool InSend() const { return inSend_.load(); }
  int Sent() const { return sent_.load(); }
  int LastResult() const { return lastResult_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const HostBridge& bridge_;
  std::thread thread_;
  std::atomic<int> sent_{0};
  std::atomic<bool> inSend_{false};
  std::atomic<int> lastResult_{-1};
};

}  // namespace wsb_fault
