// WinHTTP on Windows checks Sec-WebSocket-Accept inside WinHttpWebSocketCompleteUpgrade; Wine's
// does not, and connects to a server that answers 101 with any value. The key WinHTTP generated
// is among the request's headers, so the library checks the answer itself.
#if defined(_WIN32)

#include <string>

#include "platform/websocket_accept.h"

namespace {

// The header's value as ASCII, or false when the header is absent or not ASCII.
bool QueryAsciiHeader(HINTERNET request, DWORD flags, const wchar_t* name, std::string* value) {
  wchar_t buffer[128];
  DWORD size = sizeof(buffer);
  if (!net::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM | flags, name, buffer, &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  value->clear();
  for (DWORD i = 0; i < size / sizeof(wchar_t); ++i) {
    if (buffer[i] == L'\0') break;
    if (buffer[i] > 0x7F) return false;
    value->push_back(static_cast<char>(buffer[i]));
  }
  return true;
}

}  // namespace

bool UpgradeAnswerMatchesKey(HINTERNET request) {
  std::string key;
  // Without a key to compare with, the check is WinHTTP's own.
  if (!QueryAsciiHeader(request, WINHTTP_QUERY_FLAG_REQUEST_HEADERS, L"Sec-WebSocket-Key", &key)) return true;
  std::string accept;
  if (!QueryAsciiHeader(request, 0, L"Sec-WebSocket-Accept", &accept)) return false;
  return accept == WebSocketAcceptFor(key);
}

#endif
