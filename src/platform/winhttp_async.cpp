// The blocking WinHTTP operations over WinHTTP's asynchronous mode (winhttp_async.h).
//
// Threads: any thread may call any operation (the bridge's worker receives, host threads send,
// the closing thread writes close frames, a stop closes handles). WinHTTP calls the status
// callback on threads of its own, or on the calling thread from inside a call.
//
// Locks, never held across a wait:
// - registryLock: the list of connections and their reference counts. Held for a look-up or a
//   count change only; taken by the callback too, never while it holds a connection's locks.
// - Connection::callLock: held across every WinHTTP call on the connection's handles and every
//   close of one, so no handle is closed while a call on it runs (WinHTTP forbids it).
// - Connection::stateLock: the completions. The callback takes it (and only it, and afterwards
//   registryLock), so a callback made inside a call, under callLock, never waits for a lock its
//   caller holds. Order: callLock, then stateLock.
//
// A connection (one per session) lives until its last reference goes: one for each handle the
// bridge holds, one for each handle WinHTTP holds (until its HANDLE_CLOSING), one for each call
// under way. So the buffers and results of its operations stay valid for every callback.
#include "platform/winhttp_async.h"

#include <chrono>
#include <mutex>
#include <new>

#include "platform/platform_mutex.h"

namespace winhttp_async {

#if defined(_WIN32)
namespace raw {
using ::WinHttpCloseHandle;
using ::WinHttpConnect;
using ::WinHttpOpen;
using ::WinHttpOpenRequest;
using ::WinHttpQueryHeaders;
using ::WinHttpReceiveResponse;
using ::WinHttpSendRequest;
using ::WinHttpSetOption;
using ::WinHttpSetStatusCallback;
using ::WinHttpWebSocketClose;
using ::WinHttpWebSocketCompleteUpgrade;
using ::WinHttpWebSocketReceive;
using ::WinHttpWebSocketSend;
using ::WinHttpWebSocketShutdown;
}  // namespace raw
#endif

namespace {

// The handles of one connection, in the order they are opened.
enum Kind : unsigned { kSession, kConnection, kRequest, kSocket, kKinds };
// What can be pending at once: a request's stage on its request handle; on the WebSocket one
// receive, one send and one close frame.
enum Operation : unsigned { kRequestStage, kReceive, kSend, kCloseFrame, kOperations };

Kind KindOf(Operation operation) { return operation == kRequestStage ? kRequest : kSocket; }

struct Completion {
  bool pending = false;  // started; its completion has not come yet
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
};

struct Connection {
  std::uint32_t number = 0;  // its handles' numbers are number * 4 + Kind
  Connection* next = nullptr;
  int references = 0;  // under registryLock
  std::uint32_t cancelPass = 0;  // under registryLock: the last CancelHandshakes that saw it

  PlatformMutex callLock;
  // Under callLock.
  HINTERNET raw[kKinds] = {};
  bool held[kKinds] = {};     // the bridge holds the handle (until its WinHttpCloseHandle)
  bool closed[kKinds] = {};   // its WinHTTP handle is closed: no call may use it any more
  bool cancelled = false;     // CancelHandshakes ended its handshake

  PlatformMutex stateLock;
  PlatformCondition changed;
  // Under stateLock. raw[] is also written under it, for the callback to match handles.
  bool rawOpen[kKinds] = {};  // WinHTTP has not reported the handle closed yet
  Completion completions[kOperations];
  // Where WinHTTP may write a receive's results, which it sets only in synchronous mode.
  DWORD unusedBytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE unusedType = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
};

// Trivially destructible, so nothing is torn down at unload while a callback may still come (a
// library kept loaded for one).
PlatformMutex registryLock;
PlatformCondition registryChanged;
Connection* connections = nullptr;
std::uint32_t lastNumber = 0;
int freeing = 0;  // connections taken out of the list and not yet freed
std::uint32_t lastCancelPass = 0;

constexpr std::uintptr_t kKindBits = 2;

HINTERNET HandleFor(const Connection& connection, Kind kind) {
  return reinterpret_cast<HINTERNET>((static_cast<std::uintptr_t>(connection.number) << kKindBits) |
                                     kind);
}

// The connection a handle of ours belongs to, with a reference taken; nullptr for a handle that
// is not (or no longer) one of ours.
Connection* Find(HINTERNET handle, Kind* kind) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  *kind = static_cast<Kind>(value & ((1u << kKindBits) - 1));
  const auto number = static_cast<std::uint32_t>(value >> kKindBits);
  std::lock_guard<PlatformMutex> lock(registryLock);
  for (Connection* c = connections; c != nullptr; c = c->next) {
    if (c->number != number) continue;
    ++c->references;
    return c;
  }
  return nullptr;
}

void AddReferences(Connection& connection, int count) {
  std::lock_guard<PlatformMutex> lock(registryLock);
  connection.references += count;
}

// The last release frees the connection. An unload waits until no connection is left and none is
// being freed: the notice is this thread's last act in the library's code but for its returns
// (from here and from the callback, when WinHTTP's HANDLE_CLOSING was the last reference).
void Release(Connection* connection) {
  {
    std::lock_guard<PlatformMutex> lock(registryLock);
    if (--connection->references > 0) return;
    for (Connection** link = &connections; *link != nullptr; link = &(*link)->next) {
      if (*link != connection) continue;
      *link = connection->next;
      break;
    }
    ++freeing;
  }
  delete connection;
  std::lock_guard<PlatformMutex> lock(registryLock);
  --freeing;
  registryChanged.NotifyAll();
}

// A reference taken by Find, given back at the end of a scope.
class Use {
 public:
  explicit Use(HINTERNET handle) : connection_(Find(handle, &kind_)) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    if (connection_ != nullptr) Release(connection_);
  }
  Connection* operator->() const { return connection_; }
  Connection& operator*() const { return *connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_ = kSession;
  Connection* connection_;
};

// Under stateLock: the completion of operation, once; later ones (a cancel after a result) are
// dropped.
void CompleteLocked(Connection& c, Operation operation, DWORD error, DWORD bytes = 0,
                    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
  Completion& completion = c.completions[operation];
  if (!completion.pending) return;
  completion.pending = false;
  completion.error = error;
  completion.bytes = bytes;
  completion.type = type;
}

Operation WebSocketOperation(const WINHTTP_WEB_SOCKET_ASYNC_RESULT& result) {
  switch (result.Operation) {
    case WINHTTP_WEB_SOCKET_SEND_OPERATION: return kSend;
    case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION: return kReceive;
    default: return kCloseFrame;
  }
}

// Under stateLock: what a status means for the connection's operations. True when WinHTTP is done
// with one of its handles.
bool ApplyStatusLocked(Connection& c, Kind kind, DWORD status, const void* information) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      CompleteLocked(c, kRequestStage, 0);
      return false;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      const auto* result = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(information);
      CompleteLocked(c, kReceive, 0, result->dwBytesTransferred, result->eBufferType);
      return false;
    }
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      CompleteLocked(c, kSend, 0);
      return false;
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      CompleteLocked(c, kCloseFrame, 0);
      return false;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (kind == kSocket) {
        const auto* result = static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(information);
        CompleteLocked(c, WebSocketOperation(*result), result->AsyncResult.dwError);
      } else {
        CompleteLocked(c, kRequestStage, static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError);
      }
      return false;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last word on the handle: whatever is still pending on it will never complete.
      for (unsigned operation = 0; operation < kOperations; ++operation) {
        if (KindOf(static_cast<Operation>(operation)) == kind) {
          CompleteLocked(c, static_cast<Operation>(operation), ERROR_WINHTTP_OPERATION_CANCELLED);
        }
      }
      c.rawOpen[kind] = false;
      return true;
    default:
      return false;
  }
}

#if defined(_WIN32)
#define WSBRIDGE_CALLBACK CALLBACK
#else
#define WSBRIDGE_CALLBACK
#endif

void WSBRIDGE_CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status,
                                LPVOID information, DWORD /*informationLength*/) {
  auto* c = reinterpret_cast<Connection*>(context);
  if (c == nullptr) return;  // a handle before its context was set: nothing of ours pending
  bool handleDone = false;
  {
    std::lock_guard<PlatformMutex> lock(c->stateLock);
    for (unsigned kind = 0; kind < kKinds; ++kind) {
      if (!c->rawOpen[kind] || c->raw[kind] != handle) continue;
      handleDone = ApplyStatusLocked(*c, static_cast<Kind>(kind), status, information);
      c->changed.NotifyAll();
      break;
    }
  }
  // WinHTTP's reference on the connection, for the handle it has just let go.
  if (handleDone) Release(c);
}

// Under callLock: a new WinHTTP handle of the connection, made with the connection as its context
// (contextSet: already made with it). False with the last error when it could not be.
bool AdoptLocked(Connection& c, Kind kind, HINTERNET handle, bool contextSet) {
  if (handle == nullptr) return false;
  if (!contextSet) {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&c);
    if (!raw::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      const DWORD error = GetLastError();
      raw::WinHttpCloseHandle(handle);  // no context: its closing reaches nothing of ours
      SetLastError(error);
      return false;
    }
  }
  AddReferences(c, 2);  // the bridge's and WinHTTP's
  c.held[kind] = true;
  std::lock_guard<PlatformMutex> lock(c.stateLock);
  c.raw[kind] = handle;
  c.rawOpen[kind] = true;
  return true;
}

// The WinHTTP handle of kind, under callLock, or nullptr with the error a call on it fails with.
HINTERNET UsableLocked(const Connection& c, Kind kind, DWORD* error) {
  if (c.held[kind] && !c.closed[kind]) return c.raw[kind];
  *error = c.held[kind] ? ERROR_WINHTTP_OPERATION_CANCELLED : ERROR_INVALID_HANDLE;
  return nullptr;
}

// Starts operation on its handle and waits for its completion. start(handle, connection) makes the
// WinHTTP call and returns NO_ERROR (or ERROR_IO_PENDING) once the operation is under way, any
// other number when it did not start; completesAtOnce: NO_ERROR means it is already done.
template <typename Start>
DWORD Run(Connection& c, Operation operation, Start start, Completion* result,
          bool completesAtOnce = false) {
  {
    std::lock_guard<PlatformMutex> lock(c.stateLock);
    if (c.completions[operation].pending) return ERROR_INVALID_OPERATION;
    c.completions[operation] = Completion{};
    c.completions[operation].pending = true;
  }
  DWORD error = NO_ERROR;
  {
    std::lock_guard<PlatformMutex> lock(c.callLock);
    const Kind kind = KindOf(operation);
    HINTERNET handle = c.cancelled ? nullptr : UsableLocked(c, kind, &error);
    if (c.cancelled) error = ERROR_WINHTTP_OPERATION_CANCELLED;
    if (handle != nullptr) error = start(handle, c);
  }
  std::unique_lock<PlatformMutex> lock(c.stateLock);
  Completion& completion = c.completions[operation];
  if (error == ERROR_IO_PENDING) error = NO_ERROR;
  else if (error != NO_ERROR || completesAtOnce) completion.pending = false;
  while (completion.pending) c.changed.Wait(lock);
  if (error != NO_ERROR) return error;
  *result = completion;
  return completion.error;
}

// A WinHTTP handle made under an open one of the connection.
template <typename Make>
HINTERNET OpenChild(HINTERNET parent, Kind kind, bool contextSet, Make make) {
  Use c(parent);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard<PlatformMutex> lock(c->callLock);
  DWORD error = NO_ERROR;
  HINTERNET parentHandle = UsableLocked(*c, c.kind(), &error);
  if (parentHandle == nullptr || c->cancelled || c->held[kind] || c->closed[kind]) {
    SetLastError(c->cancelled ? ERROR_WINHTTP_OPERATION_CANCELLED
                              : error != NO_ERROR ? error : ERROR_INVALID_OPERATION);
    return nullptr;
  }
  if (!AdoptLocked(*c, kind, make(parentHandle, &*c), contextSet)) return nullptr;
  return HandleFor(*c, kind);
}

// A call without I/O on an open handle of ours.
template <typename Call>
BOOL Immediate(HINTERNET handle, Call call) {
  Use c(handle);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<PlatformMutex> lock(c->callLock);
  DWORD error = NO_ERROR;
  HINTERNET own = UsableLocked(*c, c.kind(), &error);
  if (own == nullptr) {
    SetLastError(error);
    return FALSE;
  }
  return call(own);
}

// A request's stage (sending it, receiving the answer's head): TRUE once it completed.
template <typename Start>
BOOL RunRequestStage(HINTERNET request, Start start) {
  Use c(request);
  if (!c || c.kind() != kRequest) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Completion result;
  const DWORD error = Run(*c, kRequestStage, start, &result);
  if (error == NO_ERROR) return TRUE;
  SetLastError(error);
  return FALSE;
}

// A WebSocket operation: its error, with its completion in *result.
template <typename Start>
DWORD RunOnSocket(HINTERNET socket, Operation operation, Start start, Completion* result,
                  bool completesAtOnce = false) {
  Use c(socket);
  if (!c || c.kind() != kSocket) return ERROR_INVALID_HANDLE;
  return Run(*c, operation, start, result, completesAtOnce);
}

DWORD LastErrorUnlessDone(BOOL done) { return done ? NO_ERROR : GetLastError(); }

}  // namespace

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                      DWORD flags) {
  auto* c = new (std::nothrow) Connection;
  if (c == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HINTERNET session =
      raw::WinHttpOpen(agent, accessType, proxyName, proxyBypass, flags | WINHTTP_FLAG_ASYNC);
  if (session != nullptr &&
      raw::WinHttpSetStatusCallback(session, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD error = GetLastError();
    raw::WinHttpCloseHandle(session);  // no callback: nothing of ours hears of its closing
    SetLastError(error);
    session = nullptr;
  }
  if (session == nullptr) {
    delete c;
    return nullptr;
  }
  {
    std::lock_guard<PlatformMutex> lock(registryLock);
    c->number = ++lastNumber;
    c->references = 1;  // this call's
    c->next = connections;
    connections = c;
  }
  bool adopted = false;
  {
    std::lock_guard<PlatformMutex> lock(c->callLock);
    adopted = AdoptLocked(*c, kSession, session, false);
  }
  const DWORD error = GetLastError();
  HINTERNET handle = adopted ? HandleFor(*c, kSession) : nullptr;
  Release(c);
  if (!adopted) SetLastError(error);
  return handle;
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port,
                         DWORD reserved) {
  return OpenChild(session, kConnection, false, [&](HINTERNET parent, Connection*) {
    return raw::WinHttpConnect(parent, serverName, port, reserved);
  });
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
  return OpenChild(connection, kRequest, false, [&](HINTERNET parent, Connection*) {
    return raw::WinHttpOpenRequest(parent, verb, objectName, version, referrer, acceptTypes, flags);
  });
}

HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t /*context*/) {
  return OpenChild(request, kSocket, true, [](HINTERNET parent, Connection* c) {
    return raw::WinHttpWebSocketCompleteUpgrade(parent, reinterpret_cast<DWORD_PTR>(c));
  });
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  return Immediate(handle, [&](HINTERNET own) {
    return raw::WinHttpSetOption(own, option, buffer, bufferLength);
  });
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
  return Immediate(request, [&](HINTERNET own) {
    return raw::WinHttpQueryHeaders(own, infoLevel, name, buffer, bufferLength, index);
  });
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t /*context*/) {
  // The request's context stays its connection.
  return RunRequestStage(request, [&](HINTERNET own, Connection& c) {
    return LastErrorUnlessDone(raw::WinHttpSendRequest(own, headers, headersLength, optional,
                                                      optionalLength, totalLength,
                                                      reinterpret_cast<DWORD_PTR>(&c)));
  });
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  return RunRequestStage(request, [&](HINTERNET own, Connection&) {
    return LastErrorUnlessDone(raw::WinHttpReceiveResponse(own, reserved));
  });
}

DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  Completion result;
  const DWORD error = RunOnSocket(socket, kReceive, [&](HINTERNET own, Connection& c) {
    return raw::WinHttpWebSocketReceive(own, buffer, bufferLength, &c.unusedBytes, &c.unusedType);
  }, &result);
  if (error == NO_ERROR) {
    *bytesRead = result.bytes;
    *bufferType = result.type;
  }
  return error;
}

DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  Completion result;
  return RunOnSocket(socket, kSend, [&](HINTERNET own, Connection&) {
    return raw::WinHttpWebSocketSend(own, bufferType, buffer, bufferLength);
  }, &result);
}

// Both return NO_ERROR when they are done at once, ERROR_IO_PENDING when their completion follows.
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  Completion result;
  return RunOnSocket(socket, kCloseFrame, [&](HINTERNET own, Connection&) {
    return raw::WinHttpWebSocketShutdown(own, status, reason, reasonLength);
  }, &result, true);
}

DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  Completion result;
  return RunOnSocket(socket, kCloseFrame, [&](HINTERNET own, Connection&) {
    return raw::WinHttpWebSocketClose(own, status, reason, reasonLength);
  }, &result, true);
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  Use c(handle);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const Kind kind = c.kind();
  BOOL closed = TRUE;
  {
    std::lock_guard<PlatformMutex> lock(c->callLock);
    if (!c->held[kind]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    c->held[kind] = false;
    // Cancelled handshakes have had their request handle closed already.
    if (!c->closed[kind]) {
      c->closed[kind] = true;
      closed = raw::WinHttpCloseHandle(c->raw[kind]);
    }
  }
  Release(&*c);  // the bridge's reference; the call's own goes at the end of the scope
  return closed;
}

void CancelHandshakes() {
  // Few connections exist at once (the host's, and workers left behind earlier): each round takes
  // one that this call has not looked at yet.
  std::uint32_t pass = 0;
  {
    std::lock_guard<PlatformMutex> lock(registryLock);
    pass = ++lastCancelPass;
  }
  for (;;) {
    Connection* found = nullptr;
    {
      std::lock_guard<PlatformMutex> lock(registryLock);
      for (Connection* c = connections; c != nullptr; c = c->next) {
        if (c->cancelPass == pass) continue;
        c->cancelPass = pass;
        ++c->references;
        found = c;
        break;
      }
    }
    if (found == nullptr) return;
    {
      std::lock_guard<PlatformMutex> lock(found->callLock);
      // Only a connection without its WebSocket is in its handshake; an open one is left alone.
      if (!found->held[kSocket] && !found->closed[kSocket]) {
        found->cancelled = true;
        if (found->held[kRequest] && !found->closed[kRequest]) {
          found->closed[kRequest] = true;
          raw::WinHttpCloseHandle(found->raw[kRequest]);
        }
      }
    }
    Release(found);
  }
}

bool AwaitHandlesClosed(std::uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<PlatformMutex> lock(registryLock);
  while (connections != nullptr || freeing > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    registryChanged.WaitFor(lock, static_cast<std::uint32_t>(left));
  }
  return true;
}

}  // namespace winhttp_async
