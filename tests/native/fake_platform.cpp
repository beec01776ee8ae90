/*
 * Answers the WinHTTP calls in memory, from one Platform object that every function reaches
 * through P() and locks with its single mutex. A test first calls Reset(), then scripts failures,
 * receive steps and holds; the code under test makes the WinHTTP calls, which log themselves,
 * follow the script and record misuse; the test then reads copies of the logs. All waiting goes
 * through one condition variable, so a change that a waiter's predicate reads needs a notify_all
 * while or after the lock is held. Waiting gives the mutex up, and that is the only way two calls
 * can overlap here.
 */
#include "fake_platform.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the test's own waits and the held operations, so a release that never comes ends in a
// failed check and not in a hang. A pending receive has no such limit: it needs a step, a close
// answer or a closed handle.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// An entry stays in the map after its close, only marked as not open. A call blocked on a handle
// keeps a pointer to its entry and reads open again when it wakes, so WinHttpCloseHandle must not
// erase it.
struct Handle {
  std::string kind;
  bool open = true;
  bool closeAnswerDue = false;  // a socket's close frame was sent and the server answers it
};

struct Platform {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::uintptr_t, Handle> handles;
  // Raised before each use, so the first handle is 0x1010 and the next 0x1020. Reset() leaves it
  // alone: a handle kept from an earlier test then matches no new one and shows up as a fault.
  std::uintptr_t nextHandle = 0x1000;
  std::map<std::string, DWORD> failures;
  DWORD statusCode = 101;
  std::deque<ReceiveStep> receives;
  std::deque<ReceiveStep> deliverOnClose;
  DWORD receiveErrorOnClose = ERROR_WINHTTP_OPERATION_CANCELLED;
  std::string heldOperation;
  // The wait at the gate ends on this flag and not on heldOperation, which a hold of the first
  // call alone clears as soon as that call arrives.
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
  int pendingReceives = 0;
  long receivesStarted = 0;
  int lastReceiverThread = 0;  // the kernel's id of the thread of the latest receive
  int lastCloseThread = 0;     // ... and of the latest WinHttpWebSocketClose
  bool buffersTexts = false;
  long bufferedTextsTaken = 0;
  bool serverAnswersClose = true;
  std::vector<std::string> calls;
  std::vector<std::string> closed;
  // Misuse is collected here and mostly does not stop the call, so a test notices it only by
  // reading Faults().
  std::vector<std::string> faults;
  std::vector<SentMessage> sent;
};

Platform& P() {
  static Platform platform;
  return platform;
}

// The caller holds the lock. Inserting into a std::map moves no other entry, so pointers that
// blocked calls hold stay valid.
HINTERNET NewHandle(Platform& p, const std::string& kind) {
  p.nextHandle += 0x10;
  p.handles[p.nextHandle] = Handle{kind, true};
  return reinterpret_cast<HINTERNET>(p.nextHandle);
}

// The caller holds the lock. Null means unknown or already closed, and the fault is recorded by
// then. The handshake calls ignore the result and go on, while the WebSocket calls turn null into
// ERROR_INVALID_HANDLE.
Handle* Find(Platform& p, HINTERNET handle, const std::string& operation) {
  auto it = p.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == p.handles.end() || !it->second.open) {
    p.faults.push_back(operation + " on a handle that is not open");
    return nullptr;
  }
  return &it->second;
}

// Logs the call and tells whether it is scripted to fail (setting the last error then).
bool Fails(Platform& p, const std::string& operation, DWORD* error = nullptr) {
  // Logged before the script is looked up, so a failed call is in the log too. Callers may add a
  // note to calls.back() afterwards because they still hold the lock.
  p.calls.push_back(operation);
  auto it = p.failures.find(operation);
  if (it == p.failures.end()) return false;
  if (error != nullptr) *error = it->second;
  SetLastError(it->second);
  return true;
}

// Once the gate is open, a call with the held name still comes through here, but the predicate is
// true at once and the lock is never given up, so no test sees it as held. After kWaitLimit a held
// call goes on as if released.
void WaitAtGate(std::unique_lock<std::mutex>& guard, Platform& p, const std::string& operation) {
  if (p.heldOperation != operation) return;
  if (p.holdFirstCallOnly) p.heldOperation.clear();  // later calls pass
  ++p.heldAtGate;
  p.changed.notify_all();
  p.changed.wait_for(guard, kWaitLimit, [&] { return p.gateOpen; });
  --p.heldAtGate;
}

}  // namespace

// The counts of held calls, active sends and pending receives are not zeroed: the threads inside
// those calls lower them on their way out, and a zeroed count would then go below zero.
void Reset() {
  Platform& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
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

// Stays in force for every later call of that name until Reset(). It reaches only operations that
// ask Fails(); a receive, for one, fails through its step's error.
void FailOperation(const std::string& operation, DWORD error) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().failures[operation] = error;
}

void SetStatusCode(DWORD statusCode) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().statusCode = statusCode;
}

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

// Needs no notify: nothing waits on this list. WinHttpWebSocketClose moves it into the receive
// queue and wakes the receivers then.
void DeliverOnClose(const ReceiveStep& step) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().deliverOnClose.push_back(step);
}

void SetReceiveErrorOnClose(DWORD error) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().receiveErrorOnClose = error;
}

// Read at the end of WinHttpWebSocketClose, so a change made while a close is held still counts
// for that close.
void SetServerAnswersClose(bool answers) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().serverAnswersClose = answers;
}

// There is one gate, so a second call replaces the held name. Only WinHttpSendRequest and
// WinHttpReceiveResponse stop at it.
void HoldOperation(const std::string& operation, bool firstCallOnly) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().heldOperation = operation;
  P().holdFirstCallOnly = firstCallOnly;
  P().gateOpen = false;
}

void ReleaseGate() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().gateOpen = true;
  P().changed.notify_all();
}

bool WaitUntilHeld() {
  Platform& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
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

// Two flags are needed: holdCloses decides whether a close stops, closeGateOpen when it may go on.
// With firstCallOnly the stopped close clears holdCloses itself, so waiting on that flag would end
// at once.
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

// Sees only a receive that blocks: one that finds a step waiting raises and lowers the count
// without giving up the lock. A woken receive counts until it has the lock again, so right after
// QueueText() this can still report the receive about to take that text.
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

// Closed handles are still in the map, so its size would be too high.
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

// Above 1 only if sends were held: a send that does not wait keeps the lock from start to end, so
// no other can begin meanwhile.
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

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  // A wrong agent is a fault but not a failure, so the caller still gets its session.
  if (agent == nullptr || std::u16string(agent) != u"Orvanel_Lumatic/2.0") {
    p.faults.push_back("unexpected user agent");
  }
  if (fake::Fails(p, "WinHttpOpen")) return nullptr;
  return fake::NewHandle(p, "session");
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR, INTERNET_PORT port, DWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, session, "WinHttpConnect");
  if (fake::Fails(p, "WinHttpConnect")) return nullptr;
  // Added after the failure check: a call to port 443 is logged as "WinHttpConnect(443)", a
  // scripted failure as plain "WinHttpConnect".
  p.calls.back() += "(" + std::to_string(port) + ")";
  return fake::NewHandle(p, "connection");
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR, LPCWSTR, LPCWSTR,
                             LPCWSTR*, DWORD flags) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, connection, "WinHttpOpenRequest");
  if (verb == nullptr || std::u16string(verb) != u"GET") p.faults.push_back("verb is not GET");
  if (fake::Fails(p, "WinHttpOpenRequest")) return nullptr;
  // Compares the whole value, so the secure flag combined with another one is logged as "(plain)".
  p.calls.back() += flags == WINHTTP_FLAG_SECURE ? "(secure)" : "(plain)";
  return fake::NewHandle(p, "request");
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID, DWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, handle, "WinHttpSetOption");
  if (option != WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET) p.faults.push_back("unexpected option");
  return fake::Fails(p, "WinHttpSetOption") ? FALSE : TRUE;
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, std::uintptr_t) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpSendRequest");
  // The hold comes before Fails(), so Calls() does not show the request while it is held, and a
  // failure scripted during the hold still applies to it.
  fake::WaitAtGate(guard, p, "WinHttpSendRequest");
  return fake::Fails(p, "WinHttpSendRequest") ? FALSE : TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpReceiveResponse");
  fake::WaitAtGate(guard, p, "WinHttpReceiveResponse");
  return fake::Fails(p, "WinHttpReceiveResponse") ? FALSE : TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpQueryHeaders");
  if (fake::Fails(p, "WinHttpQueryHeaders")) return FALSE;
  // The number flag asks for the status as a DWORD and not as text, so the buffer must hold at
  // least those four bytes.
  if (infoLevel != (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER) || buffer == nullptr ||
      bufferLength == nullptr || *bufferLength < sizeof(DWORD)) {
    p.faults.push_back("unexpected status query");
    return FALSE;
  }
  *static_cast<DWORD*>(buffer) = p.statusCode;
  *bufferLength = sizeof(DWORD);
  return TRUE;
}

HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Find(p, request, "WinHttpWebSocketCompleteUpgrade");
  if (fake::Fails(p, "WinHttpWebSocketCompleteUpgrade")) return nullptr;
  // A handle of its own: the request stays open beside it and counts in OpenHandleCount() until it
  // is closed too.
  return fake::NewHandle(p, "socket");
}

// Blocks until there is a step, a close answer or a closed handle. The step queue is shared by all
// sockets, while a close answer belongs to one handle.
DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  if (fake::Find(p, socket, "WinHttpWebSocketReceive") == nullptr) return ERROR_INVALID_HANDLE;
  if (bufferLength != 65536) p.faults.push_back("receive buffer is not 64 KiB");
  auto handle = p.handles.find(reinterpret_cast<std::uintptr_t>(socket));
  ++p.pendingReceives;
  ++p.receivesStarted;
  // Set before the wait, so a test can read the thread's id while the receive is still pending.
  p.lastReceiverThread = static_cast<int>(syscall(SYS_gettid));
  p.changed.notify_all();
  p.changed.wait(guard, [&] {
    return !p.receives.empty() || !handle->second.open || handle->second.closeAnswerDue;
  });
  --p.pendingReceives;
  // Checked first, so a closed socket wins over queued steps: they stay in the queue, and the
  // output parameters are not written.
  if (!handle->second.open) return p.receiveErrorOnClose;
  // Anything the server sent comes before its answer to the close frame.
  fake::ReceiveStep step;
  if (!p.receives.empty()) {
    step = p.receives.front();
    p.receives.pop_front();
  } else {
    step.type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    // The answer is given once, as an empty step of the close type with error 0. Another receive
    // on the socket would block again.
    handle->second.closeAnswerDue = false;
  }
  // WinHttpWebSocketClose may be waiting for the queue to run empty.
  p.changed.notify_all();
  // A step of 70000 bytes for a 65536-byte buffer returns the first 65536; the rest is dropped,
  // not kept for the next receive.
  if (step.bytes.size() > bufferLength) {
    p.faults.push_back("scripted receive larger than the buffer");
    step.bytes.resize(bufferLength);
  }
  std::copy(step.bytes.begin(), step.bytes.end(), static_cast<char*>(buffer));
  *bytesRead = static_cast<DWORD>(step.bytes.size());
  *bufferType = step.type;
  // A step with an error has its bytes, length and type written out as well.
  return step.error;
}

// Logged with the handle's kind and the spin; the fake's receives never sleep, so it does nothing.
DWORD WinHttpWebSocketSetReceiveSpin(HINTERNET socket, DWORD microseconds) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  const fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketSetReceiveSpin");
  p.calls.push_back("WinHttpWebSocketSetReceiveSpin(" + (handle != nullptr ? handle->kind : "?") +
                    ", " + std::to_string(microseconds) + ")");
  return handle != nullptr ? 0 : ERROR_INVALID_HANDLE;
}

// Never waits; zero messages with result 0 means nothing was ready. Each record is a four-byte
// length in the machine's byte order and then the bytes, unpadded: "ab" and "cde" take 6 + 7 = 13
// bytes. With room for 12, only "ab" is taken, since 6 left is less than 7.
DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                           DWORD* bytesUsed, DWORD* messages) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  if (fake::Find(p, socket, "WinHttpWebSocketReceiveBufferedTexts") == nullptr) return ERROR_INVALID_HANDLE;
  DWORD used = 0;
  DWORD count = 0;
  // The queued whole text messages at the front, as records, while they fit.
  while (p.buffersTexts && !p.receives.empty()) {
    const fake::ReceiveStep& step = p.receives.front();
    // Stops at the first step that does not qualify and does not look past it, so messages keep
    // their order. The subtraction cannot wrap: a record is added only if it fits, so used stays
    // within bufferLength.
    if (step.error != 0 || step.type != WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        bufferLength - used < sizeof(std::uint32_t) + step.bytes.size()) {
      break;
    }
    const auto length = static_cast<std::uint32_t>(step.bytes.size());
    char* at = static_cast<char*>(buffer) + used;
    std::memcpy(at, &length, sizeof(length));
    std::memcpy(at + sizeof(length), step.bytes.data(), step.bytes.size());
    used += static_cast<DWORD>(sizeof(length) + step.bytes.size());
    ++count;
    // Comes last, because step refers to the element that this removes.
    p.receives.pop_front();
  }
  p.bufferedTextsTaken += count;
  if (count > 0) p.changed.notify_all();
  *bytesUsed = used;
  *messages = count;
  return 0;
}

DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketSend");
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  // Counted before the hold, so sends waiting at their gate count as running at once, and a close
  // made meanwhile is recorded as a fault.
  ++p.activeSends;
  if (p.activeSends > p.maxActiveSends) p.maxActiveSends = p.activeSends;
  if (p.holdSends) {
    ++p.heldSends;
    p.changed.notify_all();
    // Closing the handle cancels a held send, as Windows does.
    p.changed.wait_for(guard, fake::kWaitLimit, [&] { return !p.holdSends || !handle->open; });
    --p.heldSends;
  }
  --p.activeSends;
  // A send cut by the closing of its handle appears neither in Calls() nor in Sent().
  if (!handle->open) return ERROR_WINHTTP_OPERATION_CANCELLED;
  DWORD error = 0;
  // The scripted error is the call's result, so a send needs a nonzero one to look failed to its
  // caller.
  if (fake::Fails(p, "WinHttpWebSocketSend", &error)) return error;
  p.sent.push_back({bufferType, std::string(static_cast<const char*>(buffer), bufferLength)});
  return 0;
}

DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID, DWORD) {
  auto& p = P();
  std::unique_lock<std::mutex> guard(p.lock);
  fake::Handle* handle = fake::Find(p, socket, "WinHttpWebSocketClose");
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (p.activeSends > 0) p.faults.push_back("close during a send");
  // Logged before the hold, unlike a send, so a test sees the close in Calls() while it is still
  // held.
  p.calls.push_back("WinHttpWebSocketClose(" + std::to_string(status) + ")");
  p.lastCloseThread = static_cast<int>(syscall(SYS_gettid));
  if (p.holdCloses) {
    if (p.holdFirstCloseOnly) p.holdCloses = false;  // later closes pass
    ++p.heldCloses;
    p.changed.notify_all();
    // A write that never returns: closing the handle does not end it (Wine's WinHTTP).
    p.changed.wait_for(guard, fake::kWaitLimit, [&] { return p.closeGateOpen; });
    --p.heldCloses;
  }
  if (!p.deliverOnClose.empty()) {
    p.receives.insert(p.receives.end(), p.deliverOnClose.begin(), p.deliverOnClose.end());
    // Emptied so that only the first close delivers these steps.
    p.deliverOnClose.clear();
    p.changed.notify_all();
    // Give the pending receive the chance to take them before the handle closes.
    p.changed.wait_for(guard, fake::kWaitLimit, [&] { return p.receives.empty(); });
  }
  if (p.serverAnswersClose) {
    // A flag on the handle and not a queued step, so the answer reaches this socket only and stays
    // behind everything queued. With no receive pending, the next one gets it.
    handle->closeAnswerDue = true;
    p.changed.notify_all();
  }
  return 0;
}

// Closes this handle alone; those opened from it stay open until closed themselves. A second close
// records a fault and returns FALSE.
BOOL WinHttpCloseHandle(HINTERNET handle) {
  auto& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  fake::Handle* found = fake::Find(p, handle, "WinHttpCloseHandle");
  if (found == nullptr) return FALSE;
  // Closing the socket under a send is how a stop cuts a send the network does not take; the
  // close frame during a send (WinHttpWebSocketClose above) is the fault.
  found->open = false;
  p.calls.push_back("WinHttpCloseHandle(" + found->kind + ")");
  p.closed.push_back(found->kind);
  // Wakes a pending receive and a held send, whose predicates read open. A held close wakes too
  // but goes back to waiting, as its predicate reads only its gate.
  p.changed.notify_all();
  return TRUE;
}
