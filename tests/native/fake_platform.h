// A scriptable stand-in for the WinHTTP operations, for unit tests of the bridge. Every handle it
// hands out is tracked; every call is logged; any operation can be made to fail; receives replay
// a script and otherwise block until the socket handle is closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform_api.h"

namespace fake {

struct ReceiveStep {
  DWORD error = 0;
  std::string bytes;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
};

struct SentMessage {
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
  std::string bytes;
};

// Back to a platform where everything succeeds, no handle is open and nothing is logged.
void Reset();

// The named operation (e.g. "WinHttpSendRequest") fails; error is its last-error value or, for
// the WebSocket calls, its result.
void FailOperation(const std::string& operation, DWORD error = 0);

// The status code the server's answer carries (101 unless set).
void SetStatusCode(DWORD statusCode);

// Appends steps for WinHttpWebSocketReceive to return, in order.
void QueueReceive(const ReceiveStep& step);
void QueueText(const std::string& bytes);

// Whether WinHttpWebSocketReceiveBufferedTexts hands over the whole text messages queued next
// (it hands over none unless set), and how many it has handed over since Reset().
void SetBuffersTexts(bool buffers);
long BufferedTextsTaken();

// Hands step to a pending receive when WinHttpWebSocketClose is called, as an implementation does
// that reads the server's close answer on the closing thread while a receive is pending.
void DeliverOnClose(const ReceiveStep& step);

// What a receive pending on a socket returns when that socket is closed.
void SetReceiveErrorOnClose(DWORD error);

// Whether the server answers the close frame (it does unless set): WinHttpWebSocketClose then
// queues the close type for the socket's next receive, as a server's answer arrives.
void SetServerAnswersClose(bool answers);

// Makes the named handshake operation wait until ReleaseGate() before it returns; with
// firstCallOnly, only its next call waits (later callers, e.g. a new worker, pass).
void HoldOperation(const std::string& operation, bool firstCallOnly = false);
void ReleaseGate();
// Waits (bounded) until some thread is held at the gate.
bool WaitUntilHeld();

// Makes each WinHttpWebSocketSend wait until ReleaseSends().
void HoldSends();
void ReleaseSends();
// Makes WinHttpWebSocketClose wait until ReleaseCloses(), whether its handle closes or not: a close
// frame whose write never returns. With firstCallOnly only the next call waits.
void HoldCloses(bool firstCallOnly = false);
void ReleaseCloses();
// Waits (bounded) until a close waits at its gate; how many wait now.
bool WaitForHeldClose();
int HeldCloseCount();

// Waits (bounded) until count sends are waiting at the send gate.
bool WaitForHeldSends(int count);
// How many sends wait at the send gate now, and whether a handshake operation waits at its gate:
// what a test checks to know a hold is still in force, without waiting.
int HeldSendCount();
bool HeldAtGate();

// Waits (bounded) until a receive is pending on a socket.
bool WaitUntilReceivePending();

// Every operation called so far, in order, with a short argument note where it matters, e.g.
// "WinHttpCloseHandle(request)".
std::vector<std::string> Calls();
std::vector<std::string> ClosedHandles();
int OpenHandleCount();
// Set when a handle was closed twice, an unknown or closed handle was used (a receive on a socket
// handle after its close included), or a close ran during a send.
std::vector<std::string> Faults();
std::vector<SentMessage> Sent();
int MaxConcurrentSends();
// How many WinHttpWebSocketReceive calls have started since Reset().
long ReceivesStarted();
// The kernel's id of the thread that started the latest of them (0: none yet).
int LastReceiverThread();
// The kernel's id of the thread of the latest WinHttpWebSocketClose (0: none yet).
int LastCloseThread();

}  // namespace fake
