// The WebSocket functions end to end over plain TCP: messages both ways, control frames,
// protocol violations, closing from either side, and a close racing a blocked receive.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/posix_provider_websocket.h"
#include "scripted_server.h"

namespace {

using namespace provider_test;
using wsbridge::provider::IsWebSocketReceivePending;
using wsbridge::provider::ProviderTimeouts;
using wsbridge::provider::SetProviderTimeouts;

// Drives the WebSocket client calls against a scripted server, checking both what the calls return
// and what arrives at the far end. The script in each test runs alongside the test body, writes
// chosen frames and stores what it reads in captured locals, which the body checks once Join has
// returned. Where timing matters, promises or a poll for a pending receive hold one side back
// until the other is ready. A script that ends in WaitForEof needs the client handle closed before
// the join. The provider time-outs are shared by the whole process, so a test that changes them
// puts the defaults back.
constexpr std::uint8_t kText = 0x81;
// The first byte of a frame is the FIN bit 0x80 plus the opcode in the low four bits: 0x82 is 0x80
// | 0x2, a whole binary message. Raw values further down follow the same sum, so 0x01 is text
// without FIN and 0x8A is a pong.
constexpr std::uint8_t kBinary = 0x82;
constexpr std::uint8_t kClose = 0x88;
constexpr std::uint8_t kPing = 0x89;

std::string CloseCode(int code, std::string_view reason = {}) {
  // The code goes out high byte first: 1000 is 0x03E8, so the payload starts 03 E8. The braces
  // make a string of exactly these two chars, zero bytes included, and the reason follows without
  // a terminator.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason);
  return payload;
}

// A shorter wait for the close answer, so tests where the server stays silent end quickly.
class QuickCloseAnswer {
 public:
  explicit QuickCloseAnswer(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    ProviderTimeouts timeouts;
    timeouts.closeAnswer = wait;
    SetProviderTimeouts(timeouts);
  }
  ~QuickCloseAnswer() { SetProviderTimeouts(ProviderTimeouts()); }
};

TEST(WebSocket, MessagesBothWaysAndACloseTheServerAnswers) {
  // Optionals tell a frame or close that did not come from one with a wrong value.
  std::optional<ServerStream::ClientFrame> fromClient;
  std::optional<int> closeCode;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.SendFrame(kText, "hello");
    fromClient = stream.ReadFrame();
    closeCode = stream.ReadUntilClose();
    stream.SendFrame(kClose, CloseCode(1000));
    // Holds the server's end open after the close answer, so the client's later calls are judged
    // on its own closed state and not on a dropped connection.
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const ReceivedPart hello = ReceiveOnce(client.webSocket);
  EXPECT_EQ(hello.error, 0u);
  EXPECT_EQ(hello.type, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(hello.data, "hello");
  EXPECT_EQ(SendText(client.webSocket, "hi"), 0u);
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);
  // Once the client has closed, further sends and receives are refused with
  // ERROR_INVALID_OPERATION, while a second close still counts as success.
  EXPECT_EQ(SendText(client.webSocket, "too late"), ERROR_INVALID_OPERATION);
  EXPECT_EQ(ReceiveOnce(client.webSocket).error, ERROR_INVALID_OPERATION);
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);  // once is enough
  // The handle goes before the join because the script is waiting for the client's end of the
  // connection to close.
  EXPECT_TRUE(WinHttpCloseHandle(client.webSocket));
  client.webSocket = nullptr;
  server.Join();

  ASSERT_TRUE(fromClient.has_value());
  EXPECT_TRUE(fromClient->fin);
  EXPECT_EQ(fromClient->opcode, 0x1);
  EXPECT_TRUE(fromClient->masked);
  EXPECT_EQ(fromClient->payload, "hi");
  EXPECT_EQ(closeCode, 1000);
}

TEST(WebSocket, SendsEveryLengthFormMaskedWithFreshKeys) {
  // The sizes sit on both sides of each change in the length field: up to 125 fits the second
  // byte, 126 to 65535 takes a 16-bit field, and 65536 upwards takes a 64-bit one.
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 300000, 1 << 20};
  std::vector<ServerStream::ClientFrame> frames;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    // Eight sizes plus the two halves of the fragmented message make ten frames. A failed read
    // returns early, which leaves frames short for the size check after the join.
    for (std::size_t i = 0; i < std::size(sizes) + 2; ++i) {
      auto frame = stream.ReadFrame();
      if (!frame) return;
      frames.push_back(std::move(*frame));
    }
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // The index is passed along with the size so that the check after the join can rebuild the
    // same bytes instead of keeping every payload.
    const std::string payload = PatternBytes(sizes[i], static_cast<unsigned>(i));
    EXPECT_EQ(WinHttpWebSocketSend(client.webSocket,
                                   i % 2 ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                                         : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                   const_cast<char*>(payload.data()),
                                   static_cast<DWORD>(payload.size())),
              0u);
  }
  // A message in two parts: a text frame without FIN, then its continuation.
  EXPECT_EQ(SendText(client.webSocket, "first ", WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE), 0u);
  // Sent with SendText's default type, this ends the open message. It must therefore go out as a
  // continuation, opcode 0 with FIN, and not as a new text frame.
  EXPECT_EQ(SendText(client.webSocket, "last"), 0u);
  server.Join();

  // An assertion and not an expectation, because the checks below index frames up to its tenth
  // element.
  ASSERT_EQ(frames.size(), std::size(sizes) + 2);
  std::set<std::uint32_t> keys;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].opcode, i % 2 ? 0x2 : 0x1);
    EXPECT_EQ(frames[i].payload, PatternBytes(sizes[i], static_cast<unsigned>(i)));
    keys.insert(frames[i].maskKey);
  }
  // The set drops duplicates, so a key used twice would leave fewer than eight entries.
  EXPECT_EQ(keys.size(), std::size(sizes));
  EXPECT_FALSE(frames[std::size(sizes)].fin);
  EXPECT_EQ(frames[std::size(sizes)].opcode, 0x1);
  EXPECT_EQ(frames[std::size(sizes)].payload, "first ");
  EXPECT_TRUE(frames[std::size(sizes) + 1].fin);
  EXPECT_EQ(frames[std::size(sizes) + 1].opcode, 0x0);
  EXPECT_EQ(frames[std::size(sizes) + 1].payload, "last");
}

TEST(WebSocket, ZeroLengthAndBinaryMessages) {
  ScriptedServer server([](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.SendFrame(kText, "");
    // The explicit length is needed because the data starts with a NUL: built from the literal
    // alone, the string would be empty.
    stream.SendFrame(kBinary, std::string("\x00\x01\x02", 3));
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const ReceivedPart empty = ReceiveOnce(client.webSocket);
  EXPECT_EQ(empty.error, 0u);
  EXPECT_EQ(empty.type, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(empty.data, "");
  const ReceivedPart binary = ReceiveOnce(client.webSocket);
  EXPECT_EQ(binary.type, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(binary.data, std::string("\x00\x01\x02", 3));
}

TEST(WebSocket, PingsAreAnsweredWithTheirPayloadEvenInsideAFragmentedMessage) {
  std::vector<ServerStream::ClientFrame> pongs;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.SendFrame(kPing, "first ping");
    stream.SendFrame(0x01, "frag");   // text, no FIN
    stream.SendFrame(kPing, "second");
    stream.SendFrame(0x8A, "unasked pong");
    stream.SendFrame(0x80, "mented");  // continuation with FIN
    // Two replies are expected for three control frames, since the unasked pong calls for none.
    for (int i = 0; i < 2; ++i) {
      if (auto frame = stream.ReadFrame()) pongs.push_back(std::move(*frame));
    }
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  // One message spans five frames here. The control frames between the two halves must be dealt
  // with on the way and must not show up as parts or end the message, so "frag" and "mented" join
  // up.
  const ReceivedMessage message = ReceiveMessage(client.webSocket);
  EXPECT_EQ(message.error, 0u);
  EXPECT_EQ(message.finalType, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(message.data, "fragmented");
  server.Join();
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].opcode, 0xA);
  EXPECT_TRUE(pongs[0].masked);
  EXPECT_EQ(pongs[0].payload, "first ping");
  EXPECT_EQ(pongs[1].payload, "second");
}

// The records WinHttpWebSocketReceiveBufferedTexts wrote: each message behind its 32-bit length.
std::vector<std::string> BufferedTexts(HINTERNET webSocket, DWORD capacity = 65536) {
  std::vector<char> buffer(capacity + 1);
  DWORD used = 0;
  DWORD messages = 0;
  // Having nothing to hand over is success too: the call returns 0 with no bytes used and the
  // result is an empty vector.
  EXPECT_EQ(WinHttpWebSocketReceiveBufferedTexts(webSocket, buffer.data(), capacity, &used, &messages), 0u);
  std::vector<std::string> texts;
  // Records lie back to back with no padding: "a" takes 4 + 1 bytes, so the next length starts at
  // offset 5. That is why the length is copied out with memcpy and not read through a pointer that
  // may be misaligned.
  for (std::size_t at = 0; at < used;) {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data() + at, sizeof(length));
    texts.emplace_back(buffer.data() + at + sizeof(length), length);
    at += sizeof(length) + length;
  }
  // Checks the count reported by the call against the number of records found by walking the
  // bytes.
  EXPECT_EQ(texts.size(), messages);
  return texts;
}

// Whole text messages that came in one socket read are handed over together; each frame that is
// not one (a ping, a binary message, a fragment, a message that does not fit) is left to the next
// receive, in order.
TEST(WebSocket, BufferedWholeTextsComeTogetherAndEverythingElseIsLeftInOrder) {
  const std::string longText = PatternBytes(300, 3);
  std::vector<std::uint8_t> burst;
  // Collects the frames into one block so that the server can send them with a single write, which
  // lets the client find many of them in one read.
  const auto add = [&burst](std::uint8_t first, std::string_view payload) {
    const std::vector<std::uint8_t> frame = ServerFrame(first, payload);
    burst.insert(burst.end(), frame.begin(), frame.end());
  };
  add(kText, "a");
  add(kText, "");
  add(kText, longText);  // the 16-bit length form
  add(kPing, "p");
  add(kText, "after the ping");
  add(kBinary, "bin");
  add(kText, "d");
  add(0x01, "frag");  // text, no FIN
  add(0x80, "ment");
  add(kText, "e");
  add(kText, "does not fit");
  std::promise<void> written;
  std::optional<ServerStream::ClientFrame> pong;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    ASSERT_TRUE(stream.Write(burst));
    written.set_value();
    pong = stream.ReadFrame();
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  // The first receive must not start before the whole burst is written. Otherwise it could read
  // "a" alone and leave nothing buffered for the call after it.
  written.get_future().wait();
  // An ordinary receive comes first because it is what reads from the socket; the texts behind "a"
  // in that read are what the buffered call then hands over.
  EXPECT_EQ(ReceiveOnce(client.webSocket).data, "a");
  EXPECT_EQ(BufferedTexts(client.webSocket), (std::vector<std::string>{"", longText}));
  EXPECT_EQ(BufferedTexts(client.webSocket), std::vector<std::string>{});  // the ping is next
  // This receive gets past the ping, which is answered along the way, and returns the text behind
  // it. The pong is checked at the end.
  EXPECT_EQ(ReceiveOnce(client.webSocket).data, "after the ping");
  EXPECT_EQ(BufferedTexts(client.webSocket), std::vector<std::string>{});
  const ReceivedPart binary = ReceiveOnce(client.webSocket);
  EXPECT_EQ(binary.type, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(binary.data, "bin");
  EXPECT_EQ(BufferedTexts(client.webSocket), std::vector<std::string>{"d"});
  EXPECT_EQ(ReceiveMessage(client.webSocket).data, "fragment");
  // Room for "e" and one byte less than the next one needs.
  EXPECT_EQ(BufferedTexts(client.webSocket, 4 + 1 + 4 + 11), std::vector<std::string>{"e"});
  // "does not fit" needs 4 + 12 = 16 bytes. Of the 20 offered above, "e" took 5, leaving 15, so
  // the message was kept whole for this receive instead of being cut.
  EXPECT_EQ(ReceiveOnce(client.webSocket).data, "does not fit");
  EXPECT_EQ(BufferedTexts(client.webSocket), std::vector<std::string>{});
  WinHttpCloseHandle(client.webSocket);
  client.webSocket = nullptr;
  server.Join();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "p");
}

// A text frame of which only a part has arrived is left whole to the next receive.
TEST(WebSocket, BufferedTextsLeaveAFrameThatHasNotArrivedWhole) {
  std::vector<std::uint8_t> burst = ServerFrame(kText, "x");
  const std::vector<std::uint8_t> partial = ServerFrame(kText, "a message in two writes");
  // The text is 23 bytes, so its frame has a 2-byte header. The first 10 bytes hold that header
  // and 8 bytes of text: the length is known but the message is incomplete.
  burst.insert(burst.end(), partial.begin(), partial.begin() + 10);
  std::promise<void> written;
  // Together the two promises fix the order: the first part is written, the client looks, and then
  // the rest is written.
  std::promise<void> looked;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    ASSERT_TRUE(stream.Write(burst));
    written.set_value();
    looked.get_future().wait();
    ASSERT_TRUE(stream.Write(std::vector<std::uint8_t>(partial.begin() + 10, partial.end())));
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  written.get_future().wait();
  EXPECT_EQ(ReceiveOnce(client.webSocket).data, "x");
  EXPECT_EQ(BufferedTexts(client.webSocket), std::vector<std::string>{});
  // Set after the buffered call has looked. Earlier, the remaining bytes could arrive in time and
  // make the frame whole.
  looked.set_value();
  EXPECT_EQ(ReceiveMessage(client.webSocket).data, "a message in two writes");
}

// A text that breaks the protocol stops the hand-over; the next receive reports it and closes.
TEST(WebSocket, BufferedTextsStopAtAViolationThatTheNextReceiveReports) {
  std::vector<std::uint8_t> burst;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the second text is
  // invalid. The valid text behind it must not be handed over either.
  for (const std::string_view payload : {std::string_view("ok"), std::string_view("\xC3\x28"), std::string_view("never")}) {
    const std::vector<std::uint8_t> frame = ServerFrame(kText, payload);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  std::promise<void> written;
  std::optional<int> closeCode;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    ASSERT_TRUE(stream.Write(burst));
    written.set_value();
    closeCode = stream.ReadUntilClose();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  written.get_future().wait();
  EXPECT_EQ(ReceiveOnce(client.webSocket).data, "ok");
  EXPECT_EQ(BufferedTexts(client.webSocket), std::vector<std::string>{});
  EXPECT_EQ(ReceiveOnce(client.webSocket).error, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  // No handle has to be closed first: the script ends by itself when it reads the close frame that
  // the failed receive sent.
  server.Join();
  EXPECT_EQ(closeCode, 1007);
}

TEST(WebSocket, ServerCloseIsAnsweredWithItsCode) {
  std::optional<int> answer;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.SendFrame(kClose, CloseCode(1001, "going away"));
    answer = stream.ReadUntilClose();
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  // A close from the server is a successful receive with the close type. Its reason text is not
  // delivered as data.
  const ReceivedPart close = ReceiveOnce(client.webSocket);
  EXPECT_EQ(close.error, 0u);
  EXPECT_EQ(close.type, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
  EXPECT_EQ(close.data, "");
  EXPECT_EQ(ReceiveOnce(client.webSocket).error, ERROR_INVALID_OPERATION);
  EXPECT_EQ(SendText(client.webSocket, "after close"), ERROR_INVALID_OPERATION);
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);  // already closed
  WinHttpCloseHandle(client.webSocket);
  client.webSocket = nullptr;
  server.Join();
  // The answer repeats the server's 1001, which also shows that the client's later close with 1000
  // sent no second code ahead of it.
  EXPECT_EQ(answer, 1001);
}

TEST(WebSocket, ProtocolViolationsCloseTheConnectionWithTheRightCode) {
  struct Case {
    const char* name;
    // Raw bytes, so that a case can hold a frame written out by hand, such as the masked one.
    std::vector<std::uint8_t> bytes;
    int closeCode;
  };
  // 0xC1 is a whole text frame with the extra bit 0x40 set, and 0x85 carries the undefined opcode
  // 5. In the masked frame the second byte 0x81 is the mask bit plus length 1. A ping may carry at
  // most 125 bytes, so 126 is one too many, and 0x80 continues a message that was not begun.
  const Case cases[] = {
      {"reserved bit", ServerFrame(0xC1, "a"), 1002},
      {"unknown opcode", ServerFrame(0x85, ""), 1002},
      {"masked frame", {0x81, 0x81, 1, 2, 3, 4, 'a'}, 1002},
      {"long ping", ServerFrame(kPing, std::string(126, 'p')), 1002},
      {"continuation first", ServerFrame(0x80, "a"), 1002},
      {"invalid UTF-8", ServerFrame(kText, "\xC3\x28"), 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<int> closeCode;
    // Every case gets its own server and connection, because a violation ends the one it happens
    // on.
    ScriptedServer server([&](ServerStream& stream) {
      ASSERT_TRUE(stream.AcceptWebSocket());
      stream.Write(c.bytes);
      closeCode = stream.ReadUntilClose();
    });
    ClientHandles client;
    ASSERT_TRUE(OpenWebSocket(client, server.Port()));
    EXPECT_EQ(ReceiveOnce(client.webSocket).error, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    // The failure sticks: a second receive gives the same error, unlike ERROR_INVALID_OPERATION
    // after an orderly close.
    EXPECT_EQ(ReceiveOnce(client.webSocket).error, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    server.Join();
    EXPECT_EQ(closeCode, c.closeCode);
  }
}

TEST(WebSocket, ConnectionDroppedWithoutACloseFrame) {
  ScriptedServer server([](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    // The message is left open without FIN, so the drop must come back as an error and not as a
    // short but complete message.
    stream.SendFrame(0x01, "half a mess");
    stream.Shutdown();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const ReceivedMessage message = ReceiveMessage(client.webSocket);
  EXPECT_EQ(message.error, ERROR_WINHTTP_CONNECTION_ERROR);
  // Closing still succeeds although the connection is gone and no close answer can come.
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);
}

TEST(WebSocket, LargeMessagesStreamThroughA64KiBBuffer) {
  const std::string text = PatternBytes(3 << 20, 1);
  const std::string binary = PatternBytes(3 << 20, 2);
  constexpr std::size_t kFragment = 64 * 1024;
  std::size_t pongs = 0;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.SendFrame(kText, text);  // one frame
    // 3 MiB in 64 KiB pieces makes 48 frames, with a ping after each but the last, so 47 pings in
    // all.
    for (std::size_t offset = 0; offset < binary.size(); offset += kFragment) {
      const bool first = offset == 0;
      const bool last = offset + kFragment >= binary.size();
      // The first frame gets 0x02, the middle ones 0x00 and the last 0x80: the opcode goes on the
      // first and FIN on the last.
      stream.SendFrame(static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 0x2 : 0x0)),
                       std::string_view(binary).substr(offset, kFragment));
      if (!last) stream.SendFrame(kPing, "p");
    }
    // The pongs are read after all the sending. They can wait in the socket buffers meanwhile, as
    // 47 masked pongs of 7 bytes come to 329 bytes. A missing frame or one of another kind stops
    // the count, and the check after the join then fails.
    while (pongs < binary.size() / kFragment - 1) {
      auto frame = stream.ReadFrame();
      if (!frame || frame->opcode != 0xA) return;
      ++pongs;
    }
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const struct {
    const std::string& expected;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE fragment, message;
  } messages[] = {
      {text, WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
      {binary, WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE,
       WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE},
  };
  for (const auto& m : messages) {
    const ReceivedMessage received = ReceiveMessage(client.webSocket, 65536);
    ASSERT_EQ(received.error, 0u);
    EXPECT_EQ(received.finalType, m.message);
    // Compared inside EXPECT_TRUE, so a mismatch prints a short note instead of megabytes of
    // content.
    EXPECT_TRUE(received.data == m.expected) << "content differs";
    // The last part is left out since it carries the message type. Those before it must be marked
    // as fragments and bring at least one byte.
    for (std::size_t i = 0; i + 1 < received.partTypes.size(); ++i) {
      ASSERT_EQ(received.partTypes[i], m.fragment) << "part " << i;
      ASSERT_GT(received.partSizes[i], 0u) << "part " << i;
    }
    for (const std::size_t size : received.partSizes) ASSERT_LE(size, 65536u);
  }
  server.Join();
  EXPECT_EQ(pongs, binary.size() / kFragment - 1);
}

// The rest of a large payload is read from the socket straight into the receiver's buffer, up
// to the frame's end: whatever the buffer's size, the messages arrive whole and in order around
// it, also a message whose fragments a ping splits, and the ping is answered.
TEST(WebSocket, LargePayloadsReadInPlaceArriveWholeAtEveryBufferSize) {
  const std::string large = PatternBytes((1 << 20) + 3, 3);
  const std::string justOver = PatternBytes(64 * 1024 + 1, 4);
  const std::string binary = PatternBytes(300000, 5);
  const std::pair<std::string, WINHTTP_WEB_SOCKET_BUFFER_TYPE> expected[] = {
      {large, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
      {"small", WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
      {justOver + large, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
      {binary, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE},
      {justOver, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE},
  };
  for (const std::size_t bufferSize : {std::size_t{4096}, std::size_t{65536}, std::size_t{300000},
                                       std::size_t{2} << 20}) {
    SCOPED_TRACE(bufferSize);
    std::optional<std::uint8_t> answer;
    ScriptedServer server([&](ServerStream& stream) {
      ASSERT_TRUE(stream.AcceptWebSocket());
      stream.SendFrame(kText, large);
      stream.SendFrame(kText, "small");
      stream.SendFrame(0x01, justOver);
      stream.SendFrame(kPing, "p");
      stream.SendFrame(0x80, large);
      stream.SendFrame(kBinary, binary);
      stream.SendFrame(kText, justOver);
      const auto frame = stream.ReadFrame();
      if (frame) answer = frame->opcode;
    });
    ClientHandles client;
    ASSERT_TRUE(OpenWebSocket(client, server.Port()));
    for (const auto& [data, type] : expected) {
      const ReceivedMessage received = ReceiveMessage(client.webSocket, bufferSize);
      ASSERT_EQ(received.error, 0u);
      EXPECT_EQ(received.finalType, type);
      ASSERT_EQ(received.data.size(), data.size());
      EXPECT_TRUE(received.data == data) << "content differs";
      for (const std::size_t size : received.partSizes) ASSERT_LE(size, bufferSize);
    }
    server.Join();
    EXPECT_EQ(answer, std::optional<std::uint8_t>(0xA));
  }
}

// A bad byte deep in a large text payload, in the part read straight into place, is found there
// as anywhere else: the connection closes with 1007.
TEST(WebSocket, InvalidUtf8InAPayloadReadInPlaceClosesWith1007) {
  std::string text = PatternBytes(1 << 20, 6);
  text[900000] = '\xFF';
  std::optional<int> closeCode;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.SendFrame(kText, text);
    closeCode = stream.ReadUntilClose();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const ReceivedMessage received = ReceiveMessage(client.webSocket, 2 << 20);
  EXPECT_EQ(received.error, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  server.Join();
  EXPECT_EQ(closeCode, 1007);
}

TEST(WebSocket, SendsWhileAnotherThreadReceives) { CheckDuplexExchange(ServerOptions{}, u"127.0.0.1"); }

// --- A close or a handle close racing a blocked receive ---------------------------------------

struct PendingReceive {
  // The future of std::async waits in its destructor until the task has finished, so something
  // must end the receive before this object goes out of scope.
  std::future<ReceivedPart> result;
  explicit PendingReceive(HINTERNET webSocket)
      : result(std::async(std::launch::async, [webSocket] { return ReceiveOnce(webSocket); })) {}
};

// Closes client's WebSocket handle under a receive pending on it: the receive ends cancelled.
void CloseTheHandleUnderAPendingReceive(ClientHandles& client) {
  // A copy of the handle, because client.webSocket is cleared below while the poll and the
  // receiving thread use the value.
  const HINTERNET webSocket = client.webSocket;
  PendingReceive pending(webSocket);
  // Closing before the receive is pending would test a receive on a closed handle, not the waking
  // of a blocked one.
  ASSERT_TRUE(WaitUntil([&] { return IsWebSocketReceivePending(webSocket); }));
  EXPECT_TRUE(WinHttpCloseHandle(webSocket));
  client.webSocket = nullptr;
  ASSERT_EQ(pending.result.wait_for(kIoLimit), std::future_status::ready);
  EXPECT_EQ(pending.result.get().error, ERROR_WINHTTP_OPERATION_CANCELLED);
}

TEST(WebSocketClose, ClosingTheHandleWakesABlockedReceive) {
  ScriptedServer server([](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  // A failed ASSERT inside the helper leaves just the helper. The wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(CloseTheHandleUnderAPendingReceive(client));
}

// --- The receive spin ---------------------------------------------------------------------------

// The scheduler's state letter of one of this process's threads ('R' running, 'S' sleeping, ...).
char ThreadState(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  const std::size_t end = stat.rfind(')');  // the name in brackets may hold anything
  // The state letter stands two places after the last bracket, past a space: "42 (a) b) S 1" gives
  // 'S'. A thread that is gone or a cut-off line gives '?', which a poll for 'S' takes as not yet
  // asleep.
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// The server echoes every frame as a text message until the client closes.
void EchoUntilEof(ServerStream& stream) {
  ASSERT_TRUE(stream.AcceptWebSocket());
  while (auto frame = stream.ReadFrame()) {
    // The client's close frame ends the echo without an answer. Frames of any other opcode, binary
    // ones included, go back as whole text messages.
    if (frame->opcode == 0x8) return;
    if (!stream.SendFrame(kText, frame->payload)) return;
  }
}

// With the spin far longer than the test, every reply must still be read as it comes (the spin
// notices the bytes), and closing the handle must end a spinning receive at once.
TEST(WebSocketSpin, RepliesComeDuringTheSpinAndClosingTheHandleEndsIt) {
  ScriptedServer server(EchoUntilEof);
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const HINTERNET webSocket = client.webSocket;
  EXPECT_EQ(WinHttpWebSocketSetReceiveSpin(webSocket, 30'000'000), 0u);  // 30 s
  // The last text is longer than 65535 bytes, so it takes the 64-bit length form in both
  // directions.
  const std::vector<std::string> texts = {"one", "two", std::string(70000, 'x')};
  std::future<std::vector<ReceivedMessage>> replies =
      std::async(std::launch::async, [webSocket, &texts] {
        std::vector<ReceivedMessage> received;
        for (const std::string& text : texts) {
          // A failed send leaves fewer replies than texts, which the size assertion catches before
          // the loop indexes them.
          if (SendText(webSocket, text) != 0) break;
          received.push_back(ReceiveMessage(webSocket));
        }
        return received;
      });
  ASSERT_EQ(replies.wait_for(kIoLimit), std::future_status::ready);
  const std::vector<ReceivedMessage> received = replies.get();
  ASSERT_EQ(received.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(received[i].error, 0u);
    EXPECT_EQ(received[i].finalType, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
    EXPECT_EQ(received[i].data, texts[i]);
  }
  // Nothing more comes: the receive spins (the last traffic is recent) until the handle closes.
  ASSERT_NO_FATAL_FAILURE(CloseTheHandleUnderAPendingReceive(client));
}

// When a receive that finds nothing spins: a reply is due, or bytes keep coming faster than the
// spin; a feed whose bursts come far apart (a long last wait) sleeps at once after each burst.
TEST(WebSocketSpin, SpinsOnlyWhenAReplyIsDueOrBytesKeepComing) {
  using std::chrono::microseconds;
  const microseconds spin(50);
  const microseconds never(std::chrono::hours(1));
  const struct {
    const char* name;
    microseconds sinceOutgoing, sinceIncoming, lastWait;
    bool spins;
  } cases[] = {
      {"a frame just sent", microseconds(10), never, never, true},
      {"bytes just in, after a short wait", never, microseconds(10), microseconds(5), true},
      {"bytes just in, the wait as long as the spin", never, microseconds(10), spin, true},
      {"bytes just in, after a feed's 1 ms gap", never, microseconds(10), microseconds(1000), false},
      {"bytes just in, no wait measured yet", never, microseconds(10), never, false},
      {"the last traffic older than the spin", microseconds(60), microseconds(60), microseconds(5), false},
      {"a reply due after a long wait", microseconds(10), microseconds(10), microseconds(1000), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsbridge::provider::ReceiveSpinPays(c.sinceOutgoing, c.sinceIncoming, c.lastWait, spin), c.spins)
        << c.name;
  }
}

// Once the connection has been quiet for the spin, the receiving thread sleeps in the kernel
// instead of polling: a quiet connection costs no processor time.
TEST(WebSocketSpin, AReceiveOnAQuietConnectionSleeps) {
  ScriptedServer server(EchoUntilEof);
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const HINTERNET webSocket = client.webSocket;
  // The value is in microseconds, so this spin lasts 20 ms, short enough to run out while the test
  // watches.
  EXPECT_EQ(WinHttpWebSocketSetReceiveSpin(webSocket, 20'000), 0u);
  EXPECT_EQ(WinHttpWebSocketSetReceiveSpin(nullptr, 20'000), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_EQ(SendText(webSocket, "ping me"), 0u);
  std::atomic<pid_t> receiver{0};
  std::atomic<bool> replied{false};
  std::future<std::pair<ReceivedMessage, ReceivedPart>> results =
      std::async(std::launch::async, [webSocket, &receiver, &replied] {
        // The kernel's thread id is needed because it names the directory under /proc/self/task
        // that ThreadState reads; std::thread::id does not give it.
        receiver.store(static_cast<pid_t>(syscall(SYS_gettid)));
        ReceivedMessage reply = ReceiveMessage(webSocket);
        // Set between the two receives, so that a sleep during the first cannot satisfy the poll
        // below.
        replied.store(true);
        return std::make_pair(std::move(reply), ReceiveOnce(webSocket));
      });
  // The reply has come and the next receive waits: it must be asleep within a bounded time. (The
  // receive of the reply may sleep too, when the reply is slow to come: it is not the one judged.)
  ASSERT_TRUE(WaitUntil([&] {
    // The flag comes first in the chain, so by the time the state is read the receiver's id has
    // long been stored.
    return replied.load() && IsWebSocketReceivePending(webSocket) &&
           ThreadState(receiver.load()) == 'S';
  }));
  EXPECT_TRUE(WinHttpCloseHandle(webSocket));
  client.webSocket = nullptr;
  ASSERT_EQ(results.wait_for(kIoLimit), std::future_status::ready);
  const auto [reply, last] = results.get();
  EXPECT_EQ(reply.data, "ping me");
  EXPECT_EQ(last.error, ERROR_WINHTTP_OPERATION_CANCELLED);
}

// What a receive that a close ended must give (the server's close, or error), and the rest of the
// connection's end: the handle closes, and the server got close 1000.
void ExpectTheCloseEnded(const ReceivedPart& received, DWORD error, ClientHandles& client,
                         ScriptedServer& server, const std::optional<int>& closeCode) {
  EXPECT_EQ(received.error, error);
  if (error == 0) {
    EXPECT_EQ(received.type, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
    EXPECT_EQ(received.data, "");
  }
  EXPECT_TRUE(WinHttpCloseHandle(client.webSocket));
  client.webSocket = nullptr;
  server.Join();
  EXPECT_EQ(closeCode, 1000);
}

// A close while a receive is pending on the WebSocket: the close returns, and the receive ends
// with the server's close when the server answered within the close's wait (at once, or late),
// and cancelled by the close when it never answered.
struct PendingReceiveCloseCase {
  const char* name;
  std::optional<std::chrono::milliseconds> answerAfter;  // none: never answers
  bool quickClose;  // the close waits 300 ms for the answer instead of 1 s
  DWORD error;
};

void PrintTo(const PendingReceiveCloseCase& c, std::ostream* os) { *os << c.name; }

class CloseWithAPendingReceive : public ::testing::TestWithParam<PendingReceiveCloseCase> {};

TEST_P(CloseWithAPendingReceive, EndsTheReceiveWithTheServersAnswerOrCancelled) {
  const PendingReceiveCloseCase& c = GetParam();
  std::optional<QuickCloseAnswer> quick;
  if (c.quickClose) quick.emplace();
  std::optional<int> closeCode;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    closeCode = stream.ReadUntilClose();
    if (c.answerAfter) {
      std::this_thread::sleep_for(*c.answerAfter);
      stream.SendFrame(kClose, CloseCode(1000));
    }
    stream.WaitForEof(2 * kIoLimit);
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const HINTERNET webSocket = client.webSocket;
  PendingReceive pending(webSocket);
  ASSERT_TRUE(WaitUntil([&] { return IsWebSocketReceivePending(webSocket); }));
  EXPECT_EQ(WinHttpWebSocketClose(webSocket, 1000, nullptr, 0), 0u);
  ASSERT_EQ(pending.result.wait_for(kIoLimit), std::future_status::ready);
  ExpectTheCloseEnded(pending.result.get(), c.error, client, server, closeCode);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CloseWithAPendingReceive,
    ::testing::Values(
        PendingReceiveCloseCase{"AtOnce", std::chrono::milliseconds(0), false, 0},
        PendingReceiveCloseCase{"Late", std::chrono::milliseconds(300), false, 0},
        PendingReceiveCloseCase{"Never", std::nullopt, true, ERROR_WINHTTP_OPERATION_CANCELLED}),
    [](const auto& info) { return std::string(info.param.name); });

// A receive that begins while a close is under way (its caller looked for a stop just before the
// close began, and the close reads the answer itself): it ends as the close ends, with the
// server's close when the close read the answer, else cancelled. The server answers only once the
// receive is pending; the close's wait is long enough that it cannot have ended by then.
struct ReceiveDuringCloseCase {
  const char* name;
  bool serverAnswers;
  std::chrono::milliseconds closeWait;
  DWORD error;
};

void PrintTo(const ReceiveDuringCloseCase& c, std::ostream* os) { *os << c.name; }

class AReceiveStartedDuringAClose : public ::testing::TestWithParam<ReceiveDuringCloseCase> {};

TEST_P(AReceiveStartedDuringAClose, EndsAsTheCloseEnds) {
  const ReceiveDuringCloseCase& c = GetParam();
  const QuickCloseAnswer closeWait(c.closeWait);
  std::promise<void> closeArrived;
  std::promise<void> answerNow;
  std::future<void> answer = answerNow.get_future();
  std::optional<int> closeCode;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    closeCode = stream.ReadUntilClose();
    closeArrived.set_value();
    if (c.serverAnswers && answer.wait_for(kIoLimit) == std::future_status::ready) {
      stream.SendFrame(kClose, CloseCode(1000));
    }
    stream.WaitForEof(2 * kIoLimit);
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const HINTERNET webSocket = client.webSocket;
  std::future<DWORD> closing = std::async(std::launch::async, [webSocket] {
    return WinHttpWebSocketClose(webSocket, 1000, nullptr, 0);
  });
  ASSERT_EQ(closeArrived.get_future().wait_for(kIoLimit), std::future_status::ready);
  PendingReceive pending(webSocket);
  ASSERT_TRUE(WaitUntil([&] { return IsWebSocketReceivePending(webSocket); }));
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the close ended before the receive began";
  if (c.serverAnswers) answerNow.set_value();
  ASSERT_EQ(closing.wait_for(kIoLimit), std::future_status::ready);
  EXPECT_EQ(closing.get(), 0u);
  ASSERT_EQ(pending.result.wait_for(kIoLimit), std::future_status::ready);
  ExpectTheCloseEnded(pending.result.get(), c.error, client, server, closeCode);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AReceiveStartedDuringAClose,
    ::testing::Values(
        ReceiveDuringCloseCase{"Answered", true, std::chrono::milliseconds(20000), 0},
        ReceiveDuringCloseCase{"NeverAnswered", false, std::chrono::milliseconds(1500),
                               ERROR_WINHTTP_OPERATION_CANCELLED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClose, CloseWithoutAReceiveReadsTheAnswerItself) {
  std::optional<int> closeCode;
  ScriptedServer server([&](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    // This message and the later ping lie in front of the close answer, so the closing call has to
    // read past both to reach it.
    stream.SendFrame(kText, "unread message");
    closeCode = stream.ReadUntilClose();
    stream.SendFrame(kPing, "late");
    stream.SendFrame(kClose, CloseCode(1000, "bye"));
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);
  // The unread message is given up by the close: a later receive is refused instead of returning
  // it.
  EXPECT_EQ(ReceiveOnce(client.webSocket).error, ERROR_INVALID_OPERATION);
  EXPECT_TRUE(WinHttpCloseHandle(client.webSocket));
  client.webSocket = nullptr;
  server.Join();
  EXPECT_EQ(closeCode, 1000);
}

// A server that stops reading: a send that the network takes nothing of for the send time-out
// (shortened here) fails with 12002 and leaves the stream unusable, so the connection is cut: the
// receive pending meanwhile ends with the same error (the bridge reports it as the connection's
// end), and later sends fail too.
TEST(WebSocketSend, ASendTheNetworkDoesNotTakeTimesOutAndCutsTheConnection) {
  ProviderTimeouts timeouts;
  timeouts.send = std::chrono::milliseconds(500);
  SetProviderTimeouts(timeouts);
  std::promise<void> testDone;
  // A shared_future can be copied into the script's lambda, which a plain future cannot.
  std::shared_future<void> done = testDone.get_future().share();
  ScriptedServer server([done](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    done.wait_for(2 * kIoLimit);  // reads nothing until the test is over
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  const HINTERNET webSocket = client.webSocket;
  PendingReceive pending(webSocket);
  ASSERT_TRUE(WaitUntil([&] { return IsWebSocketReceivePending(webSocket); }));
  std::string message(1 << 20, 'x');
  DWORD error = 0;
  // The first sends may succeed while the socket buffers on both sides fill up. The limit of 256
  // MiB is meant to be far beyond what they hold, and the loop stops at the first error.
  for (int i = 0; i < 256 && error == 0; ++i) {
    error = WinHttpWebSocketSend(webSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, message.data(),
                                 static_cast<DWORD>(message.size()));
  }
  // The defaults come back right after the loop, ahead of the assertion below that may leave the
  // test early.
  SetProviderTimeouts(ProviderTimeouts());
  EXPECT_EQ(error, ERROR_WINHTTP_TIMEOUT);
  ASSERT_EQ(pending.result.wait_for(kIoLimit), std::future_status::ready) << "the receive was not woken";
  EXPECT_EQ(pending.result.get().error, ERROR_WINHTTP_TIMEOUT);
  // Even one byte is refused now. The timed-out send may have left half a frame behind, after
  // which the server could not tell where a new one starts.
  EXPECT_NE(WinHttpWebSocketSend(webSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, message.data(), 1), 0u);
  testDone.set_value();
}

TEST(WebSocketClose, InvalidCloseArguments) {
  ScriptedServer server([](ServerStream& stream) {
    ASSERT_TRUE(stream.AcceptWebSocket());
    stream.WaitForEof();
  });
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port()));
  // One byte over the limit: a close frame carries at most 125 bytes and the code takes two,
  // leaving 123 for the reason.
  char reason[124] = {};
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, reason, 124), ERROR_INVALID_PARAMETER);
  // 1006 stands for a connection lost without a close frame and must not be sent in one.
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1006, nullptr, 0), ERROR_INVALID_PARAMETER);
  // The close type is refused here because a close goes through WinHttpWebSocketClose.
  EXPECT_EQ(WinHttpWebSocketSend(client.webSocket, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE, reason, 1),
            ERROR_INVALID_PARAMETER);
  DWORD read = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
  EXPECT_EQ(WinHttpWebSocketReceive(client.webSocket, reason, 0, &read, &type),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
