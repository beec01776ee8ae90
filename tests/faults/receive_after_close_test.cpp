// The worker must never call WinHttpWebSocketReceive on a socket handle that a stop has already
// closed: WinHTTP may hand the same handle value to a new handle (Wine's handle table reuses
// freed slots), so a late receive could land on a handle the host itself opened meanwhile.
//
// The worker checks stopRequested, then calls the receive; WsDisconnect on another thread may
// begin between the two. This test makes that interleaving certain with a small platform double
// of its own: its receive, on the call after the first message, waits for the stop to send its
// close frame, gives a stop that would close the handle right after it the time to do so, and
// only then looks at its handle. The bridge is linked in, as in bridge_tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvanel_wsbridge32.h"
#include "platform/platform_api.h"

namespace {

struct Double {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::uintptr_t, std::pair<std::string, bool>> handles;  // kind, open
  std::uintptr_t next = 0x100;
  std::uintptr_t socket = 0;
  int receives = 0;
  bool secondReceiveStarted = false;
  bool closeFrameSent = false;
  std::vector<std::string> faults;
};

Double& D() {
  static Double instance;
  return instance;
}

HINTERNET New(const std::string& kind) {
  std::lock_guard<std::mutex> guard(D().lock);
  D().next += 0x10;
  D().handles[D().next] = {kind, true};
  if (kind == "socket") D().socket = D().next;
  return reinterpret_cast<HINTERNET>(D().next);
}

bool IsOpen(HINTERNET handle) {
  auto found = D().handles.find(reinterpret_cast<std::uintptr_t>(handle));
  return found != D().handles.end() && found->second.second;
}

constexpr auto kLimit = std::chrono::seconds(10);
// A stop that closes the handle together with sending the close frame does so within this.
constexpr auto kCloseFollows = std::chrono::milliseconds(200);

}  // namespace

HINTERNET WinHttpOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) { return New("session"); }
HINTERNET WinHttpConnect(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD) { return New("connection"); }
HINTERNET WinHttpOpenRequest(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) { return New("request"); }
BOOL WinHttpSetOption(HINTERNET, DWORD, LPVOID, DWORD) { return TRUE; }
BOOL WinHttpSendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, std::uintptr_t) { return TRUE; }
BOOL WinHttpReceiveResponse(HINTERNET, LPVOID) { return TRUE; }
BOOL WinHttpQueryHeaders(HINTERNET, DWORD, LPCWSTR, LPVOID buffer, LPDWORD length, LPDWORD) {
  const DWORD status = 101;
  std::memcpy(buffer, &status, sizeof(status));
  *length = sizeof(status);
  return TRUE;
}
HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET, std::uintptr_t) { return New("socket"); }

DWORD WinHttpWebSocketReceive(HINTERNET socket, PVOID buffer, DWORD, DWORD* bytesRead,
                              WINHTTP_WEB_SOCKET_BUFFER_TYPE* type) {
  std::unique_lock<std::mutex> guard(D().lock);
  const int call = ++D().receives;
  if (call == 2) {
    // The worker has taken the first message and passed its stop check: the stop happens now.
    D().secondReceiveStarted = true;
    D().changed.notify_all();
    D().changed.wait_for(guard, kLimit, [&] { return D().closeFrameSent; });
    D().changed.wait_for(guard, kCloseFollows, [&] { return !IsOpen(socket); });
  }
  if (!IsOpen(socket)) {
    D().faults.push_back("WinHttpWebSocketReceive on a closed handle (call " + std::to_string(call) + ")");
    return ERROR_INVALID_HANDLE;
  }
  if (call == 1) {
    std::memcpy(buffer, "first", 5);
    *bytesRead = 5;
    *type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
    return 0;
  }
  // The server's answer to the close frame.
  D().changed.wait_for(guard, kLimit, [&] { return D().closeFrameSent || !IsOpen(socket); });
  if (!IsOpen(socket)) return ERROR_WINHTTP_OPERATION_CANCELLED;
  *bytesRead = 0;
  *type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  return 0;
}

DWORD WinHttpWebSocketSetReceiveSpin(HINTERNET socket, DWORD) {
  std::lock_guard<std::mutex> guard(D().lock);
  if (!IsOpen(socket)) D().faults.push_back("WinHttpWebSocketSetReceiveSpin on a closed handle");
  return 0;
}

// Nothing more has arrived with the first message.
DWORD WinHttpWebSocketReceiveBufferedTexts(HINTERNET socket, PVOID, DWORD, DWORD* bytesUsed, DWORD* messages) {
  std::lock_guard<std::mutex> guard(D().lock);
  if (!IsOpen(socket)) D().faults.push_back("WinHttpWebSocketReceiveBufferedTexts on a closed handle");
  *bytesUsed = 0;
  *messages = 0;
  return 0;
}

DWORD WinHttpWebSocketSend(HINTERNET, WINHTTP_WEB_SOCKET_BUFFER_TYPE, PVOID, DWORD) { return 0; }
DWORD WinHttpWebSocketClose(HINTERNET, USHORT, PVOID, DWORD) {
  std::lock_guard<std::mutex> guard(D().lock);
  D().closeFrameSent = true;
  D().changed.notify_all();
  return 0;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  std::lock_guard<std::mutex> guard(D().lock);
  auto found = D().handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == D().handles.end() || !found->second.second) {
    D().faults.push_back("WinHttpCloseHandle on a closed handle");
    return FALSE;
  }
  found->second.second = false;
  D().changed.notify_all();
  return TRUE;
}

namespace {

TEST(ReceiveAfterClose, AStopBetweenTheWorkersCheckAndItsReceiveLeavesThatReceiveAnOpenHandle) {
  EXPECT_EQ(1, WsConnect(u"example.test", 443, u"/", 1));
  {
    std::unique_lock<std::mutex> guard(D().lock);
    ASSERT_TRUE(D().changed.wait_for(guard, kLimit, [] { return D().secondReceiveStarted; }));
  }
  WsDisconnect();
  EXPECT_EQ(WS_STATUS_DISCONNECTED, WsGetStatus());
  std::lock_guard<std::mutex> guard(D().lock);
  EXPECT_TRUE(D().faults.empty()) << D().faults.front();
  for (const auto& [value, handle] : D().handles) EXPECT_FALSE(handle.second) << handle.first << " left open";
}

}  // namespace
