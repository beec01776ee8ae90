// Which implementation of the WinHTTP operations the DLL uses, decided once when it is loaded:
// WinHTTP itself on Windows (in asynchronous mode, behind the blocking operations of
// winhttp_async.h), and the DLL's own client (platform/winsock_client/) when it runs
// under Wine, whose WinHTTP ends a connection at the first ping with a payload and cannot stop a
// pending receive. Wine is recognised by the wine_get_version export of its ntdll.
//
// A build with WSBRIDGE_BINDING_WINHTTP_ONLY uses WinHTTP everywhere: the test build makes such a
// second DLL so that the suites under Wine cover both bindings. The shipped DLL has no setting.
#if defined(_WIN32)

#include "platform/platform_api.h"
#include "platform/winhttp_async.h"
#include "platform/winsock_client/winsock_client.h"

namespace {

namespace own = wsbridge::winsock_client;
namespace winhttp = winhttp_async;

[[maybe_unused]] bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool ChooseOwnClient() {
#if defined(WSBRIDGE_BINDING_WINHTTP_ONLY)
  return false;
#else
  return RunsUnderWine();
#endif
}

// Set while the DLL's static objects are made, before any export can be called.
const bool useOwnClient = ChooseOwnClient();

}  // namespace

namespace net {

bool UsesOwnClient() { return useOwnClient; }

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                      DWORD flags) {
  return useOwnClient ? own::WinHttpOpen(agent, accessType, proxyName, proxyBypass, flags)
                      : winhttp::WinHttpOpen(agent, accessType, proxyName, proxyBypass, flags);
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port,
                         DWORD reserved) {
  return useOwnClient ? own::WinHttpConnect(session, serverName, port, reserved)
                      : winhttp::WinHttpConnect(session, serverName, port, reserved);
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
  return useOwnClient
             ? own::WinHttpOpenRequest(connection, verb, objectName, version, referrer, acceptTypes,
                                       flags)
             : winhttp::WinHttpOpenRequest(connection, verb, objectName, version, referrer, acceptTypes,
                                    flags);
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  return useOwnClient ? own::WinHttpSetOption(handle, option, buffer, bufferLength)
                      : winhttp::WinHttpSetOption(handle, option, buffer, bufferLength);
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t context) {
  return useOwnClient ? own::WinHttpSendRequest(request, headers, headersLength, optional,
                                                optionalLength, totalLength, context)
                      : winhttp::WinHttpSendRequest(request, headers, headersLength, optional,
                                             optionalLength, totalLength, context);
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  return useOwnClient ? own::WinHttpReceiveResponse(request, reserved)
                      : winhttp::WinHttpReceiveResponse(request, reserved);
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
  return useOwnClient
             ? own::WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index)
             : winhttp::WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index);
}

HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t context) {
  return useOwnClient ? own::WinHttpWebSocketCompleteUpgrade(request, context)
                      : winhttp::WinHttpWebSocketCompleteUpgrade(request, context);
}

DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
  return useOwnClient
             ? own::WinHttpWebSocketReceive(socket, buffer, bufferLength, bytesRead, bufferType)
             : winhttp::WinHttpWebSocketReceive(socket, buffer, bufferLength, bytesRead, bufferType);
}

DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
  return useOwnClient ? own::WinHttpWebSocketSend(socket, bufferType, buffer, bufferLength)
                      : winhttp::WinHttpWebSocketSend(socket, bufferType, buffer, bufferLength);
}

DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength) {
  return useOwnClient ? own::WinHttpWebSocketClose(socket, status, reason, reasonLength)
                      : winhttp::WinHttpWebSocketClose(socket, status, reason, reasonLength);
}

// The own client's close sends the close frame and waits a bounded time for the answer (read by
// a pending receive, if there is one), so it serves as the shutdown too.
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason,
                               DWORD reasonLength) {
  return useOwnClient ? own::WinHttpWebSocketClose(socket, status, reason, reasonLength)
                      : winhttp::WinHttpWebSocketShutdown(socket, status, reason, reasonLength);
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  return useOwnClient ? own::WinHttpCloseHandle(handle) : winhttp::WinHttpCloseHandle(handle);
}

// The own client's handshake is given up instead; its handles are gone when their close returns.
bool CancelHandshakes() {
  if (useOwnClient) return false;
  winhttp::CancelHandshakes();
  return true;
}

bool AwaitHandlesClosed(std::uint32_t timeoutMs) {
  return useOwnClient || winhttp::AwaitHandlesClosed(timeoutMs);
}

}  // namespace net

#endif
