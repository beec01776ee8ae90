// wss: through the WinHttp* functions against TLS servers whose certificates are made at test
// time. The test CA is the only one trusted: SSL_CERT_FILE points at it before the provider
// makes its TLS context, which happens at the first TLS connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "platform/linux_client/posix_provider.h"
#include "scripted_server.h"
#include "test_certificates.h"

namespace {

using namespace provider_test;

// Filled by the environment's SetUp before the first test runs, and only read by the tests.
TestPki pki;

// Prepares the certificates once for the whole run. If creation fails, the fatal assertion leaves
// SetUp before the environment variables are changed.
class TestPkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(CreateTestPki(pki));
    setenv("SSL_CERT_FILE", pki.trustedCaFile.c_str(), 1);
    // OpenSSL's default lookup uses a directory besides the file. Pointing it at an empty one
    // keeps the system's own CAs out of the trust decision.
    setenv("SSL_CERT_DIR", pki.emptyCaDir.c_str(), 1);
  }
  void TearDown() override { DestroyTestPki(pki); }
};

// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const registeredEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestPkiEnvironment);

// Answers the first frame, then waits for the client's close and replies with code 1000 (0x03,
// 0xE8).
void EchoOnce(ServerStream& stream) {
  if (!stream.AcceptWebSocket()) return;
  if (const auto frame = stream.ReadFrame()) stream.SendFrame(0x81, "echo: " + frame->payload);
  stream.ReadUntilClose();
  stream.SendFrame(0x88, std::string("\x03\xE8", 2));
}

TEST(Tls, ConnectsByNameAndByAddress) {
  for (const std::u16string& host : {std::u16string(u"localhost"), std::u16string(u"127.0.0.1")}) {
    SCOPED_TRACE(std::string(host.begin(), host.end()));
    ScriptedServer server(EchoOnce, ServerOptions{pki.good, false});
    ClientHandles client;
    ASSERT_TRUE(OpenWebSocket(client, server.Port(), true, host));
    EXPECT_EQ(SendText(client.webSocket, "over tls"), 0u);
    const ReceivedPart echo = ReceiveOnce(client.webSocket);
    EXPECT_EQ(echo.error, 0u);
    EXPECT_EQ(echo.data, "echo: over tls");
    EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);
  }
}

// Each case has one thing wrong with the certificate, so a rejection can be traced to it. The
// error is expected from the send step, because the handshake has to finish before any HTTP
// request can go out.
TEST(Tls, CertificatesThatMustBeRejected) {
  struct Case {
    const char* name;
    SSL_CTX* TestPki::*server;
    std::u16string host;
  };
  const Case cases[] = {
      {"certificate for another name", &TestPki::otherName, u"localhost"},
      {"certificate without the address", &TestPki::otherName, u"127.0.0.1"},
      {"expired certificate", &TestPki::expired, u"localhost"},
      {"untrusted issuer", &TestPki::untrusted, u"localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(EchoOnce, ServerOptions{pki.*c.server, false});
    ClientHandles client;
    EXPECT_EQ(SendUpgradeRequest(client, c.host, server.Port(), u"/", true),
              ERROR_WINHTTP_SECURE_FAILURE);
  }
}

// The server gets no SSL_CTX and answers the ClientHello with plain HTTP, which is not a TLS
// record. The expected error differs from the one for a rejected certificate.
TEST(Tls, TlsToAPlainPortIsASecureChannelError) {
  ScriptedServer server([](ServerStream& stream) {
    char hello[64];
    stream.ReadExact(hello, 16);  // part of the ClientHello
    stream.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    stream.Shutdown();
  });
  ClientHandles client;
  EXPECT_EQ(SendUpgradeRequest(client, u"localhost", server.Port(), u"/", true),
            ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
}

TEST(Tls, LargeMessageOverTls) {
  // 3 << 20 is 3145728 bytes, above 65535, so the frame uses the 8-byte length form.
  const std::string text = PatternBytes(3 << 20, 5);
  ScriptedServer server(
      [&](ServerStream& stream) {
        if (!stream.AcceptWebSocket()) return;
        stream.SendFrame(0x81, text);
        stream.ReadUntilClose();
      },
      ServerOptions{pki.good, false});
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port(), true, u"localhost"));
  const ReceivedMessage message = ReceiveMessage(client.webSocket);
  EXPECT_EQ(message.error, 0u);
  EXPECT_EQ(message.finalType, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(message.data == text);
  for (const std::size_t size : message.partSizes) EXPECT_LE(size, 65536u);
  wsbridge::provider::ProviderTimeouts quick;
  // The script reads the client's close but sends none back, so the wait for an answer is cut to
  // 300 ms for this call.
  quick.closeAnswer = std::chrono::milliseconds(300);
  wsbridge::provider::SetProviderTimeouts(quick);
  EXPECT_EQ(WinHttpWebSocketClose(client.webSocket, 1000, nullptr, 0), 0u);
  // Puts the default values back so that the short limit does not carry over to later tests.
  wsbridge::provider::SetProviderTimeouts({});
}

// One client handle is used by two threads here, one sending and one receiving, over a single TLS
// session.
TEST(Tls, SendsWhileAnotherThreadReceives) {
  CheckDuplexExchange(ServerOptions{pki.good, false}, u"localhost");
}

TEST(Tls, ClosingTheHandleWakesABlockedReceive) {
  ScriptedServer server(
      [](ServerStream& stream) {
        // Sends nothing and keeps the connection open, so the client's receive can't end through
        // data or a close from the server.
        if (stream.AcceptWebSocket()) stream.WaitForEof();
      },
      ServerOptions{pki.good, false});
  ClientHandles client;
  ASSERT_TRUE(OpenWebSocket(client, server.Port(), true, u"localhost"));
  const HINTERNET webSocket = client.webSocket;
  // Captures a copy of the handle, because client.webSocket is set to null while the receive may
  // still be running.
  auto pending = std::async(std::launch::async, [webSocket] { return ReceiveOnce(webSocket); });
  // Without this wait the handle could be closed before the receive has started, and the test
  // would not show that a blocked call wakes up.
  ASSERT_TRUE(WaitUntil([&] { return wsbridge::provider::IsWebSocketReceivePending(webSocket); }));
  EXPECT_TRUE(WinHttpCloseHandle(webSocket));
  // Already closed above; null keeps the destructor from closing it a second time.
  client.webSocket = nullptr;
  // Checked before get(), which has no time limit of its own.
  ASSERT_EQ(pending.wait_for(kIoLimit), std::future_status::ready);
  EXPECT_EQ(pending.get().error, ERROR_WINHTTP_OPERATION_CANCELLED);
}

}  // namespace
