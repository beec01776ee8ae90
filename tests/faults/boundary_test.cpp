// Bad input at the boundary: every export with every class of argument, through the library as
// a host loads it, on both flavours. The fault server (fault_server.py) is the peer: it echoes
// and records what it received, so each case can check what reached the network too.
//
// bufferSize is the host's promise that its buffer holds that many bytes. Where a buffer of the
// promised size cannot be had (INT_MAX in a 32-bit process) the cases use sizes the buffer really
// has, and check that nothing after the terminator was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host_bridge.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace wsb_fault {
namespace {

constexpr unsigned char kCanary = 0xA5;

int FaultPort() {
  const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
  if (port == 0) ADD_FAILURE() << "WSB_FAULT_PORT is not set: run through tests/faults/run_with_fault_server";
  return port;
}
int ClosedPort() { return wsb_test::EnvPort("WSB_FAULT_CLOSED_PORT"); }

std::string ClosedPortText(const std::string& host = "127.0.0.1") {
  return "WinHttpSendRequest to '" + host + "' failed (Error 12029)";
}

// True when bytes [from, to) of buffer all still hold the canary.
::testing::AssertionResult Untouched(const std::vector<unsigned char>& buffer, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < buffer.size(); ++i) {
    if (buffer[i] != kCanary) {
      return ::testing::AssertionFailure() << "byte " << i << " was written (0x" << std::hex
                                           << static_cast<int>(buffer[i]) << "), bytes " << std::dec << from
                                           << ".." << to << " should be untouched";
    }
  }
  return ::testing::AssertionSuccess();
}

char* Chars(std::vector<unsigned char>& buffer) { return reinterpret_cast<char*>(buffer.data()); }

class Boundary : public LoadedBridgeTest {
 protected:
  // Connects to the fault server's echo and waits until connected.
  void ConnectEcho(const std::string& id = "echo") {
    bridge_.Connect("127.0.0.1", FaultPort(), "/ok?id=" + id);
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  }

  // Sends text and waits until its echo is waiting in the inbox.
  void SendAndAwaitEcho(const std::u16string& text) {
    ASSERT_TRUE(bridge_.Send(text)) << bridge_.Describe();
    ASSERT_TRUE(bridge_.WaitForMessage()) << bridge_.Describe();
  }

  // Fails a connection on purpose so that the last-error text is a known, long-ish one.
  std::string FailOnClosedPort() {
    bridge_.Connect("127.0.0.1", ClosedPort(), "/");
    EXPECT_EQ(WS_STATUS_FAILED, bridge_.Outcome()) << bridge_.Describe();
    return bridge_.LastError();
  }

};

// ---- A fresh library --------------------------------------------------------------------------

TEST_F(Boundary, FreshLibraryHasNothingAndSaysNothing) {
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
  std::vector<unsigned char> buffer(32, kCanary);
  EXPECT_EQ(0, bridge_.Api().WsGetLastError(Chars(buffer), 32));
  EXPECT_EQ(0, buffer[0]);
  std::vector<unsigned char> message(32, kCanary);
  EXPECT_EQ(0, bridge_.Api().WsReadMessage(Chars(message), 32));
  EXPECT_EQ(0, message[0]);
  EXPECT_TRUE(Untouched(message, 1, 32));
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"not connected")));
}

TEST_F(Boundary, DisconnectWithoutAConnectionAndTwice) {
  bridge_.Disconnect();
  bridge_.Disconnect();
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
  EXPECT_EQ("", bridge_.LastError());
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  bridge_.Disconnect();
  bridge_.Disconnect();
  EXPECT_EQ(WS_STATUS_DISCONNECTED, bridge_.Status());
}

// ---- WsReadMessage ----------------------------------------------------------------------------

TEST_F(Boundary, ReadWithNullBufferOrNonPositiveSizeTouchesNothingAndKeepsTheMessage) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"keep me"));
  for (int size : {0, 1, 100, -1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(0, bridge_.Api().WsReadMessage(nullptr, size)) << "null buffer, size " << size;
  }
  std::vector<unsigned char> buffer(64, kCanary);
  for (int size : {0, -1, -64, INT_MIN}) {
    EXPECT_EQ(0, bridge_.Api().WsReadMessage(Chars(buffer), size)) << "size " << size;
    EXPECT_TRUE(Untouched(buffer, 0, buffer.size())) << "size " << size;
  }
  EXPECT_EQ(1, bridge_.Api().WsHasMessages()) << "a refused read took the message";
  EXPECT_EQ("keep me", bridge_.Next());
}

TEST_F(Boundary, ReadWithSizeOneWritesOnlyTheNulAndTakesTheMessage) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"dropped"));
  std::vector<unsigned char> buffer(16, kCanary);
  EXPECT_EQ(0, bridge_.Api().WsReadMessage(Chars(buffer), 1));
  EXPECT_EQ(0, buffer[0]);
  EXPECT_TRUE(Untouched(buffer, 1, buffer.size()));
  EXPECT_EQ(0, bridge_.Api().WsHasMessages()) << "the message is removed even when nothing of it fitted";
}

TEST_F(Boundary, ReadCutsAtSizeMinusOneAndWritesNothingBeyondTheNul) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  const std::string text = "0123456789";  // 10 bytes
  struct Case {
    int size;
    int expected;
  };
  for (const Case c : {Case{2, 1}, Case{10, 9}, Case{11, 10}, Case{12, 10}, Case{64, 10}}) {
    SCOPED_TRACE("bufferSize " + std::to_string(c.size));
    ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(U16(text)));
    std::vector<unsigned char> buffer(static_cast<std::size_t>(c.size) + 32, kCanary);
    const int n = bridge_.Api().WsReadMessage(Chars(buffer), c.size);
    ASSERT_EQ(c.expected, n);
    EXPECT_EQ(text.substr(0, static_cast<std::size_t>(n)), std::string(Chars(buffer), static_cast<std::size_t>(n)));
    EXPECT_EQ(0, buffer[static_cast<std::size_t>(n)]);
    EXPECT_TRUE(Untouched(buffer, static_cast<std::size_t>(n) + 1, buffer.size()));
  }
  EXPECT_EQ(0, bridge_.Api().WsHasMessages());
}

TEST_F(Boundary, ReadOfAnEmptyInboxWritesOnlyTheNul) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  std::vector<unsigned char> buffer(16, kCanary);
  EXPECT_EQ(0, bridge_.Api().WsReadMessage(Chars(buffer), 16));
  EXPECT_EQ(0, buffer[0]);
  EXPECT_TRUE(Untouched(buffer, 1, buffer.size()));
}

#if !defined(_WIN32)
// A real buffer of INT_MAX bytes: address space only, so the pages the library writes can be
// counted afterwards (the canaries are on the first and the last page).
class HugeBuffer {
 public:
  HugeBuffer() {
    void* mapped = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    data_ = static_cast<unsigned char*>(mapped);
    std::memset(data_, kCanary, 4096);
    std::memset(data_ + kSize - 4096, kCanary, 4096);
  }
  ~HugeBuffer() {
    if (data_ != nullptr) munmap(data_, kSize);
  }
  bool Valid() const { return data_ != nullptr; }
  char* Chars() { return reinterpret_cast<char*>(data_); }
  unsigned char operator[](std::size_t i) const { return data_[i]; }
  // Pages of the mapping that have been written (or read) by anyone.
  std::size_t ResidentPages() const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency((kSize + page - 1) / page);
    if (mincore(data_, kSize, residency.data()) != 0) return 0;
    std::size_t count = 0;
    for (unsigned char r : residency) count += r & 1;
    return count;
  }
  static constexpr std::size_t kSize = static_cast<std::size_t>(INT_MAX);

 private:
  unsigned char* data_ = nullptr;
};

TEST_F(Boundary, ReadWithAnIntMaxBufferWritesOnlyTheMessageAndTheNul) {
  HugeBuffer buffer;
  ASSERT_TRUE(buffer.Valid()) << "could not map INT_MAX bytes";
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"fits easily"));
  const std::size_t before = buffer.ResidentPages();
  EXPECT_EQ(11, bridge_.Api().WsReadMessage(buffer.Chars(), INT_MAX));
  EXPECT_EQ("fits easily", std::string(buffer.Chars(), 11));
  EXPECT_EQ(0, buffer[11]);
  for (std::size_t i = 12; i < 4096; ++i) ASSERT_EQ(kCanary, buffer[i]) << "byte " << i;
  EXPECT_EQ(kCanary, buffer[HugeBuffer::kSize - 1]);
  EXPECT_EQ(before, buffer.ResidentPages()) << "pages beyond the message were written";
}
#endif

// ---- WsGetLastError ---------------------------------------------------------------------------

TEST_F(Boundary, LastErrorWithNullBufferOrNonPositiveSizeTouchesNothing) {
  FailOnClosedPort();
  for (int size : {0, 1, 600, -1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(0, bridge_.Api().WsGetLastError(nullptr, size)) << "null buffer, size " << size;
  }
  std::vector<unsigned char> buffer(64, kCanary);
  for (int size : {0, -1, -64, INT_MIN}) {
    EXPECT_EQ(0, bridge_.Api().WsGetLastError(Chars(buffer), size)) << "size " << size;
    EXPECT_TRUE(Untouched(buffer, 0, buffer.size())) << "size " << size;
  }
}

TEST_F(Boundary, LastErrorIsCutAtSizeMinusOne) {
  const std::string text = FailOnClosedPort();
  ASSERT_EQ(ClosedPortText(), text);
  const int length = static_cast<int>(text.size());
  for (int size : {1, 2, 5, length, length + 1, length + 2, 512, 600}) {
    SCOPED_TRACE("bufferSize " + std::to_string(size));
    std::vector<unsigned char> buffer(static_cast<std::size_t>(size) + 32, kCanary);
    const int n = bridge_.Api().WsGetLastError(Chars(buffer), size);
    const int expected = std::min(length, size - 1);
    ASSERT_EQ(expected, n);
    EXPECT_EQ(text.substr(0, static_cast<std::size_t>(n)), std::string(Chars(buffer), static_cast<std::size_t>(n)));
    EXPECT_EQ(0, buffer[static_cast<std::size_t>(n)]);
    EXPECT_TRUE(Untouched(buffer, static_cast<std::size_t>(size), buffer.size())) << "written beyond bufferSize";
  }
}

// After the text, every byte up to bufferSize - 1 is a NUL and nothing past bufferSize is
// written: the host's size is its promise about the buffer, and the whole of it is cleared, so a
// host that reads the buffer as a fixed field never sees stale bytes after the text.
TEST_F(Boundary, LastErrorClearsTheRestOfTheBufferAndNothingBeyondIt) {
  const std::string text = FailOnClosedPort();
  const int length = static_cast<int>(text.size());
  for (int size : {length + 2, 64, 512, 600, 4096, 1 << 20}) {
    SCOPED_TRACE("bufferSize " + std::to_string(size));
    std::vector<unsigned char> buffer(static_cast<std::size_t>(size) + 64, kCanary);
    const int n = bridge_.Api().WsGetLastError(Chars(buffer), size);
    ASSERT_EQ(length, n);
    EXPECT_EQ(text, std::string(Chars(buffer), static_cast<std::size_t>(n)));
    const auto end = buffer.begin() + size;
    EXPECT_EQ(end, std::find_if(buffer.begin() + n, end, [](unsigned char c) { return c != 0; }))
        << "a byte between the text and bufferSize is not a NUL";
    EXPECT_TRUE(Untouched(buffer, static_cast<std::size_t>(size), buffer.size())) << "written beyond bufferSize";
  }
}

// ---- WsSendMessage ----------------------------------------------------------------------------

TEST_F(Boundary, NullAndEmptyTextAreRefusedAndNothingReachesTheServer) {
  const std::string id = UniqueId("send-null");
  ASSERT_NO_FATAL_FAILURE(ConnectEcho(id));
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(nullptr));
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(W(u"")));
  const WsChar16 justNul[2] = {0, 'x'};  // ends at the first NUL: empty
  EXPECT_EQ(0, bridge_.Api().WsSendMessage(justNul));
  ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"x"));
  EXPECT_EQ("x", bridge_.Next());
  EXPECT_EQ(1, ServerRecord::Fetch(id, "messages:1").Number("messages")) << "a refused send reached the server";
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status());
}

TEST_F(Boundary, TextEndsAtTheFirstNul) {
  ASSERT_NO_FATAL_FAILURE(ConnectEcho());
  const WsChar16 text[] = {'a', 'b', 0, 'c', 'd', 0};
  ASSERT_EQ(1, bridge_.Api().WsSendMessage(text));
  EXPECT_EQ("ab", bridge_.Next());
}

struct SurrogateCase {
  const char* name;
  std::u16string text;
  std::string utf8;
};

class Surrogates : public Boundary, public ::testing::WithParamInterface<SurrogateCase> {};

// An unpaired surrogate goes out as U+FFFD (EF BF BD), so the server always gets valid UTF-8 and
// the connection stays open.
TEST_P(Surrogates, AreSentAsReplacementCharacters) {
  const SurrogateCase& c = GetParam();
  const std::string id = UniqueId(std::string("surrogate-") + c.name);
  ASSERT_NO_FATAL_FAILURE(ConnectEcho(id));
  ASSERT_TRUE(bridge_.Send(c.text)) << bridge_.Describe();
  EXPECT_EQ(Hex(c.utf8), Hex(bridge_.Next()));
  const ServerRecord record = ServerRecord::Fetch(id, "messages:1");
  EXPECT_EQ(Hex(c.utf8), Hex(record.LastMessage()));
  EXPECT_EQ(0, record.Number("bad_utf8")) << "the server got invalid UTF-8";
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Status()) << bridge_.Describe();
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    , Surrogates,
    ::testing::Values(SurrogateCase{"LoneHigh", std::u16string(1, u'\xD800'), kFffd},
                      SurrogateCase{"LoneLow", std::u16string(1, u'\xDC00'), kFffd},
                      SurrogateCase{"HighAtTheEnd", u"abc" + std::u16string(1, u'\xDBFF'), "abc" + kFffd},
                      SurrogateCase{"LowAtTheStart", std::u16string(1, u'\xDFFF') + u"abc", kFffd + "abc"},
                      SurrogateCase{"ReversedPair", std::u16string{u'\xDE00', u'\xD83D'}, kFffd + kFffd},
                      SurrogateCase{"HighBeforeAPair", std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'},
                                    kFffd + "\xF0\x9F\x98\x80"},
                      SurrogateCase{"HighBeforeAscii", std::u16string{u'\xD800', u'x'}, kFffd + "x"},
                      SurrogateCase{"ManyLone", std::u16string(1000, u'\xDC01'), [] {
                                      std::string s;
                                      for (int i = 0; i < 1000; ++i) s += kFffd;
                                      return s;
                                    }()}),
    [](const ::testing::TestParamInfo<SurrogateCase>& info) { return std::string(info.param.name); });

// ---- WsConnect: ports -------------------------------------------------------------------------

TEST_F(Boundary, PortsOutsideTheRangeUseTheirLow16Bits) {
  const int port = FaultPort();
  for (long long value : {static_cast<long long>(port) + 65536, static_cast<long long>(port) - 65536,
                          static_cast<long long>(port) + 0x7FFF0000LL, static_cast<long long>(port) - 0x7FFF0000LL - 65536}) {
    const int wide = static_cast<int>(value);
    SCOPED_TRACE("port " + std::to_string(wide));
    bridge_.Connect("127.0.0.1", wide, "/ok?id=" + UniqueId("port"));
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
    ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"via port " + U16(std::to_string(wide))));
    EXPECT_EQ("via port " + std::to_string(wide), bridge_.Next());
  }
  for (int wide : {ClosedPort() + 65536, ClosedPort() - 65536}) {
    bridge_.Connect("127.0.0.1", wide, "/");
    EXPECT_EQ(WS_STATUS_FAILED, bridge_.Outcome());
    EXPECT_EQ(ClosedPortText(), bridge_.LastError()) << "port " << wide;
  }
}

// Port 0 (and 65536, -65536, INT_MIN: 0 in the low 16 bits) is the scheme's default port.
TEST_F(Boundary, PortZeroIsTheDefaultPortOfTheScheme) {
  for (int port : {0, 65536, -65536, INT_MIN}) {
    SCOPED_TRACE("port " + std::to_string(port));
    bridge_.Connect("127.0.0.1", port, "/", 0);
    const int outcome = bridge_.Outcome();
    const std::string text = bridge_.LastError();
    // Whatever listens on port 80 here (normally nothing): a clear outcome and text either way.
    EXPECT_TRUE(outcome == WS_STATUS_FAILED || outcome == WS_STATUS_CONNECTED || outcome == WS_STATUS_DISCONNECTED)
        << bridge_.Describe();
    if (outcome == WS_STATUS_FAILED) {
      EXPECT_EQ(0u, text.rfind("WinHttp", 0)) << text;
    }
    Figure("port-" + std::to_string(port), "'" + text + "'");
  }
}

// Port 65535 is one port for the whole machine: when the fault server could not have it, another
// program (another run of these tests, say) has it, and what answers there is not ours to judge.
TEST_F(Boundary, Port65535) {
  if (wsb_test::Env("WSB_FAULT_PORT_65535") != "1") {
    GTEST_SKIP() << "port 65535 was taken, the fault server could not listen there";
  }
  bridge_.Connect("127.0.0.1", 65535, "/ok?id=" + UniqueId("port-65535"));
  const int outcome = bridge_.Outcome();
  ASSERT_EQ(WS_STATUS_CONNECTED, outcome) << bridge_.Describe();
  ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"top port"));
  EXPECT_EQ("top port", bridge_.Next());
}

// ---- WsConnect: host --------------------------------------------------------------------------

// The text of a failed request names the host, cut at 127 bytes without splitting a character.
std::string HostInText(const std::string& text) {
  const std::string head = "WinHttpSendRequest to '";
  const std::size_t end = text.rfind("' failed (Error ");
  if (text.compare(0, head.size(), head) != 0 || end == std::string::npos) return "<not a send failure: " + text + ">";
  return text.substr(head.size(), end - head.size());
}

TEST_F(Boundary, HostOfTenThousandAsciiCharactersIsCutAt127BytesInTheText) {
  const std::string host(10000, 'a');
  bridge_.Connect(host, FaultPort(), "/");
  ASSERT_EQ(WS_STATUS_FAILED, bridge_.Outcome(60s)) << bridge_.Describe();
  const std::string text = bridge_.LastError();
  Figure("long-ascii-host-text", "'" + text.substr(0, 40) + "...' (" + std::to_string(text.size()) + " bytes)");
  EXPECT_EQ(host.substr(0, 127), HostInText(text));
  EXPECT_LE(text.size(), 511u);
}

TEST_F(Boundary, HostOfTenThousandNonAsciiCharactersIsCutWithoutSplittingOne) {
  // 'é' is 2 bytes in UTF-8 (Linux) and 1 byte in the Windows ANSI code page 1252 (Wine's default).
  const std::u16string host(10000, u'\u00E9');
  bridge_.Connect(host, FaultPort(), u"/");
  ASSERT_EQ(WS_STATUS_FAILED, bridge_.Outcome(60s)) << bridge_.Describe();
  const std::string inText = HostInText(bridge_.LastError());
#if defined(_WIN32)
  EXPECT_EQ(std::string(127, '\xE9'), inText);
#else
  std::string expected;
  for (int i = 0; i < 63; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(Hex(expected), Hex(inText));
#endif
  // Four-byte characters: 31 of them are 124 bytes; the 32nd would pass 127.
  std::u16string emoji;
  for (int i = 0; i < 3000; ++i) emoji += u"\U0001F600";
  bridge_.Connect(emoji, FaultPort(), u"/");
  ASSERT_EQ(WS_STATUS_FAILED, bridge_.Outcome(60s)) << bridge_.Describe();
  const std::string emojiText = HostInText(bridge_.LastError());
#if defined(_WIN32)
  EXPECT_LE(emojiText.size(), 127u) << emojiText;  // the ANSI code page has no emoji: '?' each
#else
  std::string expectedEmoji;
  for (int i = 0; i < 31; ++i) expectedEmoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(Hex(expectedEmoji), Hex(emojiText));
#endif
}

// The Linux provider resolves nothing for an empty name (12007); Wine's WinHTTP connects to the
// local host instead.
TEST_F(Boundary, NullAndEmptyHostFailWithAClearText) {
  for (const bool null : {true, false}) {
    SCOPED_TRACE(null ? "null host" : "empty host");
    const std::u16string path = u"/";
    wsb_test::HangGuard guard("WsConnect", 60s);
    EXPECT_EQ(1, bridge_.Api().WsConnect(null ? nullptr : W(u""), FaultPort(), W(path), 0));
    const int outcome = bridge_.Outcome();
    const std::string text = bridge_.LastError();
    Figure(std::string(null ? "null" : "empty") + "-host-text", "status " + std::to_string(outcome) + ", '" + text + "'");
    if (OnWinesWinHttp() && outcome == WS_STATUS_CONNECTED) continue;  // Wine's WinHTTP takes "" as this host
    ASSERT_EQ(WS_STATUS_FAILED, outcome) << bridge_.Describe();
    EXPECT_EQ("WinHttpSendRequest to '' failed (Error 12007)", text);
  }
}

// An IPv6 literal whose zone holds a line break: the Linux provider's resolver refuses it (12007)
// before anything is sent, so no request carries it.
TEST_F(Boundary, IPv6LiteralWithALineBreakInItsZoneFailsBeforeAnythingIsSent) {
  const std::u16string host = u"::1%\r\nX-Injected: 1";
  bridge_.Connect(host, FaultPort(), u"/ok?id=" + U16(UniqueId("zone")));
  ASSERT_EQ(WS_STATUS_FAILED, bridge_.Outcome(60s)) << bridge_.Describe();
  Figure("ipv6-zone-line-break-text", "'" + bridge_.LastError() + "'");
  EXPECT_EQ(0u, bridge_.LastError().rfind("WinHttp", 0)) << bridge_.LastError();
#if !defined(_WIN32)
  EXPECT_EQ("WinHttpSendRequest to '::1%\r\nX-Injected: 1' failed (Error 12007)", bridge_.LastError());
#endif
}

// ---- WsConnect: path --------------------------------------------------------------------------

TEST_F(Boundary, NullAndEmptyPathAskForTheRoot) {
  for (const bool null : {true, false}) {
    SCOPED_TRACE(null ? "null path" : "empty path");
    const std::u16string host = u"127.0.0.1";
    {
      wsb_test::HangGuard guard("WsConnect", 60s);
      EXPECT_EQ(1, bridge_.Api().WsConnect(W(host), FaultPort(), null ? nullptr : W(u""), 0));
    }
    ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
    ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"root"));
    EXPECT_EQ("root", bridge_.Next());
  }
}

struct PathCase {
  const char* name;
  std::u16string tail;         // appended to "/ok?id=NAME&p="
  std::string expectedTarget;  // the request target the server gets, after "/ok?id=NAME&p="
};

class Paths : public Boundary, public ::testing::WithParamInterface<PathCase> {};

// Bytes that cannot stand in a request line reach the server percent-encoded (UTF-8), so no path
// can break the request or add a header of its own.
TEST_P(Paths, ReachTheServerPercentEncoded) {
  const PathCase& c = GetParam();
  const std::string id = UniqueId(std::string("path-") + c.name);
  const std::string prefix = "/ok?id=" + id + "&p=";
  bridge_.Connect(u"127.0.0.1", FaultPort(), U16(prefix) + c.tail);
  const int outcome = bridge_.Outcome();
  const ServerRecord record = ServerRecord::Fetch(id, "target", outcome == WS_STATUS_CONNECTED ? 15 : 2);
  Figure(std::string("path-") + c.name, "status " + std::to_string(outcome) + ", '" + bridge_.LastError() +
                                            "', server got '" + record.Get("target") + "'");
  ASSERT_EQ(WS_STATUS_CONNECTED, outcome) << bridge_.Describe() << "; the server got " << record.Get("target");
  EXPECT_EQ(prefix + c.expectedTarget, record.Get("target"));
  EXPECT_EQ(std::string::npos, record.Get("header_names").find("x-injected")) << record.Get("header_names");
  ASSERT_NO_FATAL_FAILURE(SendAndAwaitEcho(u"path ok"));
  EXPECT_EQ("path ok", bridge_.Next());
}

INSTANTIATE_TEST_SUITE_P(
    , Paths,
    ::testing::Values(PathCase{"Spaces", u"a b  c", "a%20b%20%20c"},
                      PathCase{"ControlCharacters", std::u16string{u'a', 1, 2, 9, 0x1F, 0x7F, u'z'}, "a%01%02%09%1F%7Fz"},
                      PathCase{"CrLfHeaderInjection", u"x\r\nX-Injected: 1\r\n", "x%0D%0AX-Injected:%201%0D%0A"},
                      PathCase{"NonAscii", u"\u00E9\u20AC\u65E5\U0001F600", "%C3%A9%E2%82%AC%E6%97%A5%F0%9F%98%80"},
                      PathCase{"UnpairedSurrogate", std::u16string{u'a', u'\xD800', u'b'}, "a%EF%BF%BDb"},
                      PathCase{"Long", std::u16string(4000, u'p'), std::string(4000, 'p')}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(Boundary, PathWithoutLeadingSlashGetsOne) {
  const std::string id = UniqueId("no-slash");
  bridge_.Connect("127.0.0.1", FaultPort(), "ok?id=" + id);
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
  EXPECT_EQ("/ok?id=" + id, ServerRecord::Fetch(id, "target").Get("target"));
}

// ---- WsConnect: secure ------------------------------------------------------------------------

TEST_F(Boundary, AnyNonZeroSecureMeansTls) {
  for (int secure : {1, -1, 2, INT_MAX, INT_MIN}) {
    SCOPED_TRACE("secure " + std::to_string(secure));
    // The fault server speaks no TLS and drops a TLS client at once.
    bridge_.Connect("127.0.0.1", FaultPort(), "/ok", secure);
    EXPECT_EQ(WS_STATUS_FAILED, bridge_.Outcome()) << bridge_.Describe();
    EXPECT_EQ(0u, bridge_.LastError().rfind("WinHttp", 0)) << bridge_.LastError();
  }
  bridge_.Connect("127.0.0.1", FaultPort(), "/ok", 0);
  EXPECT_EQ(WS_STATUS_CONNECTED, bridge_.Outcome()) << bridge_.Describe();
}

}  // namespace
}  // namespace wsb_fault
