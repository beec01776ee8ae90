/*
 * A C host that links the library: the header and an import library (or the .so), the seven
 * functions called directly. It connects to ws://127.0.0.1:$WSB_TEST_PORT/echo (the port from
 * the environment variable WSB_TEST_PORT), sends one text with non-ASCII letters, and exits 0
 * when the same UTF-8 bytes come back; it says what happened on standard output either way.
 *
 * It builds three ways (see the bundle's README): MinGW (-lOrvanel_WsBridge32 against the
 * .dll.a), MSVC convention against the .lib (with -DWSB_NO_CRT it needs no C runtime, only
 * kernel32, entry point HostEntry: what clang and lld-link can build without MSVC's own headers
 * and libraries), and on Linux against the .so (CMake, pkg-config, the Debian packages).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include "orvanel_wsbridge32.h"

#if defined(_WIN32)
/* Declared here rather than from windows.h, which the MSVC-convention build does not have. */
typedef void* WsbHandle;
__declspec(dllimport) WsbHandle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(WsbHandle file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                                      unsigned long size);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#define TEXT16(s) L##s

static void Say(const char* text) {
  unsigned long length = 0, written = 0;
  while (text[length] != 0) ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}
static const char* Variable(const char* name) {
  static char value[64];
  const unsigned long length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? value : 0;
}
static void PauseBriefly(void) { Sleep(10); }
#else
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#define TEXT16(s) u##s

static void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}
static const char* Variable(const char* name) { return getenv(name); }
static void PauseBriefly(void) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, 0);
}
#endif

static const WsChar16 kText[] = TEXT16("gr\u00FC\u00DFe from the host");
static const char kExpected[] = "gr\xC3\xBC\xC3\x9F" "e from the host";
static char received[1024];
static char why[512];

static int ParsePort(const char* text) {
  int port = 0;
  if (text == 0 || *text == 0) return 0;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9' || port > 65535) return 0;
    port = port * 10 + (*text - '0');
  }
  return port <= 65535 ? port : 0;
}

static int SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

static int Fail(const char* what) {
  Say("echo host: ");
  Say(what);
  if (WsGetLastError(why, sizeof why) > 0) {
    Say(": ");
    Say(why);
  }
  Say("\n");
  WsDisconnect();
  return 1;
}

static int Run(void) {
  const int port = ParsePort(Variable("WSB_TEST_PORT"));
  int i, status = WS_STATUS_CONNECTING;
  if (port == 0) {
    Say("echo host: WSB_TEST_PORT must name the echo server's port\n");
    return 2;
  }
  WsConnect(TEXT16("127.0.0.1"), port, TEXT16("/echo"), 0);
  for (i = 0; i < 3000; ++i) { /* 30 s */
    status = WsGetStatus();
    if (status == WS_STATUS_CONNECTED || status == WS_STATUS_FAILED ||
        status == WS_STATUS_DISCONNECTED) {
      break;
    }
    PauseBriefly();
  }
  if (status != WS_STATUS_CONNECTED) return Fail("not connected");
  if (WsSendMessage(kText) != 1) return Fail("the send failed");
  for (i = 0; i < 3000 && !WsHasMessages(); ++i) PauseBriefly();
  if (!WsHasMessages()) return Fail("no echo came back");
  WsReadMessage(received, sizeof received);
  if (!SameText(received, kExpected)) {
    Say("echo host: the echo differs: ");
    Say(received);
    Say("\n");
    WsDisconnect();
    return 1;
  }
  WsDisconnect();
  Say("echoed: ");
  Say(received);
  Say("\n");
  return 0;
}

#if defined(WSB_NO_CRT)
void HostEntry(void) { ExitProcess((unsigned int)Run()); }
#else
int main(void) { return Run(); }
#endif
