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

#include "platform/winhttp_operations.inc"
// Beyond WinHTTP, as the shared library's provider has it (platform_api.h): whole text messages
// already received, without waiting for the network.
DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID buffer, DWORD bufferLength,
                                           DWORD* bytesUsed, DWORD* messages);
// And the receive spin (platform_api.h); the DLL does not turn it on: under Wine every poll of a
// socket is a wineserver request.
DWORD WinHttpWebSocketSetReceiveSpin(HINTERNET socket, DWORD microseconds);

}  // namespace wsbridge::winsock_client
