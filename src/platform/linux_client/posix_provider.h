// Controls of the POSIX/OpenSSL provider that have no WinHTTP name: its time-outs and what the
// tests need to observe. The WinHTTP functions themselves are declared in platform_api.h.
#pragma once

#include <chrono>

#include "platform/platform_api.h"

namespace wsbridge::provider {

// How long each stage may take. The defaults are WinHTTP's own defaults for the handshake; a
// WebSocket receive never times out. An open connection is kept alive as WinHTTP keeps it: after
// keepAlive without outgoing traffic a pending receive sends an unsolicited pong, and TCP ends
// the connection once what was sent stays unacknowledged for deadPeer (TCP_USER_TIMEOUT; TCP
// keep-alive probes after keepAlive of silence cover the time no receive is pending), so a
// connection over a dead network fails with 12030 instead of staying open for ever. A peer that
// keeps TCP alive but sends nothing is found by the receive itself: after quietPing in which a
// receive waited and nothing came from the server it sends a ping, and when no byte at all comes
// within pingAnswer after that the receive fails with 12030. The clock runs only while a receive
// waits, so a host that holds the library back (the inbox at its mark) is never cut for it.
struct ProviderTimeouts {
  std::chrono::milliseconds connect{60'000};     // TCP connect, all addresses of the name together
  std::chrono::milliseconds send{30'000};        // writing the request; also writing one frame
  std::chrono::milliseconds receive{30'000};     // the TLS handshake, and the response head
  std::chrono::milliseconds closeAnswer{1'000};  // WinHttpWebSocketClose waiting for the answer
  std::chrono::milliseconds keepAlive{30'000};   // WinHTTP's WebSocket keep-alive interval
  std::chrono::milliseconds deadPeer{30'000};    // sent data unacknowledged for this long: broken
  std::chrono::milliseconds quietPing{30'000};   // nothing received for this long: a ping
  std::chrono::milliseconds pingAnswer{30'000};  // nothing received this long after it: broken
};

ProviderTimeouts GetProviderTimeouts();

// Applies to requests sent, frames written and connections opened from now on. Meant for tests;
// thread-safe.
void SetProviderTimeouts(const ProviderTimeouts& timeouts);

// The process is exiting while a handshake still runs (it may not have made its first handle
// yet): the provider's shared state and OpenSSL's are kept for it instead of being freed at exit.
void KeepProviderResourcesAtExit();

// True while a WinHttpWebSocketReceive call on this handle has started and not yet returned.
// Lets a test know that a receive is really pending before it closes the handle.
bool IsWebSocketReceivePending(HINTERNET webSocket);

// True while a call on this request handle (sending it, receiving its response...) is running.
bool IsRequestCallRunning(HINTERNET request);

// WinHTTP error numbers the provider reports beyond those the bridge names.
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorWinHttpInternal = 12004;
constexpr DWORD kErrorWinHttpInvalidUrl = 12005;
constexpr DWORD kErrorWinHttpUnrecognizedScheme = 12006;
constexpr DWORD kErrorWinHttpInvalidOption = 12009;
constexpr DWORD kErrorWinHttpIncorrectHandleType = 12018;
constexpr DWORD kErrorWinHttpIncorrectHandleState = 12019;
constexpr DWORD kErrorWinHttpHeaderNotFound = 12150;

}  // namespace wsbridge::provider
