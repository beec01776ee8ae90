// The platform operations the bridge calls, under their platform names.
//
// The bridge calls the WinHTTP operations as net::WinHttpOpen and so on. On Windows those go to
// the binding the DLL chose when it was loaded (platform/win32_binding.cpp): WinHTTP itself, or
// the DLL's own client over Winsock when it runs under Wine. Elsewhere the same names are declared
// here and provided by one of the library's own providers: the POSIX/OpenSSL provider for the
// shared library, or the scriptable double for unit tests. The Win32 text and error functions are
// called by their own names. Only the operations, arguments and results the bridge relies on are
// declared.
#pragma once

#if defined(_WIN32)

#include <windows.h>
#include <winhttp.h>

#include <cstdint>

// A wide string literal of the platform's WCHAR type.
#define PLATFORM_WIDE(text) L##text

namespace net {

#include "platform/winhttp_operations.inc"
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);

// True when the operations above go to the DLL's own client rather than to WinHTTP.
bool UsesOwnClient();

// Ends every handshake in progress, where the binding can (WinHTTP: by closing its request, which
// WinHTTP documents as ending an asynchronous request): each pending handshake call then fails,
// and its worker ends by itself. False where handshakes cannot be cut short (the library's own
// clients): a stop then gives the worker up.
bool CancelHandshakes();

// Waits, at most timeoutMs, until the platform has let go of every handle the library closed
// (WinHTTP: until each has reported its closing), so that nothing of it calls into the library
// any more. True when nothing is left.
bool AwaitHandlesClosed(std::uint32_t timeoutMs);

}  // namespace net

#else

#include <cstddef>
#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using USHORT = std::uint16_t;
using INTERNET_PORT = std::uint16_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCCH = const char*;
using LPBOOL = BOOL*;
using LPVOID = void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using HINTERNET = void*;

#define PLATFORM_WIDE(text) u##text

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr

constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET = 114;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr USHORT WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS = 1000;

enum WINHTTP_WEB_SOCKET_BUFFER_TYPE {
  WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE = 0,
  WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE = 1,
  WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE = 2,
  WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE = 3,
  WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE = 4,
};

// Error numbers, as WinHTTP reports them for the same causes.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_OPERATION = 4317;
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_SECURE_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

#include "platform/winhttp_operations.inc"

// Beyond WinHTTP, the library's own provider: takes whole text messages that have already arrived
// (complete single-frame messages in the receive buffer) without waiting for the network, as
// records of a 32-bit length (the machine's byte order) followed by the bytes, one after another
// into buffer. Stops at the first frame that is not such a message, that is not there whole or
// that would not fit. *messages = 0 when there is none (or a receive or close is in progress);
// the frames it stops at are the next WinHttpWebSocketReceive's.
DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                           DWORD* bytesUsed, DWORD* messages);

// Beyond WinHTTP, the library's own provider: from now on a receive on socket that finds nothing
// polls the socket without sleeping for up to microseconds after the connection's last traffic
// (bytes received or a frame sent) before it sleeps until bytes come (0, the default: it sleeps at
// once). Closing the handle ends the polling at once, as it ends the sleep.
DWORD WinHttpWebSocketSetReceiveSpin(HINTERNET socket, DWORD microseconds);

namespace net {
using ::WinHttpCloseHandle;
using ::WinHttpConnect;
using ::WinHttpOpen;
using ::WinHttpOpenRequest;
using ::WinHttpQueryHeaders;
using ::WinHttpReceiveResponse;
using ::WinHttpSendRequest;
using ::WinHttpSetOption;
using ::WinHttpWebSocketClose;
using ::WinHttpWebSocketCompleteUpgrade;
using ::WinHttpWebSocketReceive;
using ::WinHttpWebSocketSend;

// Ends every handshake in progress, where the binding can (WinHTTP: by closing its request, which
// WinHTTP documents as ending an asynchronous request): each pending handshake call then fails,
// and its worker ends by itself. False where handshakes cannot be cut short (the library's own
// clients): a stop then gives the worker up.
bool CancelHandshakes();

// Waits, at most timeoutMs, until the platform has let go of every handle the library closed
// (WinHTTP: until each has reported its closing), so that nothing of it calls into the library
// any more. True when nothing is left.
bool AwaitHandlesClosed(std::uint32_t timeoutMs);
}  // namespace net

// Text and error functions, with the Win32 contract: a destination size of 0 asks for the size
// needed; a destination too small fails with 0. CP_UTF8 replaces an unpaired surrogate with U+FFFD
// as Windows does with flags 0. There is no system ANSI code page here: CP_ACP yields UTF-8 too.
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* source, int sourceLength,
                        LPSTR destination, int destinationSize, LPCCH defaultChar,
                        LPBOOL usedDefaultChar);
DWORD GetLastError();
void SetLastError(DWORD error);

#endif
