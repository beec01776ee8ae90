// A scriptable stand-in for the WinHTTP operations, for unit tests of the bridge. Every handle it
// hands out is tracked; every call is logged; any operation can be made to fail; receives replay
// a script and otherwise block until the socket handle is closed.
//
// It comes in forms. The provider form is the library's own providers (the Linux client, and the
// DLL's own client under Wine): the bridge's close frame is WinHttpWebSocketClose, which sends it
// and reads the answer for a bounded time, and closing a handle ends every call pending on it.
// The Windows forms are WinHTTP as Microsoft documents it (docs/internals/winhttp-contract.md):
// the close frame is WinHttpWebSocketShutdown, as the Windows binding sends it; a send, a
// shutdown or a close while a send or a close is pending is refused with ERROR_INVALID_OPERATION,
// as is a receive while a receive or a close is pending or after the receive channel has closed
// (each refusal is also a fault: the bridge must never provoke one); WinHttpWebSocketClose ends a
// pending receive with ERROR_WINHTTP_OPERATION_CANCELLED and waits for the server's close frame
// up to its close timer (10 s unless set). What a call pending on a handle does when the handle
// is closed, Windows does not document (it asks that handles not be closed under a call): the
// Windows form ends the call with ERROR_WINHTTP_OPERATION_CANCELLED, the uncancelled form leaves
// it blocked until ReleaseBlockedCalls() (as Wine's WinHTTP does), the worst the documentation
// allows.
//
// The asynchronous forms are WinHTTP in asynchronous mode, as the Windows binding uses it
// (platform/winhttp_async.h in front of fake_async_platform.cpp): every call returns at once and
// its operation completes through the status callback; closing a handle ends what is pending on
// it (ERROR_WINHTTP_OPERATION_CANCELLED) and WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING comes last.
// WindowsAsync completes on threads of its own, and a close's callbacks come late, after
// WinHttpCloseHandle has returned; WindowsAsyncInline completes inline on the calling thread
// whenever the result is there at the call, a close's callbacks come inside WinHttpCloseHandle
// (as Wine's do), and a close lets a pending close frame complete successfully. Both count as a
// fault a handle closed while a call on it runs, and touch an operation's buffer when it
// completes (so that AddressSanitizer sees a buffer given back before then).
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

enum class Form { kProvider, kWindows, kWindowsUncancelled, kWindowsAsync, kWindowsAsyncInline };

// The asynchronous forms, and the second of them.
bool AsyncForm();
bool InlineForm();

// For the asynchronous forms: whether the named operation (WinHTTP's name) would wait now if it
// were called, as far as the script tells.
bool WouldWait(const std::string& operation);

// What the asynchronous forms run behind each operation: the synchronous Windows form.
namespace sync {
#include "platform/winhttp_operations.inc"
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);
}  // namespace sync

// Set on the asynchronous engine's own threads, which run the operations behind the calls.
extern thread_local bool onEngineThread;

// Adds a fault (the asynchronous engine's own findings).
void AddFault(const std::string& fault);

// Back to a platform of the provider form where everything succeeds, no handle is open and nothing
// is logged.
void Reset();

// Chooses the form (see above); call right after Reset().
void SetForm(Form form);
Form CurrentForm();
const char* FormName(Form form);

// The Windows forms' close timer of WinHttpWebSocketClose, in milliseconds.
void SetCloseTimeout(unsigned milliseconds);

// Ends, with ERROR_WINHTTP_CONNECTION_ERROR, every call the uncancelled form left blocked on a
// closed handle (the server reset the connection at last).
void ReleaseBlockedCalls();
// How many times a handle was closed while a call was pending on it, and how many calls on
// WebSocket handles are pending now.
int HandleClosesUnderACall();
int CallsPending();
// How many close frames the bridge asked for: calls of WinHttpWebSocketClose(1000) or
// WinHttpWebSocketShutdown(1000), held ones included.
long CloseFrameCalls();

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
// Makes WinHttpWebSocketClose (and WinHttpWebSocketShutdown) wait until ReleaseCloses(), whether
// its handle closes or not: a close frame whose write never returns. With firstCallOnly only the
// next call waits.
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

// WinHTTP's call that the Windows forms take the bridge's close frame through.
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);
