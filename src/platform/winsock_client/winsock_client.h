// The DLL's own WebSocket client: the WinHTTP operations the bridge calls, implemented by the
// protocol code of platform/linux_client/ over the Winsock transport (winsock_transport.h). The
// DLL uses it instead of WinHTTP when it runs under Wine (see platform/win32_binding.cpp), where
// WinHTTP ends a connection at the first ping with a payload and cannot stop a pending receive.
//
// The functions keep WinHTTP's names, arguments, results and error numbers, and the thread rules
// of the shared library's provider: any handle may be closed from another thread at any moment,
// which ends what a call on it is waiting for at once.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <cstdint>

namespace wsbridge::winsock_client {

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                      DWORD flags);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t context);
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index);
HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, std::uintptr_t context);
DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType);
// Beyond WinHTTP, as the shared library's provider has it (platform_api.h): whole text messages
// already received, without waiting for the network.
DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                           DWORD* bytesUsed, DWORD* messages);
DWORD WinHttpWebSocketSend(HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength);
DWORD WinHttpWebSocketClose(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);
BOOL WinHttpCloseHandle(HINTERNET handle);

}  // namespace wsbridge::winsock_client
