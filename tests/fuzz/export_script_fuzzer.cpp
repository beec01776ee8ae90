// Replays arbitrary scripts of export calls against the bridge over the scriptable platform double
// (tests/native/fake_platform.h): connects whose handshake fails at any stage, receives of any
// kind and order, sends of any UTF-16 (unpaired surrogates included), reads and last-error calls
// with any buffer size, disconnects and connects in any order.
//
// The input is a list of phases. Each phase scripts the platform (a handshake stage that fails, a
// status code, what the server "sends"), connects, then runs host calls. A model of the phase says
// what the host must see: the status it may show, the last-error text once the worker is done,
// and the messages in order (the host's reads must be a prefix of them, all of them once the
// connection ended by itself). Buffers are exactly the size the host promises, so AddressSanitizer
// sees a write of one byte too many.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/inbox.h"
#include "fake_platform.h"
#include "fuzz_check.h"
#include "orvanel_wsbridge32.h"
#include "reference_utf8.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Unit() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::string Bytes(std::size_t count) {
    std::string out;
    while (count-- > 0 && !Done()) out += static_cast<char>(Byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// UTF-16 to UTF-8 the plain way, up to the first NUL; an unpaired surrogate becomes U+FFFD.
std::string ReferenceUtf8(const std::u16string& text) {
  return wsb_test::ReferenceUtf8(text.substr(0, text.find(u'\0')));
}

// The host as the failure text shows it: UTF-8, cut at 127 bytes without splitting a character.
std::string HostInText(const std::u16string& host) {
  std::string out;
  for (std::size_t i = 0; i < host.size();) {
    std::size_t units = 1;
    if (host[i] >= 0xD800 && host[i] <= 0xDBFF && i + 1 < host.size() && host[i + 1] >= 0xDC00 &&
        host[i + 1] <= 0xDFFF) {
      units = 2;
    }
    const std::string one = ReferenceUtf8(host.substr(i, units));
    if (out.size() + one.size() > 127) break;
    out += one;
    i += units;
  }
  return out;
}

std::u16string Host(std::uint8_t pick) {
  switch (pick % 6) {
    case 0:
      return u"example.test";
    case 1:
      return u"";
    case 2:
      return std::u16string(300, u'h');
    case 3:
      return std::u16string(100, u'\u00E9');
    case 4: {
      std::u16string host;
      for (int i = 0; i < 40; ++i) host += u"\U0001F600";
      return host + u'\xD800';
    }
    default:
      return u"[::1]";
  }
}

std::u16string Text(Input& in) {
  std::u16string text;
  const int units = in.Byte() % 24;
  for (int i = 0; i < units; ++i) {
    const std::uint8_t kind = in.Byte();
    switch (kind % 8) {
      case 0:
        text += static_cast<char16_t>(0xD800 + (in.Byte() & 0x3FF));  // high surrogate
        break;
      case 1:
        text += static_cast<char16_t>(0xDC00 + (in.Byte() & 0x3FF));  // low surrogate
        break;
      case 2:
        text += static_cast<char16_t>(in.Unit());
        break;
      case 3:
        text += (kind & 0x80) ? u'\0' : u'\u00E9';
        break;
      default:
        text += static_cast<char16_t>(0x20 + kind % 0x5F);
        break;
    }
  }
  return text;
}

const int kSizes[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 8, 17, 64, 511, 512, 513, 4096, 65537, 1 << 18};

int Size(Input& in) { return kSizes[in.Byte() % (sizeof(kSizes) / sizeof(kSizes[0]))]; }

bool WaitFor(int (*status)(), bool (*done)(int), int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done(status())) return true;
    std::this_thread::yield();
  }
  return done(status());
}

bool IsFinal(int status) { return status == WS_STATUS_DISCONNECTED || status == WS_STATUS_FAILED; }

struct Phase {
  bool handshakeFails = false;
  bool ends = false;                   // the scripted receives end the connection by themselves
  std::string finalText;               // the last-error text once the worker is done
  std::vector<std::string> messages;   // what the host must read, in order
  std::size_t read = 0;                // how many of them the host has taken
  bool modelled = true;                // false once a reconnect made the rest unknowable
  bool sendFails = false;
};

// Reads once with a buffer of exactly bufferSize bytes and checks the result against the model.
void Read(Phase& phase, int bufferSize) {
  const int hadMessage = WsHasMessages();
  const int statusBefore = WsGetStatus();
  if (bufferSize <= 0) {
    char probe[8];
    std::memset(probe, 0x5A, sizeof(probe));
    CHECK(WsReadMessage(probe, bufferSize) == 0);
    for (char c : probe) CHECK(c == 0x5A);
    CHECK(WsReadMessage(nullptr, bufferSize) == 0);
    if (hadMessage) CHECK(WsHasMessages() == 1);  // nothing was taken
    return;
  }
  CHECK(WsReadMessage(nullptr, bufferSize) == 0);
  // With nothing waiting while the worker may still deliver, a read could take a message that
  // arrives meanwhile without the model knowing it: such reads are left out.
  if (phase.modelled && hadMessage == 0 && !IsFinal(statusBefore)) return;
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(bufferSize)]);
  const int n = WsReadMessage(buffer.get(), bufferSize);
  CHECK(n >= 0 && n < bufferSize);
  CHECK(buffer[static_cast<std::size_t>(n)] == '\0');
  const std::string got(buffer.get(), static_cast<std::size_t>(n));
  if (!phase.modelled) return;
  // A message was taken for sure when one was waiting before the call (only this thread takes);
  // none when the inbox was empty and final (the worker done) before it.
  const bool took = hadMessage == 1 || n > 0;
  if (!took) {
    if (IsFinal(statusBefore)) CHECK(phase.read == phase.messages.size() || !phase.ends);
    return;
  }
  CHECK(phase.read < phase.messages.size());
  const std::string& expected = phase.messages[phase.read++];
  const std::size_t fits = std::min(expected.size(), static_cast<std::size_t>(bufferSize) - 1);
  CHECK(got == expected.substr(0, fits));
}

void LastError(const Phase& phase, int bufferSize) {
  const int status = WsGetStatus();
  if (bufferSize <= 0) {
    char probe[8];
    std::memset(probe, 0x5A, sizeof(probe));
    CHECK(WsGetLastError(probe, bufferSize) == 0);
    for (char c : probe) CHECK(c == 0x5A);
    CHECK(WsGetLastError(nullptr, bufferSize) == 0);
    return;
  }
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(bufferSize)]);
  const int n = WsGetLastError(buffer.get(), bufferSize);
  CHECK(n >= 0 && n < bufferSize && n <= 511);
  CHECK(buffer[static_cast<std::size_t>(n)] == '\0');
  CHECK(std::strlen(buffer.get()) == static_cast<std::size_t>(n));
  if (phase.modelled && IsFinal(status) && (phase.handshakeFails || phase.ends)) {
    const std::string expected = phase.finalText.substr(0, static_cast<std::size_t>(bufferSize) - 1);
    CHECK(std::string(buffer.get(), static_cast<std::size_t>(n)) == expected);
  }
}

void Send(const Phase& phase, const std::u16string& text) {
  const std::size_t before = fake::Sent().size();
  const int statusBefore = WsGetStatus();
  const int result = WsSendMessage(reinterpret_cast<const WsChar16*>(text.c_str()));
  const std::vector<fake::SentMessage> sent = fake::Sent();
  const std::string utf8 = ReferenceUtf8(text);
  CHECK(result == 0 || result == 1);
  if (utf8.empty() || phase.sendFails || phase.handshakeFails || IsFinal(statusBefore)) CHECK(result == 0);
  if (result == 1) {
    CHECK(sent.size() == before + 1);
    CHECK(sent.back().type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
    CHECK(sent.back().bytes == utf8);
  } else {
    CHECK(sent.size() == before);
  }
}

void RunPhase(Input& in) {
  Phase phase;
  fake::Reset();

  // The handshake.
  const std::uint8_t stage = in.Byte() % 16;
  static const char* const kStages[] = {"WinHttpOpen", "WinHttpConnect", "WinHttpOpenRequest", "WinHttpSetOption",
                                        "WinHttpSendRequest", "WinHttpReceiveResponse", "WinHttpQueryHeaders",
                                        "WinHttpWebSocketCompleteUpgrade"};
  const std::u16string host = Host(in.Byte());
  const DWORD sendError = 12000 + in.Byte();
  if (stage < 8) {
    fake::FailOperation(kStages[stage], stage == 4 ? sendError : 6);
    phase.handshakeFails = true;
    static const char* const kTexts[] = {"WinHttpOpen failed", "WinHttpConnect failed", "WinHttpOpenRequest failed",
                                         "WinHttpSetOption WebSocket upgrade failed", "",
                                         "WinHttpReceiveResponse failed", "WinHttpWebSocketCompleteUpgrade failed",
                                         "WinHttpWebSocketCompleteUpgrade failed"};
    phase.finalText = stage == 4 ? "WinHttpSendRequest to '" + HostInText(host) + "' failed (Error " +
                                       std::to_string(sendError) + ")"
                                 : kTexts[stage];
  } else if (stage == 8) {
    fake::SetStatusCode(200 + in.Byte());  // anything but 101
    phase.handshakeFails = true;
    phase.finalText = "WinHttpWebSocketCompleteUpgrade failed";
  }
  if (in.Byte() & 1) {
    fake::FailOperation("WinHttpWebSocketSend", 12030);
    phase.sendFails = true;
  }

  // What the "server" sends, and what the host must get from it.
  if (!phase.handshakeFails) {
    std::string accumulated;
    const int steps = in.Byte() % 10;
    for (int i = 0; i < steps && !phase.ends; ++i) {
      const std::uint8_t kind = in.Byte();
      const std::size_t length = (kind & 0x80) ? in.Byte() * 64u : in.Byte() % 24u;
      std::string bytes = in.Bytes(length);
      switch (kind % 8) {
        case 0:
        case 1:
          fake::QueueReceive({0, bytes, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
          phase.messages.push_back(accumulated + bytes);
          accumulated.clear();
          break;
        case 2:
          fake::QueueReceive({0, bytes, WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE});
          accumulated += bytes;
          break;
        case 3:
          fake::QueueReceive({0, bytes, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE});
          break;
        case 4:
          fake::QueueReceive({0, bytes, WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE});
          break;
        case 5:
          fake::QueueReceive({0, "", WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE});
          phase.ends = true;
          phase.finalText = "Server closed WebSocket connection";
          break;
        case 6: {
          static const DWORD kErrors[] = {12030, 12152, 12017, 8, 6};
          const DWORD error = kErrors[in.Byte() % 5];
          fake::QueueReceive({error, "", WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
          phase.ends = true;
          phase.finalText = "WebSocketReceive failed (Error " + std::to_string(error) + ")";
          break;
        }
        default:
          fake::QueueText("");
          phase.messages.push_back(accumulated);
          accumulated.clear();
          break;
      }
    }
  }

  const std::u16string path = (in.Byte() & 1) ? u"/path with space" : u"";
  const int port = static_cast<int>(in.Unit()) - 1000;
  CHECK(WsConnect(reinterpret_cast<const WsChar16*>(host.c_str()), port,
                  reinterpret_cast<const WsChar16*>(path.c_str()), in.Byte() & 1) == 1);
  // The worker marks itself Connecting before WsConnect returns; only a phase that ends by itself
  // can be back at Disconnected this early.
  CHECK(WsGetStatus() != WS_STATUS_DISCONNECTED || phase.ends);

  const int calls = in.Byte() % 24;
  for (int i = 0; i < calls && !in.Done(); ++i) {
    const int status = WsGetStatus();
    CHECK(status >= 0 && status <= 3);
    if (phase.modelled) {
      if (phase.handshakeFails) CHECK(status == WS_STATUS_CONNECTING || status == WS_STATUS_FAILED);
      if (!phase.handshakeFails) CHECK(status != WS_STATUS_FAILED);
      if (!phase.handshakeFails && !phase.ends) CHECK(status == WS_STATUS_CONNECTING || status == WS_STATUS_CONNECTED);
    }
    switch (in.Byte() % 8) {
      case 0: {
        const int has = WsHasMessages();
        CHECK(has == 0 || has == 1);
        break;
      }
      case 1:
      case 2:
        Read(phase, Size(in));
        break;
      case 3:
        LastError(phase, Size(in));
        break;
      case 4:
        Send(phase, Text(in));
        break;
      case 5:
        // Waits for the worker to be done where the phase ends by itself, then checks all of it.
        if (phase.modelled && (phase.handshakeFails || phase.ends)) {
          CHECK(WaitFor(WsGetStatus, IsFinal));
          CHECK(WsGetStatus() == (phase.handshakeFails ? WS_STATUS_FAILED : WS_STATUS_DISCONNECTED));
          LastError(phase, 600);
          while (WsHasMessages() == 1) Read(phase, 1 << 18);
          CHECK(phase.read == phase.messages.size());
        }
        break;
      case 6:
        if ((in.Byte() & 7) == 0) {  // connect again while this one runs: stops it first
          // (What the old connection delivered is dropped; the new one may deliver at once what is
          // left of the script, so the inbox is not checked here.)
          CHECK(WsConnect(reinterpret_cast<const WsChar16*>(host.c_str()), port, nullptr, 0) == 1);
          phase.modelled = false;
        }
        break;
      default:
        std::this_thread::yield();
        break;
    }
  }

  WsDisconnect();
  CHECK(WsGetStatus() == WS_STATUS_DISCONNECTED);
  // Messages that arrived stay readable after the disconnect, in order.
  while (WsHasMessages() == 1) Read(phase, 1 << 18);
  if (phase.modelled && phase.ends) CHECK(phase.read <= phase.messages.size());
  CHECK(fake::OpenHandleCount() == 0);
  const std::vector<std::string> faults = fake::Faults();
  if (!faults.empty()) {
    std::fprintf(stderr, "platform double saw a fault: %s\n", faults.front().c_str());
    std::abort();
  }
  CHECK(fake::MaxConcurrentSends() <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  WsDisconnect();
  ClearInbox();
  SetLastErrorText("");
  for (int phase = 0; phase < 6 && !in.Done(); ++phase) RunPhase(in);
  WsDisconnect();
  fake::Reset();
  return 0;
}
