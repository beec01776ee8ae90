// The WinHTTP operations the bridge calls, with the blocking contract it relies on, over WinHTTP
// in asynchronous mode (docs/internals/winhttp-contract.md).
//
// Each operation starts WinHTTP's asynchronous call and waits for its completion callback, so
// the bridge sees the calls it always saw: a receive returns with the next message, or once
// another thread closes the handle (the close cancels what is pending, 12017). What WinHTTP
// forbids never happens here: every WinHTTP call on a connection's handles and every close of
// one is made under that connection's call lock, so no handle is closed while a call on it runs,
// and no buffer handed to WinHTTP is given back before its operation has completed.
//
// The handles it gives out are its own numbers, never reused, each standing for one WinHTTP
// handle: a call on a handle that was closed fails with ERROR_INVALID_HANDLE and reaches no
// WinHTTP handle of someone else's.
#pragma once

#include <cstdint>

#include "platform/platform_api.h"

#if !defined(_WIN32)
#include "platform/winhttp_async_raw.h"
#endif

namespace winhttp_async {

#include "platform/winhttp_operations.inc"
DWORD WinHttpWebSocketShutdown(HINTERNET socket, USHORT status, PVOID reason, DWORD reasonLength);

// Ends every handshake in progress: the request handle of each is closed, so its pending
// WinHttpSendRequest or WinHttpReceiveResponse completes with ERROR_WINHTTP_OPERATION_CANCELLED
// (the worker's own close of that handle later closes nothing more). Every later call of those
// connections fails the same way.
void CancelHandshakes();

// Waits until WinHTTP has reported the last handle of every connection closed
// (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING), at most timeoutMs. True when none is left: no
// callback of WinHTTP can reach this library's code any more.
bool AwaitHandlesClosed(std::uint32_t timeoutMs);

}  // namespace winhttp_async
