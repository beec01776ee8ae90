// WinHTTP's asynchronous mode for the unit tests (fake_platform.h, the asynchronous forms): the
// calls that platform/winhttp_async.cpp makes, each running the synchronous Windows form's
// operation behind it and reporting the outcome through the handle's status callback, as
// Microsoft documents it. What it checks is what WinHTTP asks of its caller: no handle closed
// while a call on it (or on a handle below it) runs, no call on a closed handle, the session made
// asynchronous, and every buffer left to WinHTTP until its operation has completed (it is touched
// at completion, so AddressSanitizer reports one given back early).
//
// Threads: each operation that may wait runs on a thread of its own (and in the inline form,
// one whose result is there runs on the calling thread). Callbacks are never made under the
// engine's lock, and WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING is made only once every other
// callback of that handle has returned.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "platform/winhttp_async.h"

namespace {

enum class Kind { kRequestStage, kReceive, kSend, kCloseFrame };

struct Operation {
  HINTERNET handle = nullptr;
  Kind kind = Kind::kReceive;
  char* buffer = nullptr;  // the caller's, until the operation completes
  DWORD length = 0;
  bool done = false;
};

struct RawHandle {
  HINTERNET parent = nullptr;
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD_PTR context = 0;
  int callsRunning = 0;
  int callbacksRunning = 0;  // callbacks made and not yet returned, HANDLE_CLOSING aside
  std::vector<std::shared_ptr<Operation>> pending;
  bool closed = false;
  bool closingReported = false;
};

struct Engine {
  std::mutex lock;
  std::condition_variable changed;
  std::map<HINTERNET, RawHandle> handles;
  std::minstd_rand random{12345};
};

Engine& E() {
  static Engine engine;
  return engine;
}

// A call of WinHTTP's on handle, from its start to its return. Its start waits a moment, so that
// a close from another thread has every chance to fall inside it.
class Call {
 public:
  explicit Call(HINTERNET handle) : handle_(handle) {
    Engine& e = E();
    unsigned pause = 0;
    {
      std::lock_guard<std::mutex> guard(e.lock);
      auto it = e.handles.find(handle);
      if (it == e.handles.end() || it->second.closed) {
        fake::AddFault("an asynchronous call on a handle that is closed or unknown");
        handle_ = nullptr;
        return;
      }
      ++it->second.callsRunning;
      pause = e.random() % 200;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (handle_ == nullptr) return;
    std::lock_guard<std::mutex> guard(E().lock);
    --E().handles[handle_].callsRunning;
  }

 private:
  HINTERNET handle_;
};

// Under the lock: whether a call runs on handle or on a handle below it.
bool CallRunsLocked(Engine& e, HINTERNET handle) {
  for (const auto& entry : e.handles) {
    if (entry.second.closed || entry.second.callsRunning == 0) continue;
    for (HINTERNET at = entry.first; at != nullptr; at = e.handles[at].parent) {
      if (at == handle) return true;
    }
  }
  return false;
}

void Adopt(HINTERNET handle, HINTERNET parent, DWORD_PTR context) {
  if (handle == nullptr) return;
  Engine& e = E();
  std::lock_guard<std::mutex> guard(e.lock);
  RawHandle fresh;
  fresh.parent = parent;
  if (parent != nullptr) {
    fresh.callback = e.handles[parent].callback;
    fresh.context = e.handles[parent].context;
  }
  if (context != 0) fresh.context = context;
  e.handles[handle] = fresh;
}

// Makes the callback of handle, outside the lock. Returns once it has returned.
void Report(HINTERNET handle, DWORD status, void* information, DWORD length) {
  Engine& e = E();
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD_PTR context = 0;
  {
    std::lock_guard<std::mutex> guard(e.lock);
    RawHandle& raw = e.handles[handle];
    if (raw.closingReported && status != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      fake::AddFault("a callback after HANDLE_CLOSING");
      return;
    }
    callback = raw.callback;
    context = raw.context;
  }
  if (callback != nullptr) callback(handle, context, status, information, length);
}

// HANDLE_CLOSING, once the handle is closed and nothing else of it is pending or being reported;
// decided under the lock, so that it is made once.
void ReportClosingIfDue(HINTERNET handle) {
  Engine& e = E();
  {
    std::lock_guard<std::mutex> guard(e.lock);
    RawHandle& raw = e.handles[handle];
    if (!raw.closed || raw.closingReported || !raw.pending.empty() || raw.callbacksRunning > 0) return;
    raw.closingReported = true;
  }
  Report(handle, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
}

// The operation's outcome, reported once: later outcomes (an operation that a close has already
// ended) are dropped. fill copies a receive's bytes into the caller's buffer.
struct Outcome {
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  std::shared_ptr<std::vector<char>> received;  // a receive's bytes, copied at completion
};

void Complete(const std::shared_ptr<Operation>& operation, const Outcome& outcome) {
  Engine& e = E();
  {
    std::lock_guard<std::mutex> guard(e.lock);
    if (operation->done) return;
    operation->done = true;
    RawHandle& raw = e.handles[operation->handle];
    for (auto it = raw.pending.begin(); it != raw.pending.end(); ++it) {
      if (*it != operation) continue;
      raw.pending.erase(it);
      break;
    }
    ++raw.callbacksRunning;
  }
  // WinHTTP may use the buffer until this moment.
  if (operation->buffer != nullptr && operation->length > 0) {
    volatile char* first = operation->buffer;
    *first = *first;
  }
  if (outcome.error == 0 && outcome.received != nullptr) {
    std::memcpy(operation->buffer, outcome.received->data(), outcome.bytes);
  }
  HINTERNET handle = operation->handle;
  if (outcome.error != 0) {
    if (operation->kind == Kind::kRequestStage) {
      WINHTTP_ASYNC_RESULT result{0, outcome.error};
      Report(handle, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof(result));
    } else {
      WINHTTP_WEB_SOCKET_ASYNC_RESULT result{};
      result.AsyncResult.dwError = outcome.error;
      result.Operation = operation->kind == Kind::kReceive ? WINHTTP_WEB_SOCKET_RECEIVE_OPERATION
                         : operation->kind == Kind::kSend  ? WINHTTP_WEB_SOCKET_SEND_OPERATION
                                                           : WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION;
      Report(handle, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof(result));
    }
  } else {
    WINHTTP_WEB_SOCKET_STATUS status{outcome.bytes, outcome.type};
    switch (operation->kind) {
      case Kind::kRequestStage:
        Report(handle, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
        break;
      case Kind::kReceive:
        Report(handle, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, &status, sizeof(status));
        break;
      case Kind::kSend:
        Report(handle, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &status, sizeof(status));
        break;
      case Kind::kCloseFrame:
        Report(handle, WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE, nullptr, 0);
        break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(e.lock);
    --e.handles[handle].callbacksRunning;
  }
  ReportClosingIfDue(handle);
}

std::shared_ptr<Operation> Start(HINTERNET handle, Kind kind, void* buffer, DWORD length) {
  auto operation = std::make_shared<Operation>();
  operation->handle = handle;
  operation->kind = kind;
  operation->buffer = static_cast<char*>(buffer);
  operation->length = length;
  std::lock_guard<std::mutex> guard(E().lock);
  E().handles[handle].pending.push_back(operation);
  return operation;
}

// Runs work (which returns the outcome) inline when the form and the script allow it, else on a
// thread of its own. True when it completed inline.
template <typename Work>
bool Run(const std::shared_ptr<Operation>& operation, const char* name, Work work) {
  if (fake::InlineForm() && !fake::WouldWait(name)) {
    Complete(operation, work());
    return true;
  }
  std::thread([operation, work] {
    fake::onEngineThread = true;
    Complete(operation, work());
  }).detach();
  return false;
}

Outcome RequestStage(BOOL done) {
  Outcome outcome;
  if (!done) outcome.error = GetLastError() != 0 ? GetLastError() : ERROR_WINHTTP_CONNECTION_ERROR;
  return outcome;
}

}  // namespace

namespace winhttp_async {
namespace raw {

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD, DWORD_PTR) {
  Call call(handle);
  std::lock_guard<std::mutex> guard(E().lock);
  RawHandle& raw = E().handles[handle];
  const WINHTTP_STATUS_CALLBACK before = raw.callback;
  raw.callback = callback;
  return before;
}

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                      DWORD flags) {
  if ((flags & WINHTTP_FLAG_ASYNC) == 0) fake::AddFault("a session opened without WINHTTP_FLAG_ASYNC");
  HINTERNET session = fake::sync::WinHttpOpen(agent, accessType, proxyName, proxyBypass,
                                              flags & ~WINHTTP_FLAG_ASYNC);
  Adopt(session, nullptr, 0);
  return session;
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved) {
  Call call(session);
  HINTERNET connection = fake::sync::WinHttpConnect(session, serverName, port, reserved);
  Adopt(connection, session, 0);
  return connection;
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
  Call call(connection);
  HINTERNET request = fake::sync::WinHttpOpenRequest(connection, verb, objectName, version,
                                                     referrer, acceptTypes, flags);
  Adopt(request, connection, 0);
  return request;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  Call call(handle);
  if (option == WINHTTP_OPTION_CONTEXT_VALUE) {
    if (bufferLength != sizeof(DWORD_PTR)) fake::AddFault("a context value of the wrong size");
    std::lock_guard<std::mutex> guard(E().lock);
    std::memcpy(&E().handles[handle].context, buffer, sizeof(DWORD_PTR));
    return TRUE;
  }
  return fake::sync::WinHttpSetOption(handle, option, buffer, bufferLength);
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t context) {
  Call call(request);
  if (context != 0) {
    std::lock_guard<std::mutex> guard(E().lock);
    E().handles[request].context = context;
  }
  auto operation = Start(request, Kind::kRequestStage, nullptr, 0);
  Run(operation, "WinHttpSendRequest", [=] {
    return RequestStage(fake::sync::WinHttpSendRequest(request, headers, headersLength, optional,
                                                       optionalLength, totalLength, context));
  });
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  Call call(request);
  auto operation = Start(request, Kind::kRequestStage, nullptr, 0);
  Run(operation, "WinHttpReceiveResponse",
      [=] { return RequestStage(fake::sync::WinHttpReceiveResponse(request, reserved)); });
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
  Call call(request);
  return fake::sync::WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index);
}

HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t context) {
  Call call(request);
  HINTERNET socket = fake::sync::WinHttpWebSocketCompleteUpgrade(request, context);
  Adopt(socket, request, context);
  return socket;
}

DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength, DWORD*,
                              WINHTTP_WEB_SOCKET_BUFFER_TYPE*) {
  Call call(socket);
  auto operation = Start(socket, Kind::kReceive, buffer, bufferLength);
  Run(operation, "WinHttpWebSocketReceive", [=] {
    auto received = std::make_shared<std::vector<char>>(bufferLength);
    Outcome outcome;
    outcome.error = fake::sync::WinHttpWebSocketReceive(socket, received->data(), bufferLength,
                                                        &outcome.bytes, &outcome.type);
    outcome.received = received;
    return outcome;
  });
  return NO_ERROR;
}

DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  Call call(socket);
  auto operation = Start(socket, Kind::kSend, buffer, bufferLength);
  // The bytes are read when the send is made, which may be after this call has returned.
  Run(operation, "WinHttpWebSocketSend", [=] {
    Outcome outcome;
    outcome.error = fake::sync::WinHttpWebSocketSend(socket, bufferType, buffer, bufferLength);
    outcome.bytes = bufferLength;
    outcome.type = bufferType;
    return outcome;
  });
  return NO_ERROR;
}

DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  Call call(socket);
  auto operation = Start(socket, Kind::kCloseFrame, nullptr, 0);
  const bool done = Run(operation, "WinHttpWebSocketShutdown", [=] {
    Outcome outcome;
    outcome.error = fake::sync::WinHttpWebSocketShutdown(socket, status, reason, reasonLength);
    return outcome;
  });
  return done ? NO_ERROR : ERROR_IO_PENDING;
}

DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  Call call(socket);
  auto operation = Start(socket, Kind::kCloseFrame, nullptr, 0);
  Run(operation, "WinHttpWebSocketClose", [=] {
    Outcome outcome;
    outcome.error = fake::sync::WinHttpWebSocketClose(socket, status, reason, reasonLength);
    return outcome;
  });
  return ERROR_IO_PENDING;
}

// Ends what is pending on the handle: a close frame completes successfully in the inline form,
// everything else is cancelled. The inline form reports inside this call, the other after it has
// returned.
BOOL WinHttpCloseHandle(HINTERNET handle) {
  Engine& e = E();
  std::vector<std::shared_ptr<Operation>> pending;
  {
    std::lock_guard<std::mutex> guard(e.lock);
    auto it = e.handles.find(handle);
    if (it == e.handles.end() || it->second.closed) {
      fake::AddFault("an asynchronous close of a handle that is closed or unknown");
      return FALSE;
    }
    if (CallRunsLocked(e, handle)) fake::AddFault("a handle closed while a call on it runs");
    it->second.closed = true;
    pending = it->second.pending;
  }
  const BOOL closed = fake::sync::WinHttpCloseHandle(handle);
  const bool inlineForm = fake::InlineForm();
  auto end = [handle, pending, inlineForm] {
    for (const auto& operation : pending) {
      Outcome outcome;
      const bool completes = inlineForm && operation->kind == Kind::kCloseFrame;
      if (!completes) outcome.error = ERROR_WINHTTP_OPERATION_CANCELLED;
      Complete(operation, outcome);
    }
    ReportClosingIfDue(handle);
  };
  if (inlineForm) {
    end();
    return closed;
  }
  // Late: once this call has returned, and a moment after, so that a caller that went on before
  // the completion (and gave its buffer back) is caught touching nothing it still owns.
  auto returned = std::make_shared<bool>(false);
  std::thread([end, returned] {
    {
      std::unique_lock<std::mutex> guard(E().lock);
      E().changed.wait(guard, [&] { return *returned; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    end();
  }).detach();
  {
    std::lock_guard<std::mutex> guard(e.lock);
    *returned = true;
  }
  e.changed.notify_all();
  return closed;
}

}  // namespace raw
}  // namespace winhttp_async
