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
 * Starts connecting to ws://host:port/path (wss:// when secure is non-zero). A connection already
 * open is closed first and its unread messages are dropped. Returns 1; the outcome shows later in
 * WsGetStatus and WsGetLastError. Blocks only while an earlier connection's worker ends, which
 * includes waiting for a handshake in progress. host and path may be null (empty). Only the low
 * 16 bits of port are used.
 */
WSBRIDGE_API int WSBRIDGE_CALL WsConnect(const WsChar16* host, int port, const WsChar16* path, int secure);

/*
 * Closes the connection (close code 1000) and waits for the worker to end; a handshake in
 * progress is finished first. Received messages stay readable until the next WsConnect.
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
 * handshake) into buffer, at most bufferSize - 1 characters and a NUL, and returns its length.
 * Returns 0 without touching anything when buffer is null or bufferSize is not positive.
 */
WSBRIDGE_API int WSBRIDGE_CALL WsGetLastError(char* buffer, int bufferSize);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_WSBRIDGE32_H */
