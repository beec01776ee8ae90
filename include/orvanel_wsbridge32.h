/*
 * Orvanel_WsBridge32: a WebSocket client behind seven plain functions.
 *
 * The host connects, then polls: no callbacks, no objects. One connection at a time; a worker
 * thread inside the library does the network work and queues complete text messages until the
 * host reads them. Strings passed in are NUL-terminated UTF-16; messages come back as UTF-8 bytes.
 *
 * Threads: WsConnect and WsDisconnect (and unloading the library) must come from one host thread
 * at a time. Every other function may be called from any thread at any time.
 */
#ifndef ORVANEL_WSBRIDGE32_H
#define ORVANEL_WSBRIDGE32_H

#define WSBRIDGE_VERSION_MAJOR 1
#define WSBRIDGE_VERSION_MINOR 0
#define WSBRIDGE_VERSION_PATCH 0
#define WSBRIDGE_VERSION_STRING "1.0.0"

/* The calling convention: stdcall on 32-bit Windows (the callee removes the arguments). */
#ifndef WSBRIDGE_CALL
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define WSBRIDGE_CALL __stdcall
#else
#define WSBRIDGE_CALL
#endif
#endif

/* Visibility of the seven functions in the shared library (the DLL exports them by its .def list). */
#ifndef WSBRIDGE_API
#if !defined(_WIN32) && defined(__GNUC__)
#define WSBRIDGE_API __attribute__((visibility("default")))
#else
#define WSBRIDGE_API
#endif
#endif

/* A UTF-16 code unit: wchar_t on Windows, char16_t elsewhere. */
#if defined(_WIN32)
#ifndef __cplusplus
#include <stddef.h> /* wchar_t is no keyword in C */
#endif
typedef wchar_t WsChar16;
#elif defined(__cplusplus)
typedef char16_t WsChar16;
#else
#include <uchar.h>
typedef char16_t WsChar16;
#endif

/* Values of WsGetStatus. */
#define WS_STATUS_DISCONNECTED 0
#define WS_STATUS_CONNECTING 1
#define WS_STATUS_CONNECTED 2
#define WS_STATUS_FAILED 3

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts connecting to ws://host:port/path (wss:// when secure is non-zero). Returns 1; the
 * outcome shows later in WsGetStatus and WsGetLastError (when it returns, the status already reads
 * WS_STATUS_CONNECTING, or a later value). An earlier connection is stopped first, as WsDisconnect
 * stops it, and its unread messages are dropped. WsConnect waits only for that stop (at most
 * about 1.5 s; a handshake in progress is abandoned at once) and for its new worker thread to
 * start, never for the network. host and path may be null (empty). Only the low 16 bits of port
 * are used.
 */
WSBRIDGE_API int WSBRIDGE_CALL WsConnect(const WsChar16* host, int port, const WsChar16* path, int secure);

/*
 * Closes the connection with close code 1000 and returns within about 1.5 s, whatever the server
 * or the network does: it waits at most 1 s for the server's answer to the close, then cuts the
 * connection off. A handshake in progress is abandoned at once; its outcome never shows. The
 * status is then WS_STATUS_DISCONNECTED, and WsGetLastError reads "Server closed WebSocket
 * connection" when the server answered, "WebSocketReceive failed (Error 12017)" (or 12152) when it
 * did not. A stop that comes while the library is not receiving (it is holding back the network
 * for a host that has not read its messages, see the README, Memory; or it is handing over a
 * message that has just come) leaves the text as it was. Received messages stay readable until
 * the next WsConnect. Without a connection it does nothing but set the status.
 */
WSBRIDGE_API void WSBRIDGE_CALL WsDisconnect(void);

/* The connection state, WS_STATUS_*. Never blocks. */
WSBRIDGE_API int WSBRIDGE_CALL WsGetStatus(void);

/* 1 when a received message is waiting, else 0. Never blocks on the network. */
WSBRIDGE_API int WSBRIDGE_CALL WsHasMessages(void);

/*
 * Takes the oldest received message: copies at most bufferSize - 1 bytes into buffer, then a NUL,
 * and returns the number of message bytes copied. The message is removed even when it did not
 * fit. Returns 0 without touching anything when buffer is null or bufferSize is not positive.
 * bufferSize is the host's promise: buffer must hold that many bytes. An empty message and an
 * empty inbox both return 0; WsHasMessages tells them apart. Never blocks on the network.
 */
WSBRIDGE_API int WSBRIDGE_CALL WsReadMessage(char* buffer, int bufferSize);

/*
 * Sends text as one UTF-8 text message. Returns 1 when it was handed to the connection, 0 when
 * nothing was sent (not connected, null or empty text, or the send failed). Blocks while the
 * message is written to the network; sends from several threads go out one after the other.
 */
WSBRIDGE_API int WSBRIDGE_CALL WsSendMessage(const WsChar16* text);

/*
 * Copies the last error or status text (at most 511 characters, "Connected" after a successful
 * handshake; the README lists them all) into buffer, at most bufferSize - 1 characters, fills the
 * rest of buffer with NULs, and returns the number of characters copied. Returns 0 without
 * touching anything when buffer is null or bufferSize is not positive. Never blocks.
 */
WSBRIDGE_API int WSBRIDGE_CALL WsGetLastError(char* buffer, int bufferSize);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_WSBRIDGE32_H */
