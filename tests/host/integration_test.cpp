// Integration tests of the bridge library against real servers (tests/servers/ws_test_server.py,
// started by tests/servers/run_with_servers, which exports the WSB_TEST_* variables used here).
// The library is loaded at run time exactly as a host loads it (library_loader.h); the same source
// builds the Windows test program (run under Wine) and the Linux one.
//
// Every wait is a deadline on something observable; no test sleeps for a fixed time. Calls that
// must not hang run under a HangGuard, which ends the process with a message if they do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library_loader.h"
#include "server_suite.h"
#include "test_support.h"

namespace wsb_test {
namespace {

// ---- Platform facts ------------------------------------------------------------------------

// The error number of a request to a TLS server whose certificate chains to a CA nobody trusts.
// Wine's WinHTTP reports it as ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157); Windows itself and the
// library's Linux provider report a rejected certificate as ERROR_WINHTTP_SECURE_FAILURE (12175).
unsigned long UntrustedCertificateError() {
#if defined(_WIN32)
  return OnWinesWinHttp() ? 12157 : 12175;
#else
  return 12175;
#endif
}

// The error number of a TLS handshake with a server that does not speak TLS: 12157
// (ERROR_WINHTTP_SECURE_CHANNEL_ERROR) under Wine and from the Linux provider alike.
constexpr unsigned long kNoTlsServerError = 12157;

// Wine's WinHTTP fails a receive when a ping carries a payload, so pings sent to the Windows
// build under Wine are empty.
bool PingsMayCarryPayload() { return !OnWinesWinHttp(); }

// ---- Text helpers --------------------------------------------------------------------------

std::string FloodMessage(int index, std::size_t size) {
  char head[16];
  std::snprintf(head, sizeof(head), "%08d", index);
  std::string text(head);
  if (size <= text.size()) return text.substr(0, size);
  return text + std::string(size - text.size(), 'x');
}

std::string BigMessage(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string UniqueId(const std::string& what) {
  static int counter = 0;
  return what + "-" + std::to_string(++counter);
}

// Shows the first difference of two long strings instead of both whole.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  auto around = [at](const std::string& s) {
    std::string part = s.substr(at < 16 ? 0 : at - 16, 48);
    std::string shown;
    for (unsigned char c : part) {
      char hex[8];
      if (c >= 0x20 && c < 0x7f) shown += static_cast<char>(c);
      else { std::snprintf(hex, sizeof(hex), "\\x%02X", c); shown += hex; }
    }
    return shown;
  };
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                       << "; first difference at byte " << at << ": expected \""
                                       << around(expected) << "\", got \"" << around(actual) << "\"";
}

// ---- Environment ---------------------------------------------------------------------------

int Port(const char* name) {
  int port = EnvPort(name);
  if (port == 0) ADD_FAILURE() << name << " is not set: run the tests through tests/servers/run_with_servers";
  return port;
}
int EchoPort() { return Port("WSB_TEST_PORT"); }
int TlsPort() { return Port("WSB_TEST_TLS_PORT"); }

int ControlPort() {
  std::string control = Env("WSB_TEST_SERVER_CONTROL");
  std::size_t colon = control.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(control.c_str() + colon + 1);
}

std::string Control(const std::string& request, Milliseconds timeout = 15s) {
  std::string error;
  std::string body = HttpGet(ControlPort(), request, timeout, &error);
  EXPECT_TRUE(error.empty()) << "control request " << request << ": " << error;
  return body;
}

// The close code the server received on the connection opened with id=name ("none" if none yet).
std::string CloseCodeReceived(const std::string& name) {
  return Control("/control/close-code?id=" + name + "&wait=10");
}

struct SilentCounts {
  int accepted = -1;
  int dropped = -1;
};

SilentCounts Silent() {
  std::string body = Control("/control/silent");
  SilentCounts counts;
  std::sscanf(body.c_str(), "{\"accepted\": %d, \"dropped\": %d}", &counts.accepted, &counts.dropped);
  return counts;
}

// ---- The library, as a host uses it ---------------------------------------------------------

class Bridge {
 public:
  bool Load(std::string* error) { return library_.Load(error); }
  bool IsLoaded() const { return library_.IsLoaded(); }
  bool StillMapped() const { return library_.StillMapped(); }
  const BridgeApi& Api() const { return library_.Api(); }

  void Unload(const std::string& what = "unloading the library", Milliseconds limit = 30s) {
    HangGuard guard(what, limit);
    library_.Unload();
  }

  void Connect(const std::string& host, int port, const std::string& path, bool secure = false) {
    if (!IsLoaded()) {
      ADD_FAILURE() << "the library is not loaded";
      return;
    }
    HangGuard guard("WsConnect", 90s);
    std::u16string host16 = U16(host), path16 = U16(path);
    EXPECT_EQ(1, Api().WsConnect(W(host16), port, W(path16), secure ? 1 : 0));
  }

  void Disconnect() {
    HangGuard guard("WsDisconnect", 90s);
    Api().WsDisconnect();
  }

  int Status() const { return Api().WsGetStatus(); }

  std::string LastError() const {
    char text[600];
    int length = Api().WsGetLastError(text, sizeof(text));
    if (length < 0 || length >= static_cast<int>(sizeof(text))) return "<bad length " + std::to_string(length) + ">";
    return std::string(text, static_cast<std::size_t>(length));
  }

  std::string Describe() const {
    return "status " + std::to_string(Status()) + ", last error '" + LastError() + "'";
  }

  ::testing::AssertionResult ReachesStatus(int status, Milliseconds deadline = 20s) const {
    if (WaitUntil([&] { return Status() == status; }, deadline)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status << " not reached: " << Describe();
  }

  ::testing::AssertionResult ReachesOutcome(int status, const std::string& text, Milliseconds deadline = 20s) const {
    if (WaitUntil([&] { return Status() == status && LastError() == text; }, deadline)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected status " << status << " with '" << text << "', have "
                                         << Describe();
  }

  bool WaitForMessage(Milliseconds deadline = 20s) const {
    return WaitUntil([&] { return Api().WsHasMessages() == 1; }, deadline);
  }

  // Takes the oldest message with a buffer of bufferSize bytes; false when the inbox is empty.
  bool Read(std::string* message, std::size_t bufferSize = 4096) {
    if (Api().WsHasMessages() != 1) return false;
    if (buffer_.size() < bufferSize) buffer_.resize(bufferSize);
    int length = Api().WsReadMessage(buffer_.data(), static_cast<int>(bufferSize));
    EXPECT_GE(length, 0);
    EXPECT_LT(length, static_cast<int>(bufferSize));
    length = std::max(0, std::min(length, static_cast<int>(bufferSize) - 1));
    EXPECT_EQ('\0', buffer_[static_cast<std::size_t>(length)]) << "no NUL after the message";
    message->assign(buffer_.data(), static_cast<std::size_t>(length));
    return true;
  }

  // Waits for the next message and takes it; "<no message>" when none came in time.
  std::string Next(std::size_t bufferSize = 4096, Milliseconds deadline = 20s) {
    std::string message;
    if (!WaitForMessage(deadline) || !Read(&message, bufferSize)) return "<no message: " + Describe() + ">";
    return message;
  }

  bool Send(const std::u16string& text) { return Api().WsSendMessage(W(text)) == 1; }

  ::testing::AssertionResult Echoes(const std::u16string& text, const std::string& utf8) {
    if (!Send(text)) return ::testing::AssertionFailure() << "WsSendMessage failed: " << Describe();
    std::string back = Next(utf8.size() + 16);
    return SameBytes(utf8, back);
  }

 private:
  LoadedLibrary library_;
  std::vector<char> buffer_;
};

// A fresh load of the library for each test, disconnected and unloaded afterwards.
class BridgeTest : public ::testing::Test {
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
  void ConnectEcho(const std::string& path = "/echo") {
    bridge_.Connect("127.0.0.1", EchoPort(), path);
    ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  }

  Bridge bridge_;
};

// ---- Messages ------------------------------------------------------------------------------

using Messages = BridgeTest;

TEST_F(Messages, NonBmpTextComesBackAsFourByteUtf8) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  EXPECT_EQ("Connected", bridge_.LastError());
  const std::u16string text = u"emoji \U0001F600 clef \U0001D11E cjk \u65E5\u672C e\u0301 \u00E9 \U00010348!";
  const std::string utf8 =
      "emoji \xF0\x9F\x98\x80 clef \xF0\x9D\x84\x9E cjk \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81 \xC3\xA9 "
      "\xF0\x90\x8D\x88!";
  EXPECT_TRUE(bridge_.Echoes(text, utf8));
  EXPECT_TRUE(bridge_.Echoes(u"\U0001F600", "\xF0\x9F\x98\x80"));
}

TEST_F(Messages, A200KiBSendComesBackWhole) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  std::u16string text;
  std::string utf8;
  while (utf8.size() < 200 * 1024) {  // 9 UTF-8 bytes for 6 UTF-16 units
    text += u"abc\u00E9\U0001F600";
    utf8 += "abc\xC3\xA9\xF0\x9F\x98\x80";
  }
  EXPECT_TRUE(bridge_.Echoes(text, utf8));
}

TEST_F(Messages, A3MiBMessageArrivesWhole) {
  const std::size_t size = 3 * 1024 * 1024;
  ASSERT_NO_FATAL_FAILURE(ConnectEcho("/big?size=" + std::to_string(size)));
  EXPECT_TRUE(SameBytes(BigMessage(size), bridge_.Next(size + 1, 60s)));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
}

TEST_F(Messages, A3MiBMessageInFragmentsWithPingsEvery10msArrivesWhole) {
  const std::size_t size = 3 * 1024 * 1024;
  ConnectEcho("/big-with-pings?size=" + std::to_string(size) + "&ping_ms=10&ping_payload=" +
              (PingsMayCarryPayload() ? "1" : "0"));
  EXPECT_TRUE(SameBytes(BigMessage(size), bridge_.Next(size + 1, 60s)));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
}

// The server's own pings (Python websockets, random payloads of 0, 1, 4 and 125 bytes; it counts
// only a pong with its ping's payload) are answered and the connection carries on. Not for Wine's
// WinHTTP, which ends the connection at the first ping with a payload.
TEST_F(Messages, ServerPingsWithPayloadsAreAnsweredAndTheConnectionStays) {
  if (!PingsMayCarryPayload()) GTEST_SKIP() << "Wine's WinHTTP fails the receive at a ping with a payload";
  ASSERT_NO_FATAL_FAILURE(ConnectEcho("/pings?count=40&sizes=0,1,4,125"));
  EXPECT_EQ("pongs 40", bridge_.Next());
  EXPECT_TRUE(bridge_.Echoes(u"after the pings", "after the pings"));
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
}

TEST_F(Messages, TwentyThousandMessagesArriveInOrder) {
  const int count = 20000;
  const std::size_t size = 32;
  ASSERT_NO_FATAL_FAILURE(ConnectEcho("/flood?count=" + std::to_string(count) + "&size=" + std::to_string(size)));
  int received = 0;
  std::string message;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (received < count && std::chrono::steady_clock::now() < deadline) {
    if (!bridge_.Read(&message, 64 * 1024)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_EQ(FloodMessage(received, size), message) << "message " << received;
    ++received;
  }
  EXPECT_EQ(count, received) << bridge_.Describe();
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
}

TEST_F(Messages, BinaryMessagesAreSkippedAndTextArrivesExactly) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho("/binary-then-text?text=only%20text%20%E2%82%AC%F0%9F%98%80"));
  EXPECT_EQ("only text \xE2\x82\xAC\xF0\x9F\x98\x80", bridge_.Next());
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
}

TEST_F(Messages, TruncatedReadRemovesTheMessage) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  ASSERT_TRUE(bridge_.Send(u"0123456789"));
  ASSERT_TRUE(bridge_.Send(u"next"));
  ASSERT_TRUE(bridge_.WaitForMessage());
  char small[5] = {'?', '?', '?', '?', '?'};
  EXPECT_EQ(4, bridge_.Api().WsReadMessage(small, sizeof(small)));
  EXPECT_EQ(std::string("0123", 5), std::string(small, 5));
  EXPECT_EQ("next", bridge_.Next());
}

TEST_F(Messages, MessagesStayReadableAfterDisconnect) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  ASSERT_TRUE(bridge_.Send(u"kept"));
  ASSERT_TRUE(bridge_.WaitForMessage());
  bridge_.Disconnect();
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  // The server answered the close at once: a clean end.
  EXPECT_EQ("Server closed WebSocket connection", bridge_.LastError());
  EXPECT_EQ("kept", bridge_.Next(4096, 0ms));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
}

TEST_F(Messages, SeveralMessagesStayReadableInOrderAfterDisconnect) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  const std::vector<std::string> sent{"one", "two", "three"};
  for (const std::string& text : sent) ASSERT_TRUE(bridge_.Send(U16(text)));
  ASSERT_TRUE(bridge_.WaitForMessage());
  bridge_.Disconnect();
  // Those that arrived before the close: at least the first, in the order sent.
  std::vector<std::string> kept;
  std::string message;
  while (kept.size() < 10 && bridge_.Read(&message)) kept.push_back(message);
  ASSERT_GE(kept.size(), 1u);
  ASSERT_LE(kept.size(), sent.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(sent[i], kept[i]);
}

TEST_F(Messages, ConnectWhileConnectedDropsOldMessagesAndTheNewConnectionWorks) {
  const std::string id = UniqueId("reconnect");
  ASSERT_NO_FATAL_FAILURE(ConnectEcho("/echo?id=" + id));
  ASSERT_TRUE(bridge_.Send(u"old"));
  ASSERT_TRUE(bridge_.WaitForMessage());
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
  EXPECT_EQ(0, bridge_.Api().WsHasMessages()) << "a message of the first connection is still there";
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_TRUE(bridge_.Echoes(u"new", "new"));
  EXPECT_EQ("1000", CloseCodeReceived(id)) << "the first connection was not closed with 1000";
}

TEST_F(Messages, ThirtyConnectsInARowEndInOneWorkingConnection) {
  for (int i = 0; i < 30; ++i) bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
  EXPECT_TRUE(bridge_.Echoes(u"after 30 connects", "after 30 connects"));
}

TEST_F(Messages, StatusRightAfterConnectIsConnectingOrConnected) {
  bridge_.Connect("127.0.0.1", Port("WSB_TEST_CLOSED_PORT"), "/");
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_FAILED));
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
  int status = bridge_.Status();
  EXPECT_TRUE(status == WS_STATUS_CONNECTING || status == WS_STATUS_CONNECTED)
      << "right after WsConnect the status was " << status << ", not Connecting or Connected; now "
      << bridge_.Describe();
  EXPECT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
}

TEST_F(Messages, SendIsRefusedWhenNotConnected) {
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"nobody listens")));
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"")));
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(nullptr));
  bridge_.Disconnect();
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"after disconnect")));
}

// ---- Connections that end or never start ----------------------------------------------------

struct EndCase {
  const char* name;
  const char* host;
  const char* portVariable;
  const char* path;
  bool secure;
  int status;
  std::string text;
  bool notForWinesWinHttp = false;
};

std::vector<EndCase> EndCases() {
  const std::string closedPort = "WinHttpSendRequest to '127.0.0.1' failed (Error 12029)";
  const std::string noTls = "WinHttpSendRequest to 'localhost' failed (Error " + std::to_string(kNoTlsServerError) + ")";
  const std::string untrusted =
      "WinHttpSendRequest to 'localhost' failed (Error " + std::to_string(UntrustedCertificateError()) + ")";
  return {
      {"ServerClosesRightAfterUpgrade", "127.0.0.1", "WSB_TEST_PORT", "/close-after-upgrade", false,
       WS_STATUS_DISCONNECTED, "Server closed WebSocket connection"},
      {"UpgradeRefusedWith403", "127.0.0.1", "WSB_TEST_PORT", "/refuse-403", false, WS_STATUS_FAILED,
       "WinHttpWebSocketCompleteUpgrade failed"},
      {"UpgradeAnsweredWith200", "127.0.0.1", "WSB_TEST_PORT", "/answer-200", false, WS_STATUS_FAILED,
       "WinHttpWebSocketCompleteUpgrade failed"},
      {"ClosedPort", "127.0.0.1", "WSB_TEST_CLOSED_PORT", "/echo", false, WS_STATUS_FAILED, closedPort},
      {"TlsToPlainTcpPort", "localhost", "WSB_TEST_PLAIN_TCP_PORT", "/echo", true, WS_STATUS_FAILED, noTls},
      {"TlsToPlainWebSocketPort", "localhost", "WSB_TEST_PORT", "/echo", true, WS_STATUS_FAILED, noTls},
      {"TlsWithUntrustedCertificate", "localhost", "WSB_TEST_UNTRUSTED_TLS_PORT", "/echo", true,
       WS_STATUS_FAILED, untrusted},
      // A certificate of the trusted CA for another name, and one that has expired: rejected as
      // Windows rejects them (12175). Not judged for Wine's WinHTTP.
      {"TlsWithCertificateForAnotherName", "localhost", "WSB_TEST_WRONG_NAME_TLS_PORT", "/echo", true,
       WS_STATUS_FAILED, "WinHttpSendRequest to 'localhost' failed (Error 12175)", true},
      {"TlsWithExpiredCertificate", "localhost", "WSB_TEST_EXPIRED_TLS_PORT", "/echo", true,
       WS_STATUS_FAILED, "WinHttpSendRequest to 'localhost' failed (Error 12175)", true},
      // An IP literal the certificate does not name: the server's names ::1 nowhere (only
      // 127.0.0.1), the other certificate no address at all. Matched by the library itself under
      // Wine, whose certificate policy matches no IP-address name.
      {"TlsToAnIpv6LiteralTheCertificateDoesNotName", "[::1]", "WSB_TEST_TLS_PORT", "/echo", true,
       WS_STATUS_FAILED, "WinHttpSendRequest to '[::1]' failed (Error 12175)", true},
      {"TlsToAnIpv4LiteralTheCertificateDoesNotName", "127.0.0.1", "WSB_TEST_WRONG_NAME_TLS_PORT", "/echo",
       true, WS_STATUS_FAILED, "WinHttpSendRequest to '127.0.0.1' failed (Error 12175)", true},
  };
}

class ConnectionEnds : public BridgeTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConnectionEnds, WithStatusAndText) {
  const EndCase& c = GetParam();
  if (c.notForWinesWinHttp && OnWinesWinHttp()) GTEST_SKIP() << "not judged for Wine's WinHTTP";
  bridge_.Connect(c.host, Port(c.portVariable), c.path, c.secure);
  EXPECT_TRUE(bridge_.ReachesOutcome(c.status, c.text));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"too late")));
}

INSTANTIATE_TEST_SUITE_P(, ConnectionEnds, ::testing::ValuesIn(EndCases()),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---- TLS -----------------------------------------------------------------------------------

using Tls = BridgeTest;

TEST_F(Tls, TrustedServerNamedLocalhostEchoes) {
  bridge_.Connect("localhost", TlsPort(), "/echo", true);
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_EQ("Connected", bridge_.LastError());
  EXPECT_TRUE(bridge_.Echoes(u"secure \U0001F512", "secure \xF0\x9F\x94\x92"));
  std::string big(64 * 1024, 's');
  EXPECT_TRUE(bridge_.Echoes(U16(big), big));
}

// The test server's certificate names 127.0.0.1 among its addresses: a wss:// URL with that
// address is accepted, as Windows and the Linux library accept it. Not for Wine's WinHTTP, which
// never matches an IP-address name.
TEST_F(Tls, AnIpAddressTheCertificateNamesEchoes) {
  if (OnWinesWinHttp()) GTEST_SKIP() << "Wine's WinHTTP matches no IP-address name";
  bridge_.Connect("127.0.0.1", TlsPort(), "/echo", true);
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_TRUE(bridge_.Echoes(u"secure by address", "secure by address"));
}

// ---- Unloading -----------------------------------------------------------------------------

// The bound a FreeLibrary / dlclose with an open connection must keep: the library promises to
// return once the server answers its close frame and after its 3 s wait at most; the rest is
// slack for a slow, loaded machine.
constexpr Milliseconds kQuickUnload = 10s;

class Unload : public ::testing::Test {
 protected:
  void Load() {
    std::string error;
    ASSERT_TRUE(bridge_.Load(&error)) << error;
  }
  Bridge bridge_;
};

// Deadline is only a generous "returned within" bound, checked after the call.
class Deadline {
 public:
  explicit Deadline(Milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  bool Passed() const { return std::chrono::steady_clock::now() > end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

TEST_F(Unload, WhileConnectedReturnsQuicklyAndTheServerGetsClose1000) {
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::string id = UniqueId("unload-connected");
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo?id=" + id);
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  ASSERT_TRUE(bridge_.Echoes(u"before unload", "before unload"));
  Deadline quick(kQuickUnload);
  bridge_.Unload("FreeLibrary while connected");
  EXPECT_FALSE(quick.Passed()) << "unloading took longer than " << kQuickUnload.count() << " ms";
  EXPECT_FALSE(bridge_.StillMapped()) << "the library stayed mapped after its last unload";
  EXPECT_EQ("1000", CloseCodeReceived(id));
}

TEST_F(Unload, AfterDisconnect) {
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::string id = UniqueId("unload-after-disconnect");
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo?id=" + id);
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  bridge_.Disconnect();
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  EXPECT_EQ("1000", CloseCodeReceived(id));
  Deadline quick(kQuickUnload);
  bridge_.Unload("FreeLibrary after WsDisconnect");
  EXPECT_FALSE(quick.Passed());
  EXPECT_FALSE(bridge_.StillMapped());
}

struct EarlyUnloadCase {
  const char* name;
  const char* host;
  const char* portVariable;
  const char* path;
  bool secure;
};

class UnloadRightAfterConnect : public Unload, public ::testing::WithParamInterface<EarlyUnloadCase> {};

TEST_P(UnloadRightAfterConnect, NeitherCrashesNorHangs) {
  const EarlyUnloadCase& c = GetParam();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Load());
    bridge_.Connect(c.host, Port(c.portVariable), c.path, c.secure);
    Deadline bound(6s);
    bridge_.Unload("FreeLibrary right after WsConnect");
    EXPECT_FALSE(bound.Passed());
  }
  // Still a working process and library.
  ASSERT_NO_FATAL_FAILURE(Load());
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_TRUE(bridge_.Echoes(u"still fine", "still fine"));
  bridge_.Unload();
}

INSTANTIATE_TEST_SUITE_P(, UnloadRightAfterConnect,
                         ::testing::Values(EarlyUnloadCase{"Echo", "127.0.0.1", "WSB_TEST_PORT", "/echo", false},
                                           EarlyUnloadCase{"ServerClosing", "127.0.0.1", "WSB_TEST_PORT",
                                                           "/close-after-upgrade", false},
                                           EarlyUnloadCase{"ClosedPort", "127.0.0.1", "WSB_TEST_CLOSED_PORT", "/", false},
                                           EarlyUnloadCase{"Tls", "localhost", "WSB_TEST_TLS_PORT", "/echo", true},
                                           EarlyUnloadCase{"UntrustedTls", "localhost", "WSB_TEST_UNTRUSTED_TLS_PORT",
                                                           "/echo", true}),
                         [](const ::testing::TestParamInfo<EarlyUnloadCase>& info) {
                           return std::string(info.param.name);
                         });

// A host that sees Connected (through WsGetStatus alone) and unloads at once: the handshake's hold
// on the library is gone by then, so the unload is the last one and closes the connection.
TEST_F(Unload, RightWhenConnectedShowsReallyUnloads) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Load());
    const std::string id = UniqueId("unload-at-connected");
    bridge_.Connect("127.0.0.1", EchoPort(), "/echo?id=" + id);
    ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
    bridge_.Unload("FreeLibrary as soon as Connected shows");
    EXPECT_FALSE(bridge_.StillMapped()) << "the library stayed mapped after its last unload";
    EXPECT_EQ("1000", CloseCodeReceived(id));
  }
}

// A host that unloads during a handshake that then succeeds never calls in again: the connected
// worker drops the library's last reference itself, and that unload closes the connection.
TEST_F(Unload, DuringAHandshakeThatSucceedsUnloadsOnceConnected) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Load());
    const std::string id = UniqueId("unload-in-handshake");
    bridge_.Connect("127.0.0.1", EchoPort(), "/echo?id=" + id);
    bridge_.Unload("FreeLibrary right after WsConnect");
    EXPECT_TRUE(WaitUntil([&] { return !bridge_.StillMapped(); }, 20s, 5ms))
        << "the library stayed mapped after the handshake ended";
    EXPECT_EQ("1000", CloseCodeReceived(id));
  }
}

#if defined(_WIN32)
// How the library's threads leave at an unload, told by their exit codes: on Windows through the
// system's thread exit, which takes the result of the entry's last call, SetEvent (TRUE); under
// Wine they terminate themselves (TerminateThread's 0), unless the DLL under test is the test
// build that takes the Windows way there too (WSB_THREAD_EXIT=windows). Either way the unload
// really unloads and every thread ends.
struct ThreadEndCase {
  const char* name;
  bool disconnectFirst;  // the worker then waits parked for the next connection
};

class UnloadEndsTheLibrarysThreads : public Unload, public ::testing::WithParamInterface<ThreadEndCase> {};

TEST_P(UnloadEndsTheLibrarysThreads, ByTheWayOfThePlatform) {
  const bool terminated = RunningUnderWine() && Env("WSB_THREAD_EXIT") != "windows";
  const DWORD expected = terminated ? 0 : TRUE;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Load());
    bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
    ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
    ASSERT_TRUE(bridge_.Echoes(u"before unload", "before unload"));
    if (GetParam().disconnectFirst) bridge_.Disconnect();
    const std::vector<void*> threads = OpenThreadsStartedIn(GetModuleHandleW(DefaultLibraryPath().c_str()));
    EXPECT_GE(threads.size(), 2u) << "the worker and the closing thread:" << DescribeThreads();
    bridge_.Unload("FreeLibrary with the library's threads running");
    EXPECT_FALSE(bridge_.StillMapped()) << "the library stayed mapped after its last unload";
    for (void* thread : threads) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000)) << "a thread of the library did not end";
      DWORD code = STILL_ACTIVE;
      EXPECT_TRUE(GetExitCodeThread(thread, &code));
      EXPECT_EQ(expected, code) << (terminated ? "expected the thread to terminate itself"
                                               : "expected the thread to leave through the system's exit");
      CloseHandle(thread);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, UnloadEndsTheLibrarysThreads,
                         ::testing::Values(ThreadEndCase{"WhileConnected", false},
                                           ThreadEndCase{"AfterDisconnect", true}),
                         [](const ::testing::TestParamInfo<ThreadEndCase>& info) {
                           return std::string(info.param.name);
                         });
#endif

// A load, connect and use the library once, so that the platform's own threads (Wine starts some
// for networking) exist before a thread count is taken.
void WarmUp(Bridge& bridge) {
  std::string error;
  ASSERT_TRUE(bridge.Load(&error)) << error;
  bridge.Connect("localhost", TlsPort(), "/echo", true);
  ASSERT_TRUE(bridge.ReachesStatus(WS_STATUS_CONNECTED));
  ASSERT_TRUE(bridge.Echoes(u"warm", "warm"));
  bridge.Unload();
}

::testing::AssertionResult ThreadsBackTo(int baseline, Milliseconds deadline) {
  if (WaitUntil([&] { return ThreadCount() <= baseline; }, deadline, 10ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ThreadCount() << " threads remain, " << baseline << " before:" << DescribeThreads();
}

TEST_F(Unload, TwoHundredMixedCyclesLeaveAWorkingProcess) {
  ASSERT_NO_FATAL_FAILURE(WarmUp(bridge_));
  const int baseline = ThreadCount();
  const int tlsSlots = FreeTlsSlots();
  const int handles = OpenHandleCount();
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    SetStep("unload cycle " + std::to_string(cycle) + ", case " + std::to_string(cycle % 5));
    ASSERT_NO_FATAL_FAILURE(Load());
    switch (cycle % 5) {
      case 0:  // unload while connected
        bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
        ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
        break;
      case 1:  // unload while connecting
        bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
        break;
      case 2:  // unload after a disconnect, with a message left unread
        bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
        ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
        ASSERT_TRUE(bridge_.Send(u"unread"));
        ASSERT_TRUE(bridge_.WaitForMessage());
        bridge_.Disconnect();
        break;
      case 3:  // unload after or during a failed connection
        bridge_.Connect("127.0.0.1", Port("WSB_TEST_CLOSED_PORT"), "/");
        break;
      case 4:  // unload during a TLS handshake
        bridge_.Connect("localhost", TlsPort(), "/echo", true);
        break;
    }
    bridge_.Unload("FreeLibrary in cycle " + std::to_string(cycle));
  }
  ASSERT_NO_FATAL_FAILURE(Load());
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_TRUE(bridge_.Echoes(u"after 200 cycles", "after 200 cycles"));
  bridge_.Unload();
  EXPECT_TRUE(ThreadsBackTo(baseline, 10s));
  // Every load must give back what it took, or a host that reloads the library often runs out.
  EXPECT_EQ(tlsSlots, FreeTlsSlots()) << "thread-local storage slots lost over 201 loads";
  EXPECT_LE(OpenHandleCount(), handles + 16) << "handles (or descriptors) left open over 201 loads, "
                                             << handles << " before";
}

TEST_F(Unload, WhileStuckInHandshakeReturnsAndTheProcessSurvivesTheWorkerWakingLater) {
  ASSERT_NO_FATAL_FAILURE(WarmUp(bridge_));
  const int baseline = ThreadCount();
  const SilentCounts before = Silent();
  ASSERT_GE(before.accepted, 0);

  ASSERT_NO_FATAL_FAILURE(Load());
  bridge_.Connect("127.0.0.1", Port("WSB_TEST_SILENT_PORT"), "/");
  // The server has the connection: the worker now waits for an answer that never comes.
  ASSERT_TRUE(WaitUntil([&] { return Silent().accepted > before.accepted; }, 10s, 10ms));
  EXPECT_EQ(WS_STATUS_CONNECTING, bridge_.Status()) << bridge_.Describe();

  Deadline fewSeconds(6s);
  bridge_.Unload("FreeLibrary during a stuck handshake", 60s);
  EXPECT_FALSE(fewSeconds.Passed()) << "unloading during a stuck handshake took more than 6 s";

  // The server drops the connection some seconds after accepting it; the stuck worker wakes then,
  // with the library unloaded. The process goes on meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return Silent().dropped > before.dropped; }, 20s, 20ms));
  EXPECT_TRUE(ThreadsBackTo(baseline, 20s)) << "the stuck worker did not end after the server dropped it";
  // Once its handshake has ended, the library unloads itself.
  EXPECT_TRUE(WaitUntil([&] { return !bridge_.StillMapped(); }, 20s, 20ms))
      << "the library stayed mapped after the stuck handshake ended";

  // Still a working process, and the library loads and works again.
  ASSERT_NO_FATAL_FAILURE(Load());
  bridge_.Connect("127.0.0.1", EchoPort(), "/echo");
  ASSERT_TRUE(bridge_.ReachesStatus(WS_STATUS_CONNECTED));
  EXPECT_TRUE(bridge_.Echoes(u"after the stuck handshake", "after the stuck handshake"));
  bridge_.Unload();
}

// The first TLS connection of a process, unloaded while connected right after an echo. Closing a
// process's first TLS connection may need the loader lock (Wine's WinHTTP resolves a delay-loaded
// import of its TLS code then), which the unload holds: the unload must neither wait for it nor
// leave the library pinned. Run in a fresh process, since only the first such close does it.
TEST_F(Unload, WhileConnectedOverTheFirstTlsConnectionOfAProcess) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string error;
    ASSERT_EQ(0, RunSelf({"--child=unload-after-first-tls-echo"}, 30s, &error)) << error;
  }
}

// ---- A host process that ends with the library in use --------------------------------------

// The child's side: connect (or get stuck connecting), then end the process without WsDisconnect
// or unloading. Exit codes other than 0 tell where the child gave up.
int RunChild(const std::string& mode) {
  SetStep("child " + mode);
  auto* library = new LoadedLibrary();  // never freed: the process exit alone must be enough
  std::string error;
  if (!library->Load(&error)) {
    std::fprintf(stderr, "child: %s\n", error.c_str());
    return 10;
  }
  const BridgeApi& api = library->Api();
  if (mode == "exit-while-connected") {
    std::u16string host = u"127.0.0.1", path = u"/echo";
    api.WsConnect(W(host), EnvPort("WSB_TEST_PORT"), W(path), 0);
    if (!WaitUntil([&] { return api.WsGetStatus() == WS_STATUS_CONNECTED; }, 20s)) return 11;
    if (api.WsSendMessage(W(u"child")) != 1) return 12;
    if (!WaitUntil([&] { return api.WsHasMessages() == 1; }, 20s)) return 13;
    return api.WsGetStatus() == WS_STATUS_CONNECTED ? 0 : 14;
  }
  if (mode == "unload-after-first-tls-echo") {
    std::u16string host = u"localhost", path = u"/echo";
    api.WsConnect(W(host), TlsPort(), W(path), 1);
    if (!WaitUntil([&] { return api.WsGetStatus() == WS_STATUS_CONNECTED; }, 20s)) return 11;
    if (api.WsSendMessage(W(u"first")) != 1) return 12;
    if (!WaitUntil([&] { return api.WsHasMessages() == 1; }, 20s)) return 13;
    const auto start = std::chrono::steady_clock::now();
    library->Unload();
    if (std::chrono::steady_clock::now() - start > 10s) return 15;
    if (library->StillMapped()) return 16;  // pinned: the unload gave up on something
    return 0;
  }
  if (mode == "exit-while-handshake-stuck") {
    std::string ignored;
    std::string body = HttpGet(ControlPort(), "/control/silent", 10s, &ignored);
    int accepted = -1, dropped = -1;
    std::sscanf(body.c_str(), "{\"accepted\": %d, \"dropped\": %d}", &accepted, &dropped);
    std::u16string host = u"127.0.0.1", path = u"/";
    api.WsConnect(W(host), EnvPort("WSB_TEST_SILENT_PORT"), W(path), 0);
    bool stuck = WaitUntil([&] {
      int now = -1;
      std::string reply = HttpGet(ControlPort(), "/control/silent", 10s, &ignored);
      std::sscanf(reply.c_str(), "{\"accepted\": %d", &now);
      return accepted >= 0 && now > accepted;
    }, 10s, 10ms);
    if (!stuck) return 11;
    return api.WsGetStatus() == WS_STATUS_CONNECTING ? 0 : 14;
  }
  return 2;
}

struct ExitCase {
  const char* name;
  const char* mode;
};

class HostExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HostExit, EndsAtOnceWithExitCodeZero) {
  std::string error;
  // The child needs well under a second for its work; the bound is for an exit that hangs.
  int code = RunSelf({std::string("--child=") + GetParam().mode}, 20s, &error);
  EXPECT_EQ(0, code) << error;
}

INSTANTIATE_TEST_SUITE_P(, HostExit,
                         ::testing::Values(ExitCase{"WhileConnected", "exit-while-connected"},
                                           ExitCase{"WhileHandshakeStuck", "exit-while-handshake-stuck"}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wsb_test

namespace {
bool runningAsChild = false;
}

// A child ends the process with the library in use on purpose, so what it leaves behind is no
// leak: LeakSanitizer, where the tests run under it, stays quiet for the child.
extern "C" int __lsan_is_turned_off() { return runningAsChild ? 1 : 0; }

int main(int argc, char** argv) {
  wsb_test::ReportCrashes();
  const std::string childFlag = "--child=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], childFlag.c_str(), childFlag.size()) == 0) {
      runningAsChild = true;
      return wsb_test::RunChild(argv[i] + childFlag.size());
    }
  }
  return wsb_test::RunServerSuite(argc, argv, "WSB_TEST_PORT", "tests/servers/run_with_servers");
}
