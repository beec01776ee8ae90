// Away from Windows (the unit tests): what winhttp_async.cpp needs of WinHTTP's asynchronous
// interface, with winhttp.h's names and values. The test platform defines the calls.
#pragma once

#include <cstdint>

#include "platform/platform_api.h"

using DWORD_PTR = std::uintptr_t;

using WINHTTP_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                         LPVOID information, DWORD informationLength);
// Failure is all bits set, not null, because null is a valid answer: no callback was installed
// before.
#define WINHTTP_INVALID_STATUS_CALLBACK (reinterpret_cast<WINHTTP_STATUS_CALLBACK>(-1))

constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;
// AdoptLocked stores the Connection's address under this option, and OnStatus gets it back as its
// context.
constexpr DWORD WINHTTP_OPTION_CONTEXT_VALUE = 45;
constexpr DWORD WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS = 0xFFFFFFFF;
constexpr DWORD NO_ERROR = 0;
// Run treats this like NO_ERROR: the operation has started, so it waits for the callback.
constexpr DWORD ERROR_IO_PENDING = 997;

constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING = 0x00000800;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000;
// The information's type depends on the handle: WINHTTP_WEB_SOCKET_ASYNC_RESULT on a WebSocket,
// plain WINHTTP_ASYNC_RESULT on a request.
constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE = 0x02000000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE = 0x04000000;

struct WINHTTP_ASYNC_RESULT {
  DWORD_PTR dwResult;
  DWORD dwError;
};

enum WINHTTP_WEB_SOCKET_OPERATION {
  WINHTTP_WEB_SOCKET_SEND_OPERATION = 0,
  WINHTTP_WEB_SOCKET_RECEIVE_OPERATION = 1,
  WINHTTP_WEB_SOCKET_CLOSE_OPERATION = 2,
  WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION = 3,
};

// A receive, a send and a close frame can be pending on one socket together; Operation tells which
// of them failed.
struct WINHTTP_WEB_SOCKET_ASYNC_RESULT {
  WINHTTP_ASYNC_RESULT AsyncResult;
  WINHTTP_WEB_SOCKET_OPERATION Operation;
};

// In asynchronous mode a receive's byte count and type arrive only here, so ApplyStatusLocked
// copies them into the Completion.
struct WINHTTP_WEB_SOCKET_STATUS {
  DWORD dwBytesTransferred;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE eBufferType;
};

namespace winhttp_async {
namespace raw {

#include "platform/winhttp_operations.inc"
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);
// Handles opened under the session inherit its callback, so WinHttpOpen installs it once, before
// any child exists.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notificationFlags, DWORD_PTR reserved);

}  // namespace raw
}  // namespace winhttp_async
