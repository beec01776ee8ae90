// Sending text: conversion, refusal when not connected, failures, serialisation.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge_test_support.h"

namespace {

using SendTest = BridgeTest;

TEST_F(SendTest, SendsUtf8WithItsByteLengthAsOneTextMessage) {
  ConnectAndWait();
  EXPECT_EQ(WsSendMessage(u"a\U0001F600\u00E9b"), 1);
  const auto sent = fake::Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  EXPECT_EQ(sent[0].bytes, "a\xF0\x9F\x98\x80\xC3\xA9" "b");
}

TEST_F(SendTest, NothingIsSentWithoutTextOrConnection) {
  EXPECT_EQ(WsSendMessage(u"before any connection"), 0);

  fake::HoldOperation("WinHttpReceiveResponse");
  WsConnect(u"example.test", 443, u"/", 1);
  ASSERT_TRUE(fake::WaitUntilHeld());
  EXPECT_EQ(WsSendMessage(u"while connecting"), 0);
  fake::ReleaseGate();
  ASSERT_TRUE(StatusBecomes(WS_STATUS_CONNECTED));

  EXPECT_EQ(WsSendMessage(nullptr), 0);
  EXPECT_EQ(WsSendMessage(u""), 0);
  WsDisconnect();
  EXPECT_EQ(WsSendMessage(u"after disconnect"), 0);
  EXPECT_TRUE(fake::Sent().empty());
}

// The stops that meet sends, in every form of the platform (on Windows a send after the close
// frame, or beside it, is refused: the double reports that as a fault).
using SendStopTest = FormTest;

// While a stop waits for the server's answer the connection still reads Connected, but nothing
// may go out after its close frame.
TEST_P(SendStopTest, NothingIsSentAfterTheCloseFrameOfAStop) {
  fake::SetServerAnswersClose(false);
  ConnectAndWait();
  ASSERT_TRUE(fake::WaitUntilReceivePending());
  std::thread disconnect([] { WsDisconnect(); });
  ASSERT_TRUE(Eventually([] { return fake::CloseFrameCalls() == 1; }));
  EXPECT_EQ(WsSendMessage(u"after the close frame"), 0);
  disconnect.join();
  EXPECT_TRUE(fake::Sent().empty());
}

TEST_F(SendTest, AFailedSendChangesNothingElse) {
  ConnectAndWait();
  fake::FailOperation("WinHttpWebSocketSend", 12030);
  EXPECT_EQ(WsSendMessage(u"lost"), 0);
  EXPECT_EQ(WsGetStatus(), WS_STATUS_CONNECTED);
  EXPECT_EQ(LastErrorText(), "Connected");
  EXPECT_EQ(fake::OpenHandleCount(), 3);
}

TEST_F(SendTest, ConcurrentSendsGoOutOneAfterTheOtherAndCloseWaitsForThem) {
  ConnectAndWait();
  fake::HoldSends();
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([i, &accepted] { accepted += WsSendMessage(i % 2 ? u"odd" : u"even"); });
  }
  ASSERT_TRUE(fake::WaitForHeldSends(1));
  std::thread disconnect([] { WsDisconnect(); });
  fake::ReleaseSends();
  for (auto& sender : senders) sender.join();
  disconnect.join();
  // A sender that found the connection closed sent nothing; the others went out whole.
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(fake::Sent().size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(fake::MaxConcurrentSends(), 1);
}

// A message's bytes stay its own while another thread converts its text: the connection keeps one
// UTF-8 buffer for its sends, and a send that finds it in use converts elsewhere. The first send is
// held in the network with its bytes in that buffer while the second converts a shorter text and
// comes to wait for its turn; then a third, longer than any before, grows the kept buffer.
TEST_F(SendTest, ASendsBytesStayItsOwnWhileAnotherConverts) {
  ConnectAndWait();
  fake::HoldSends();
  std::atomic<int> accepted{0};
  std::thread first([&accepted] { accepted += WsSendMessage(u"the first message, held in the network"); });
  ASSERT_TRUE(fake::WaitForHeldSends(1));
  std::atomic<int> secondThread{0};
  std::thread second([&accepted, &secondThread] {
    secondThread = CurrentThreadId();
    accepted += WsSendMessage(u"the second");
  });
  ASSERT_TRUE(Eventually([&] { return secondThread.load() != 0; }));
  ASSERT_TRUE(ThreadComesToAWait(secondThread.load()));
  fake::ReleaseSends();
  first.join();
  second.join();
  const std::u16string longer(5000, u'\u00E9');
  EXPECT_EQ(WsSendMessage(longer.c_str()), 1);
  EXPECT_EQ(WsSendMessage(u"\U0001F600 short again"), 1);
  EXPECT_EQ(accepted.load(), 2);
  const auto sent = fake::Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].bytes, "the first message, held in the network");
  EXPECT_EQ(sent[1].bytes, "the second");
  std::string longerUtf8;
  for (int i = 0; i < 5000; ++i) longerUtf8 += "\xC3\xA9";
  EXPECT_EQ(sent[2].bytes, longerUtf8);
  EXPECT_EQ(sent[3].bytes, "\xF0\x9F\x98\x80 short again");
}

// Senders on several threads at once, texts of many lengths (the kept buffer grows, is taken and
// missed): every message goes out whole and as its own sender wrote it.
TEST_F(SendTest, ConcurrentSendersOfManyLengthsEachSendTheirOwnText) {
  ConnectAndWait();
  constexpr int kSenders = 4;
  constexpr int kMessages = 150;
  const auto textOf = [](int sender, int m) {
    return std::u16string(static_cast<std::size_t>(1 + (m * 37 + sender * 11) % 700), static_cast<char16_t>(u'a' + sender)) +
           u"\u4E16" + std::u16string(static_cast<std::size_t>(m % 5), u'z');
  };
  std::vector<std::thread> senders;
  std::atomic<int> accepted{0};
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int m = 0; m < kMessages; ++m) accepted += WsSendMessage(textOf(sender, m).c_str());
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(accepted.load(), kSenders * kMessages);
  std::vector<std::string> expected;
  for (int sender = 0; sender < kSenders; ++sender) {
    for (int m = 0; m < kMessages; ++m) {
      const std::u16string text = textOf(sender, m);
      std::string utf8;
      for (const char16_t unit : text) utf8 += unit == u'\u4E16' ? std::string("\xE4\xB8\x96") : std::string(1, static_cast<char>(unit));
      expected.push_back(utf8);
    }
  }
  std::vector<std::string> got;
  for (const auto& message : fake::Sent()) got.push_back(message.bytes);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == expected) << "a message went out with bytes that were not its own";
}

// A send the network does not take (held here) must not hold a stop hostage: WsDisconnect returns
// while the send is still inside WinHttpWebSocketSend.
TEST_P(SendStopTest, DisconnectReturnsWhileASendIsBlocked) {
  ConnectAndWait();
  fake::HoldSends();
  std::atomic<int> result{-1};
  std::thread sender([&result] { result = WsSendMessage(u"never taken"); });
  ASSERT_TRUE(fake::WaitForHeldSends(1));
  std::atomic<bool> returned{false};
  std::thread disconnect([&returned] {
    WsDisconnect();
    returned = true;
  });
  EXPECT_TRUE(Eventually([&returned] { return returned.load(); })) << "the stop waited for the send";
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
  fake::ReleaseBlockedCalls();  // the uncancelled form: the server's reset ends it at last
  sender.join();  // the stop's cut closed the handle under it
  EXPECT_EQ(result.load(), 0) << "the cut send reported success";
  disconnect.join();
  EXPECT_TRUE(fake::Sent().empty());
}

// A stop that meets a send in progress: the stop is made to arrive while the send is held in the
// network (its thread has gone to sleep behind it, or past it). Whatever waits for what, the close
// frame never goes out inside the message (the double reports a close during a send as a fault),
// messages never overlap, and each send's result says whether its message went out.
struct StopDuringSendCase {
  const char* name;
  int senders;
};

using StopDuringSend = FormCaseTest<StopDuringSendCase>;

TEST_P(StopDuringSend, TheCloseFrameNeverGoesOutInsideAMessage) {
  const StopDuringSendCase& c = TheCase();
  ConnectAndWait();
  fake::HoldSends();
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < c.senders; ++i) {
    senders.emplace_back([&accepted] { accepted += WsSendMessage(u"a whole message"); });
  }
  ASSERT_TRUE(fake::WaitForHeldSends(1));
  std::atomic<int> stopping{0};
  std::thread disconnect([&stopping] {
    stopping = CurrentThreadId();
    WsDisconnect();
  });
  ASSERT_TRUE(Eventually([&] { return stopping.load() != 0 && Bridge().stopRequested.load(); }));
  EXPECT_TRUE(ThreadComesToAWait(stopping.load()));
  EXPECT_EQ(fake::HeldSendCount(), 1) << "the held send ended before the stop reached it";
  fake::ReleaseSends();
  for (auto& sender : senders) sender.join();
  disconnect.join();

  EXPECT_TRUE(fake::Faults().empty()) << fake::Faults().front();
  EXPECT_EQ(fake::MaxConcurrentSends(), 1);
  const auto sent = fake::Sent();
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(accepted.load()));
  for (const auto& message : sent) EXPECT_EQ(message.bytes, "a whole message");
  EXPECT_EQ(WsGetStatus(), WS_STATUS_DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(, StopDuringSend,
                         ::testing::Combine(::testing::Values(StopDuringSendCase{"OneSender", 1},
                                                              StopDuringSendCase{"FourSenders", 4}),
                                            kEveryForm),
                         FormCaseName<StopDuringSendCase>);

INSTANTIATE_TEST_SUITE_P(Forms, SendStopTest, kEveryForm, FormTestName);

}  // namespace
