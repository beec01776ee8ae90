/*
 * Plays WinHTTP in memory for the bridge's tests. One Platform behind one lock holds the script,
 * the handles and the logs; the functions the tests call change or read it, and the fake::sync
 * operations follow it, waiting on its single condition variable when told to. The global WinHttp
 * functions near the end look up the current form and go either straight to fake::sync or through
 * winhttp_async, whose engine ends up in the same fake::sync operations, often on threads of its
 * own. Reset() has to come before a test's script, because it puts the form and the script back to
 * their defaults.
 */
#include "fake_platform.h"

#include "platform/websocket_close.h"
#include "platform/winhttp_async.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace fake {

// The asynchronous engine sets this on the threads it starts, and Find() reads it. Being
// thread-local, it leaves the checks on calls made at the same moment from other threads in force.
thread_local bool onEngineThread = false;

namespace {

using Clock = std::chrono::steady_clock;
// Bounds the waits at the test gates, so a release that never comes delays a test by ten seconds
// instead of hanging it. A receive does not use it: like a real one, it may wait without end.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// An entry stays in the map with open = false after its close. That is how a later use is
// recognised as one of a closed handle, and how a call still waiting on it can see the close.
struct Handle {
  std::string kind;
  bool open = true;
  bool closeAnswerDue = false;  // a socket's close frame was sent and the server answers it
  // The calls pending on a socket, and its channels (the Windows forms keep to them).
  int pendingReceives = 0;
  // A count and not a flag, because in the provider form nothing refuses a second send while the
  // first is pending.
  int pendingSends = 0;
  int pendingCloses = 0;         // WinHttpWebSocketClose or WinHttpWebSocketShutdown
  bool closePending = false;     // WinHttpWebSocketClose in particular
  // Set when WriteCloseFrame() is done. From then on the Windows forms refuse a send or a
  // shutdown, but still accept WinHttpWebSocketClose, which may follow a shutdown.
  bool sendClosed = false;       // its close frame has gone out
  bool receiveClosed = false;    // the server's close frame was handed over, or Close was called
  // Cleared by the receive that it ends, so that one close cancels one receive.
  bool receiveCancelled = false; // WinHttpWebSocketClose ended the pending receive
};

// Every field is read and written under lock. The waits share one condition variable with
// different predicates, so each change that could end a wait needs notify_all: notify_one might
// wake only a waiter that the change does not concern.
struct Platform {
  std::mutex lock;
  Form form = Form::kProvider;
  unsigned closeTimeoutMs = 10000;
  bool releaseBlocked = false;
  int handleClosesUnderACall = 0;
  std::condition_variable changed;
  std::map<std::uintptr_t, Handle> handles;
  // Reset() does not rewind this, so a handle value kept from an earlier test never matches a new
  // handle.
  std::uintptr_t nextHandle = 0x1000;
  // Keyed by the operation's bare name. An entry stays until Reset(), so every later call of that
  // operation fails, not just the next one.
  std::map<std::string, DWORD> failures;
  // 101 (Switching Protocols) is the HTTP status of an accepted WebSocket upgrade.
  DWORD statusCode = 101;
  std::deque<ReceiveStep> receives;
  // Moved into receives by WinHttpWebSocketClose in the provider form, after the close frame is
  // written and before the server's answer becomes due.
  std::deque<ReceiveStep> deliverOnClose;
  DWORD receiveErrorOnClose = ERROR_WINHTTP_OPERATION_CANCELLED;
  std::string heldOperation;
  bool gateOpen = true;
  bool holdFirstCallOnly = false;
  int heldAtGate = 0;
  bool holdSends = false;
  int heldSends = 0;
  bool holdCloses = false;
  bool holdFirstCloseOnly = false;
  bool closeGateOpen = true;
  int heldCloses = 0;
  int activeSends = 0;
  int maxActiveSends = 0;
  // Over all sockets, for WaitUntilReceivePending(); the count in Handle is per socket and decides
  // refusals.
  int pendingReceives = 0;
  long receivesStarted = 0;
  int lastReceiverThread = 0;  // the kernel's id of the thread of the latest receive
  int lastCloseThread = 0;     // ... and of the latest WinHttpWebSocketClose
  bool buffersTexts = false;
  long bufferedTextsTaken = 0;
  bool serverAnswersClose = true;
  std::vector<std::string> calls;
  std::vector<std::string> closed;
  std::vector<std::string> faults;
  std::vector<SentMessage> sent;
};

// A function-local static, so it is built on first use and its construction is thread-safe.
Platform& P() {
  static Platform platform;
  return platform;
}

// Needs the lock held. The step is added first, so the first handle is 0x1010 and the next 0x1020;
// none is null, which stands for failure.
HINTERNET NewHandle(Platform& p, const std::string& kind) {
  p.nextHandle += 0x10;
  p.handles[p.nextHandle] = Handle{kind, true};
  return reinterpret_cast<HINTERNET>(p.nextHandle);
}

// Needs the lock held. The handshake operations ignore the result and call this only to have the
// fault recorded; the socket operations use the pointer, which stays valid while other handles are
// added because std::map does not move its entries.
Handle* Find(Platform& p, HINTERNET handle, const std::string& operation) {
  auto it = p.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == p.handles.end() || !it->second.open) {
    // An asynchronous operation that was started on an open handle and reaches it only after its
    // close: WinHTTP's own affair (the asynchronous engine checks its caller's calls itself).
    if (onEngineThread) return nullptr;
    p.faults.push_back(operation + " on a handle that is not open");
    return nullptr;
  }
  return &it->second;
}

// Logs the call and tells whether it is scripted to fail (setting the last error then).
bool Fails(Platform& p, const std::string& operation, DWORD* error = nullptr) {
  // Logged before the lookup, so failed calls appear in Calls() too, and so that a caller can add
  // its argument to calls.back() on success. A failed connect leaves "WinHttpConnect", a
  // successful one to port 443 "WinHttpConnect(443)".
  p.calls.push_back(operation);
  auto it = p.failures.find(operation);
  if (it == p.failures.end()) return false;
  if (error != nullptr) *error = it->second;
  SetLastError(it->second);
  return true;
}

// True for the asynchronous forms as well: the rules on overlapping calls are the same there.
bool WindowsForm(const Platform& p) { return p.form != Form::kProvider; }
bool IsAsync(Form form) { return form == Form::kWindowsAsync || form == Form::kWindowsAsyncInline; }

// The Windows forms refuse what Windows documents as ERROR_INVALID_OPERATION; the bridge must never
// ask for it, so a refusal is a fault as well.
bool RefusedOnWindows(Platform& p, bool refused, const std::string& what) {
  // In the provider form this is false whatever refused says, so the same overlap is let through.
  // Callers chain these checks with ||, which stops at the first refusal and so records one fault
  // per call.
  if (!WindowsForm(p) || !refused) return false;
  p.faults.push_back("Windows refuses " + what);
  return true;
}

// Whether closing the handle ends a call pending on it.
bool HandleCloseEndsCalls(const Platform& p) { return p.form != Form::kWindowsUncancelled; }

// A call pending on a closed handle has ended: at once where the form cancels it, else only once
// ReleaseBlockedCalls() stands for the server's reset.
bool PendingCallEnds(const Platform& p, const Handle& handle) {
  return !handle.open && (HandleCloseEndsCalls(p) || p.releaseBlocked);
}

// Where the close cancels calls, the test chooses the error through SetReceiveErrorOnClose(). In
// the uncancelled form the call ended because of the server's reset, hence a connection error.
DWORD ErrorOfClosedHandle(const Platform& p) {
  return HandleCloseEndsCalls(p) ? p.receiveErrorOnClose : ERROR_WINHTTP_CONNECTION_ERROR;
}

// Called with guard locked; the wait gives the lock up, which lets ReleaseGate() in. After
// kWaitLimit the operation simply goes on as if released.
void WaitAtGate(std::unique_lock<std::mutex>& guard, Platform& p, const std::string& operation) {
  if (p.heldOperation != operation) return;
  // Cleared before the wait, not after it: a second call that arrives while the first is held then
  // finds no match and passes.
  if (p.holdFirstCallOnly) p.heldOperation.clear();  // later calls pass
  ++p.heldAtGate;
  // Wakes WaitUntilHeld().
  p.changed.notify_all();
  p.changed.wait_for(guard, kWaitLimit, [&] { return p.gateOpen; });
  --p.heldAtGate;
}

}  // namespace

// The counts of calls still inside the fake (heldAtGate, heldSends, heldCloses, activeSends,
// pendingReceives) are left alone, because each call takes back its own count when it leaves;
// zeroing them here would make them negative later.
void Reset() {
  Platform& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  p.form = Form::kProvider;
  p.closeTimeoutMs = 10000;
  p.releaseBlocked = false;
  p.handleClosesUnderACall = 0;
  p.handles.clear();
  p.failures.clear();
  p.statusCode = 101;
  p.receives.clear();
  p.deliverOnClose.clear();
  p.receiveErrorOnClose = ERROR_WINHTTP_OPERATION_CANCELLED;
  p.heldOperation.clear();
  p.gateOpen = true;
  p.holdSends = false;
  p.holdCloses = false;
  p.closeGateOpen = true;
  p.changed.notify_all();  // a close still held by an earlier test goes on
  p.maxActiveSends = 0;
  p.receivesStarted = 0;
  p.lastReceiverThread = 0;
  p.lastCloseThread = 0;
  p.buffersTexts = false;
  p.bufferedTextsTaken = 0;
  p.serverAnswersClose = true;
  p.calls.clear();
  p.closed.clear();
  p.faults.clear();
  p.sent.clear();
}

// Call it after Reset(), which goes back to the provider form, and before any handle is opened:
// the asynchronous engine knows only the handles that were opened through it.
void SetForm(Form form) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().form = form;
}

Form CurrentForm() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().form;
}

const char* FormName(Form form) {
  switch (form) {
    case Form::kProvider: return "Provider";
    case Form::kWindows: return "Windows";
    case Form::kWindowsUncancelled: return "WindowsUncancelled";
    case Form::kWindowsAsync: return "WindowsAsync";
    case Form::kWindowsAsyncInline: return "WindowsAsyncInline";
  }
  return "?";
}

// These take the lock through CurrentForm(), and std::mutex is not recursive, so code that already
// holds it must look at p.form instead.
bool AsyncForm() { return IsAsync(CurrentForm()); }
bool InlineForm() { return CurrentForm() == Form::kWindowsAsyncInline; }

// The asynchronous engine asks this before it runs an operation on the calling thread, where
// blocking would stall the caller. It only predicts from the script and changes nothing.
bool WouldWait(const std::string& operation) {
  Platform& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  if (operation == "WinHttpWebSocketReceive") {
    bool answerDue = false;
    // No socket is passed in, so an answer due on any handle counts as something to receive.
    for (const auto& entry : p.handles) answerDue = answerDue || entry.second.closeAnswerDue;
    return p.receives.empty() && !answerDue;
  }
  if (operation == "WinHttpWebSocketSend") return p.holdSends;
  if (operation == "WinHttpWebSocketShutdown" || operation == "WinHttpWebSocketClose") {
    // Without an answer from the server, a close waits for its timer, while a shutdown returns as
    // soon as its frame is written.
    return p.holdCloses || (operation == "WinHttpWebSocketClose" && !p.serverAnswersClose);
  }
  return p.heldOperation == operation && !p.gateOpen;
}

// Takes the lock itself. Operations that already hold it append to p.faults directly.
void AddFault(const std::string& fault) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().faults.push_back(fault);
}

void SetCloseTimeout(unsigned milliseconds) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().closeTimeoutMs = milliseconds;
}

// Stays in force until Reset(), so a handle closed afterwards frees its calls at once as well.
// Calls on handles that are still open are not affected.
void ReleaseBlockedCalls() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().releaseBlocked = true;
  P().changed.notify_all();
}

int HandleClosesUnderACall() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().handleClosesUnderACall;
}

// Includes calls on handles already closed, whose entries remain in the map. That shows a call
// which outlived its handle in the uncancelled form.
int CallsPending() {
  std::lock_guard<std::mutex> guard(P().lock);
  int pending = 0;
  for (const auto& entry : P().handles) {
    pending += entry.second.pendingReceives + entry.second.pendingSends + entry.second.pendingCloses;
  }
  return pending;
}

// Compares whole log entries, so only frames with status 1000 (normal closure) count. Both
// operations log on entry, so a call that is then refused is counted too.
long CloseFrameCalls() {
  std::lock_guard<std::mutex> guard(P().lock);
  return std::count_if(P().calls.begin(), P().calls.end(), [](const std::string& call) {
    return call == "WinHttpWebSocketClose(1000)" || call == "WinHttpWebSocketShutdown(1000)";
  });
}

// Takes the bare name, "WinHttpConnect" and not "WinHttpConnect(443)". It has no effect on
// receives, closes, shutdowns or handle closes, which do not go through Fails(); a receive's
// failure is scripted with the error of a ReceiveStep.
void FailOperation(const std::string& operation, DWORD error) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().failures[operation] = error;
}

void SetStatusCode(DWORD statusCode) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().statusCode = statusCode;
}

// There is one queue for all sockets, handed out in order, one step per receive. Steps may be
// queued before a connection exists; the notify is for a receive already waiting.
void QueueReceive(const ReceiveStep& step) {
  Platform& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  p.receives.push_back(step);
  p.changed.notify_all();
}

void QueueText(const std::string& bytes) {
  QueueReceive({0, bytes, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE});
}

void SetBuffersTexts(bool buffers) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().buffersTexts = buffers;
}

long BufferedTextsTaken() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().bufferedTextsTaken;
}

// Nothing is woken here: the steps become visible to a receive only when a close moves them into
// the queue.
void DeliverOnClose(const ReceiveStep& step) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().deliverOnClose.push_back(step);
}

void SetReceiveErrorOnClose(DWORD error) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().receiveErrorOnClose = error;
}

void SetServerAnswersClose(bool answers) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().serverAnswersClose = answers;
}

// Only WinHttpSendRequest and WinHttpReceiveResponse stop at this gate. It holds one name, so a
// second call replaces the first.
void HoldOperation(const std::string& operation, bool firstCallOnly) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().heldOperation = operation;
  P().holdFirstCallOnly = firstCallOnly;
  P().gateOpen = false;
}

void ReleaseGate() {
  std::lock_guard<std::mutex> guard(P().lock);
  // The held name stays set, but with the gate open the wait in WaitAtGate() returns at once, so
  // later calls pass.
  P().gateOpen = true;
  P().changed.notify_all();
}

bool WaitUntilHeld() {
  Platform& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  // True at once if a call is already held; false if none has come within kWaitLimit.
  return p.changed.wait_for(guard, kWaitLimit, [&] { return p.heldAtGate > 0; });
}

void HoldSends() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().holdSends = true;
}

void ReleaseSends() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().holdSends = false;
  P().changed.notify_all();
}

// Holds the writing of the close frame. Two flags are needed for firstCallOnly: the first close
// clears holdCloses to let later ones pass, yet must itself keep waiting, which it does on
// closeGateOpen.
void HoldCloses(bool firstCallOnly) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().holdCloses = true;
  P().holdFirstCloseOnly = firstCallOnly;
  P().closeGateOpen = false;
}

void ReleaseCloses() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().holdCloses = false;
  P().closeGateOpen = true;
  P().changed.notify_all();
}

bool WaitForHeldClose() {
  Platform& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  return p.changed.wait_for(guard, kWaitLimit, [&] { return p.heldCloses > 0; });
}

int HeldCloseCount() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().heldCloses;
}

bool WaitForHeldSends(int count) {
  Platform& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  return p.changed.wait_for(guard, kWaitLimit, [&] { return p.heldSends >= count; });
}

int HeldSendCount() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().heldSends;
}

bool HeldAtGate() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().heldAtGate > 0;
}

// The receive raises the count and starts its wait without giving up the lock in between, and one
// that finds a step at once lowers it again before unlocking. A count above zero seen here
// therefore means that a receive did have to wait.
bool WaitUntilReceivePending() {
  Platform& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  return p.changed.wait_for(guard, kWaitLimit, [&] { return p.pendingReceives > 0; });
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().calls;
}

std::vector<std::string> ClosedHandles() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().closed;
}

// Counts by the open flag, since closed handles keep their entries.
int OpenHandleCount() {
  std::lock_guard<std::mutex> guard(P().lock);
  int open = 0;
  for (const auto& entry : P().handles) open += entry.second.open ? 1 : 0;
  return open;
}

std::vector<std::string> Faults() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().faults;
}

std::vector<SentMessage> Sent() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().sent;
}

int MaxConcurrentSends() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().maxActiveSends;
}

long ReceivesStarted() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().receivesStarted;
}

int LastReceiverThread() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().lastReceiverThread;
}

int LastCloseThread() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().lastCloseThread;
}

}  // namespace fake

using fake::P;

// An unexpected argument, here and in the operations below, is recorded as a fault but usually
// does not fail the call, so the test goes on and finds it in Faults().
HINTERNET fake::sync::WinHttpOpen(LPCWSTR agent, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  if (agent == nullptr || std::u16string(agent) != u"Orvanel_Lumatic/2.0") {
    p.faults.push_back("unexpected user agent");
  }
  if (fake::Fails(p, "WinHttpOpen")) return nullptr;
  return fake::NewHandle(p, "session");
}

HINTERNET fake::sync::WinHttpConnect(HINTERNET session, LPCWSTR, INTERNET_PORT port, DWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, session, "WinHttpConnect");
  if (fake::Fails(p, "WinHttpConnect")) return nullptr;
  // Fails() has just appended the name, so back() is this call's own entry; the lock keeps other
  // calls from adding one in between.
  p.calls.back() += "(" + std::to_string(port) + ")";
  return fake::NewHandle(p, "connection");
}

HINTERNET fake::sync::WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR, LPCWSTR, LPCWSTR,
                             LPCWSTR*, DWORD flags) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, connection, "WinHttpOpenRequest");
  if (verb == nullptr || std::u16string(verb) != u"GET") p.faults.push_back("verb is not GET");
  if (fake::Fails(p, "WinHttpOpenRequest")) return nullptr;
  p.calls.back() += flags == WINHTTP_FLAG_SECURE ? "(secure)" : "(plain)";
  return fake::NewHandle(p, "request");
}

BOOL fake::sync::WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID, DWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, handle, "WinHttpSetOption");
  if (option != WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET) p.faults.push_back("unexpected option");
  return fake::Fails(p, "WinHttpSetOption") ? FALSE : TRUE;
}

BOOL fake::sync::WinHttpSendRequest(HINTERNET request, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, std::uintptr_t) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpSendRequest");
  // The handle is checked before the gate, the log and the scripted failure come after it. A held
  // call is thus not in Calls() yet, and a failure set while it is held still applies.
  fake::WaitAtGate(guard, p, "WinHttpSendRequest");
  return fake::Fails(p, "WinHttpSendRequest") ? FALSE : TRUE;
}

BOOL fake::sync::WinHttpReceiveResponse(HINTERNET request, LPVOID) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpReceiveResponse");
  fake::WaitAtGate(guard, p, "WinHttpReceiveResponse");
  return fake::Fails(p, "WinHttpReceiveResponse") ? FALSE : TRUE;
}

BOOL fake::sync::WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpQueryHeaders");
  if (fake::Fails(p, "WinHttpQueryHeaders")) return FALSE;
  if (infoLevel != (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER) || buffer == nullptr ||
      bufferLength == nullptr || *bufferLength < sizeof(DWORD)) {
    p.faults.push_back("unexpected status query");
    return FALSE;
  }
  *static_cast<DWORD*>(buffer) = p.statusCode;
  *bufferLength = sizeof(DWORD);
  return TRUE;
}

// The socket is a handle of its own and the request stays open, so both have to be closed for
// OpenHandleCount() to reach zero.
HINTERNET fake::sync::WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpWebSocketCompleteUpgrade");
  if (fake::Fails(p, "WinHttpWebSocketCompleteUpgrade")) return nullptr;
  return fake::NewHandle(p, "socket");
}

DWORD fake::sync::WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Handle* const found = fake::Find(p, socket, "WinHttpWebSocketReceive");
  if (found == nullptr) return ERROR_INVALID_HANDLE;
  if (bufferLength != 65536) p.faults.push_back("receive buffer is not 64 KiB");
  if (fake::RefusedOnWindows(p, found->pendingReceives > 0, "a receive while a receive is pending") ||
      fake::RefusedOnWindows(p, found->closePending, "a receive while a close is pending") ||
      fake::RefusedOnWindows(p, found->receiveClosed, "a receive after the receive channel closed")) {
    return ERROR_INVALID_OPERATION;
  }
  auto handle = p.handles.find(reinterpret_cast<std::uintptr_t>(socket));
  ++handle->second.pendingReceives;
  ++p.pendingReceives;
  ++p.receivesStarted;
  p.lastReceiverThread = static_cast<int>(syscall(SYS_gettid));
  p.changed.notify_all();
  // Ends for a queued step or a due answer while the handle is open, for a cancelling
  // WinHttpWebSocketClose, or for the handle's close. In the uncancelled form that last one is not
  // enough: with open false the first condition fails too, and the receive stays until
  // ReleaseBlockedCalls().
  p.changed.wait(guard, [&] {
    return (handle->second.open && (!p.receives.empty() || handle->second.closeAnswerDue)) ||
           handle->second.receiveCancelled || fake::PendingCallEnds(p, handle->second);
  });
  --handle->second.pendingReceives;
  --p.pendingReceives;
  p.changed.notify_all();
  // Checked before the queue, so a step that arrives together with the close stays queued and is
  // not handed to a closed socket.
  if (!handle->second.open) return fake::ErrorOfClosedHandle(p);
  if (handle->second.receiveCancelled) {
    handle->second.receiveCancelled = false;
    return ERROR_WINHTTP_OPERATION_CANCELLED;
  }
  // Anything the server sent comes before its answer to the close frame.
  fake::ReceiveStep step;
  if (!p.receives.empty()) {
    step = p.receives.front();
    p.receives.pop_front();
  } else {
    // With the queue empty, only the due answer can have ended the wait: an empty close frame with
    // no error. Clearing the flag hands it over once.
    step.type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    handle->second.closeAnswerDue = false;
  }
  // The provider form's close may be waiting for the queue to run empty.
  p.changed.notify_all();
  if (step.bytes.size() > bufferLength) {
    p.faults.push_back("scripted receive larger than the buffer");
    // Cut to the buffer's length so that the copy below stays inside the caller's memory.
    step.bytes.resize(bufferLength);
  }
  std::copy(step.bytes.begin(), step.bytes.end(), static_cast<char*>(buffer));
  *bytesRead = static_cast<DWORD>(step.bytes.size());
  *bufferType = step.type;
  // A step with an error leaves the receive channel open, even if its type is the close frame.
  if (step.error == 0 && step.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
    handle->second.receiveClosed = true;
  }
  return step.error;
}

// Logged with the handle's kind and the spin; the fake's receives never sleep, so it does nothing.
DWORD WinHttpWebSocketSetReceiveSpin(HINTERNET socket, DWORD microseconds) {
  // Asked before the guard is taken, because AsyncForm() locks the same mutex.
  if (fake::AsyncForm()) return ERROR_INVALID_OPERATION;  // WinHTTP has no such call
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  const fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketSetReceiveSpin");
  p.calls.push_back("WinHttpWebSocketSetReceiveSpin(" + (handle != nullptr ? handle->kind : "?") +
                    ", " + std::to_string(microseconds) + ")");
  return handle != nullptr ? 0 : ERROR_INVALID_HANDLE;
}

// Never waits: with nothing to take it succeeds with zero messages. Each record is a four-byte
// length in the machine's byte order followed by the text, so "before" takes 4 + 6 = 10 bytes.
DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                           DWORD* bytesUsed, DWORD* messages) {
  if (fake::AsyncForm()) return ERROR_INVALID_OPERATION;  // WinHTTP has no such call
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  if (fake::Find(p, socket, "WinHttpWebSocketReceiveBufferedTexts") == nullptr) return ERROR_INVALID_HANDLE;
  DWORD used = 0;
  DWORD count = 0;
  // The queued whole text messages at the front, as records, while they fit.
  while (p.buffersTexts && !p.receives.empty()) {
    const fake::ReceiveStep& step = p.receives.front();
    // The subtraction cannot wrap, since used never exceeds bufferLength. With 16 bytes, one
    // "before" leaves 6, so a second one (10 bytes) stays queued. The first step that does not
    // qualify ends the loop, which keeps the order for the ordinary receive.
    if (step.error != 0 || step.type != WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        bufferLength - used < sizeof(std::uint32_t) + step.bytes.size()) {
      break;
    }
    const auto length = static_cast<std::uint32_t>(step.bytes.size());
    char* at = static_cast<char*>(buffer) + used;
    // Copied with memcpy because a record can start at any offset, 10 for instance, where a direct
    // four-byte store would be misaligned.
    std::memcpy(at, &length, sizeof(length));
    std::memcpy(at + sizeof(length), step.bytes.data(), step.bytes.size());
    used += static_cast<DWORD>(sizeof(length) + step.bytes.size());
    ++count;
    p.receives.pop_front();
  }
  p.bufferedTextsTaken += count;
  if (count > 0) p.changed.notify_all();
  *bytesUsed = used;
  *messages = count;
  return 0;
}

DWORD fake::sync::WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketSend");
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (fake::RefusedOnWindows(p, handle->pendingSends > 0, "a send while a send is pending") ||
      fake::RefusedOnWindows(p, handle->pendingCloses > 0, "a send while a close is pending") ||
      fake::RefusedOnWindows(p, handle->sendClosed, "a send after the close frame")) {
    return ERROR_INVALID_OPERATION;
  }
  ++handle->pendingSends;
  ++p.activeSends;
  // The high-water mark behind MaxConcurrentSends(), taken before a hold, so held sends count as
  // running together.
  if (p.activeSends > p.maxActiveSends) p.maxActiveSends = p.activeSends;
  if (p.holdSends) {
    ++p.heldSends;
    p.changed.notify_all();
    // Closing the handle cancels a held send where the form's handle close ends calls.
    p.changed.wait_for(guard, fake::kWaitLimit,
                       [&] { return !p.holdSends || fake::PendingCallEnds(p, *handle); });
    --p.heldSends;
  }
  --handle->pendingSends;
  --p.activeSends;
  p.changed.notify_all();
  // Comes before Fails(), so a send cut by the close of its handle appears neither in Calls() nor
  // in Sent().
  if (!handle->open) return fake::HandleCloseEndsCalls(p) ? ERROR_WINHTTP_OPERATION_CANCELLED
                                                          : ERROR_WINHTTP_CONNECTION_ERROR;
  DWORD error = 0;
  if (fake::Fails(p, "WinHttpWebSocketSend", &error)) return error;
  // The bytes are copied, because the buffer is the caller's again once this returns.
  p.sent.push_back({bufferType, std::string(static_cast<const char*>(buffer), bufferLength)});
  return 0;
}

namespace fake {
namespace {

// The close frame's write, which HoldCloses() can make never return: closing the handle does not
// end it (Wine's WinHTTP).
void WriteCloseFrame(std::unique_lock<std::mutex>& guard, Platform& p, Handle& handle) {
  // Catches the provider form, where CloseRefused() lets a close through during a send. The
  // Windows forms have been refused before they get here, at least for a send on the same socket.
  if (p.activeSends > 0) p.faults.push_back("close during a send");
  p.lastCloseThread = static_cast<int>(syscall(SYS_gettid));
  if (p.holdCloses) {
    if (p.holdFirstCloseOnly) p.holdCloses = false;  // later closes pass
    ++p.heldCloses;
    p.changed.notify_all();
    p.changed.wait_for(guard, kWaitLimit, [&] { return p.closeGateOpen; });
    --p.heldCloses;
  }
  // Set only after a possible hold; until then it is pendingCloses that keeps sends out in the
  // Windows forms.
  handle.sendClosed = true;
}

// Closing from the library's side while a send or a close is pending: refused on Windows.
bool CloseRefused(Platform& p, const Handle& handle, const std::string& operation) {
  return RefusedOnWindows(p, handle.pendingSends > 0, operation + " while a send is pending") ||
         RefusedOnWindows(p, handle.pendingCloses > 0, operation + " while a close is pending");
}

// WinHttpWebSocketClose as Windows documents it: the pending receive is cancelled, the close
// frame goes out unless a shutdown sent it, and the server's close frame is waited for up to the
// close timer.
DWORD CloseOnWindows(std::unique_lock<std::mutex>& guard, Platform& p, Handle& handle) {
  ++handle.pendingCloses;
  handle.closePending = true;
  // Only for a receive that is really pending, as a flag left set would have no receive to end.
  if (handle.pendingReceives > 0) handle.receiveCancelled = true;
  // Before the frame is written, so that the cancelled receive returns even while HoldCloses()
  // keeps the write from finishing.
  p.changed.notify_all();
  WriteCloseFrame(guard, p, handle);
  DWORD result = 0;
  // If the server answers, there is no wait. Otherwise the wait either runs out (timeout) or ends
  // early because the handle was closed, which the next branch reports as cancelled. In the
  // uncancelled form the handle's close does not end it, so the timer always runs in full.
  if (!p.serverAnswersClose &&
      !p.changed.wait_for(guard, std::chrono::milliseconds(p.closeTimeoutMs),
                          [&] { return !handle.open && HandleCloseEndsCalls(p); })) {
    result = ERROR_WINHTTP_TIMEOUT;
  } else if (!handle.open) {
    result = ERROR_WINHTTP_OPERATION_CANCELLED;
  }
  // The close itself has taken the server's answer, so closeAnswerDue is not set here and any
  // later receive is refused.
  handle.receiveClosed = true;
  handle.closePending = false;
  --handle.pendingCloses;
  p.changed.notify_all();
  return result;
}

}  // namespace
}  // namespace fake

DWORD fake::sync::WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID, DWORD) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketClose");
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  p.calls.push_back("WinHttpWebSocketClose(" + std::to_string(status) + ")");
  if (fake::CloseRefused(p, *handle, "a close")) return ERROR_INVALID_OPERATION;
  if (fake::WindowsForm(p)) return fake::CloseOnWindows(guard, p, *handle);
  ++handle->pendingCloses;
  fake::WriteCloseFrame(guard, p, *handle);
  --handle->pendingCloses;
  if (!p.deliverOnClose.empty()) {
    // Queued only after the frame is out, to play messages that were still on their way when the
    // client closed. The receive takes them before the answer that is made due below.
    p.receives.insert(p.receives.end(), p.deliverOnClose.begin(), p.deliverOnClose.end());
    p.deliverOnClose.clear();
    p.changed.notify_all();
    // Give the pending receive the chance to take them before the handle closes.
    p.changed.wait_for(guard, fake::kWaitLimit, [&] { return p.receives.empty(); });
  }
  if (p.serverAnswersClose) {
    // Kept on the handle, so it also reaches a receive that starts later.
    handle->closeAnswerDue = true;
    p.changed.notify_all();
  }
  return 0;
}

// WinHTTP's shutdown: the close frame goes out and the receive channel stays open; the server's
// answer reaches the next receive.
DWORD fake::sync::WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID, DWORD) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketShutdown");
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  p.calls.push_back("WinHttpWebSocketShutdown(" + std::to_string(status) + ")");
  // Recorded but not refused: the call goes on and sends its frame.
  if (!fake::WindowsForm(p)) p.faults.push_back("a shutdown in the provider form");
  if (fake::CloseRefused(p, *handle, "a shutdown") ||
      fake::RefusedOnWindows(p, handle->sendClosed, "a shutdown after the close frame")) {
    return ERROR_INVALID_OPERATION;
  }
  ++handle->pendingCloses;
  fake::WriteCloseFrame(guard, p, *handle);
  --handle->pendingCloses;
  // The handle may have been closed while the write was held; no answer is due on it then.
  if (p.serverAnswersClose && handle->open) handle->closeAnswerDue = true;
  p.changed.notify_all();
  return 0;
}

// The bridge's close frame, through the call each platform's binding makes for it: the providers'
// WinHttpWebSocketClose (posix_websocket_close.cpp), WinHTTP's WinHttpWebSocketShutdown
// (win32_websocket_close.cpp).
void CloseWebSocket(HINTERNET socket) {
  // The form is read and the lock released before the call. The call goes to the global function,
  // so in the asynchronous forms it takes the binding's blocking route like the bridge's own
  // calls.
  if (fake::CurrentForm() == fake::Form::kProvider) {
    WinHttpWebSocketClose(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  } else {
    WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  }
}

BOOL fake::sync::WinHttpCloseHandle(HINTERNET handle) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Handle* found = fake::Find(p, handle, "WinHttpCloseHandle");
  if (found == nullptr) return FALSE;
  // Windows asks that a handle not be closed under a call; the bridge does it only to cut a
  // connection that nothing else ends.
  if (found->pendingReceives + found->pendingSends + found->pendingCloses > 0) ++p.handleClosesUnderACall;
  // Closing the socket under a send is how a stop cuts a send the network does not take; the
  // close frame during a send (WinHttpWebSocketClose above) is the fault.
  found->open = false;
  // The kind shows the order of closing, for example "WinHttpCloseHandle(socket)" before
  // "WinHttpCloseHandle(request)". Closing a parent does not close the handles made from it.
  p.calls.push_back("WinHttpCloseHandle(" + found->kind + ")");
  p.closed.push_back(found->kind);
  // With open already false, this lets the calls pending on the handle see the close and end,
  // where the form allows it.
  p.changed.notify_all();
  return TRUE;
}

// The operations as the bridge calls them: the synchronous forms directly, the asynchronous ones
// through the Windows binding's blocking front.
#define FAKE_OPERATION(name, ...) \
  (fake::AsyncForm() ? winhttp_async::name(__VA_ARGS__) : fake::sync::name(__VA_ARGS__))

// The form is looked up anew in each of these calls, so it must not change between the opening of
// a handle and its close.
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                      DWORD flags) {
  return FAKE_OPERATION(WinHttpOpen, agent, accessType, proxyName, proxyBypass, flags);
}
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved) {
  return FAKE_OPERATION(WinHttpConnect, session, serverName, port, reserved);
}
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
  return FAKE_OPERATION(WinHttpOpenRequest, connection, verb, objectName, version, referrer,
                        acceptTypes, flags);
}
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  return FAKE_OPERATION(WinHttpSetOption, handle, option, buffer, bufferLength);
}
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t context) {
  return FAKE_OPERATION(WinHttpSendRequest, request, headers, headersLength, optional,
                        optionalLength, totalLength, context);
}
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  return FAKE_OPERATION(WinHttpReceiveResponse, request, reserved);
}
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
  return FAKE_OPERATION(WinHttpQueryHeaders, request, infoLevel, name, buffer, bufferLength, index);
}
HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t context) {
  return FAKE_OPERATION(WinHttpWebSocketCompleteUpgrade, request, context);
}
DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength, DWORD* bytesRead,
                              WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  return FAKE_OPERATION(WinHttpWebSocketReceive, socket, buffer, bufferLength, bytesRead, bufferType);
}
DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  return FAKE_OPERATION(WinHttpWebSocketSend, socket, bufferType, buffer, bufferLength);
}
DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  return FAKE_OPERATION(WinHttpWebSocketClose, socket, status, reason, reasonLength);
}
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  return FAKE_OPERATION(WinHttpWebSocketShutdown, socket, status, reason, reasonLength);
}
BOOL WinHttpCloseHandle(HINTERNET handle) { return FAKE_OPERATION(WinHttpCloseHandle, handle); }

namespace net {

// The result tells whether this form can cancel handshakes at all, not whether one was running.
bool CancelHandshakes() {
  if (!fake::AsyncForm()) return false;
  winhttp_async::CancelHandshakes();
  return true;
}

// In the synchronous forms a handle is closed by the time WinHttpCloseHandle returns, so there is
// nothing to wait for and the timeout is not used.
bool AwaitHandlesClosed(std::uint32_t timeoutMs) {
  return !fake::AsyncForm() || winhttp_async::AwaitHandlesClosed(timeoutMs);
}

}  // namespace net
