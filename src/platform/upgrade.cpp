/*
 * Gates the upgrade behind a numeric status query and the accept check, stopping at the first that
 * fails.
 */
#include "platform/upgrade.h"

#include "platform/websocket_accept.h"

namespace {
constexpr DWORD kSwitchingProtocols = 101;
}

HINTERNET CompleteWebSocketUpgrade(HINTERNET request) {
  DWORD statusCode = 0;
  // Passed in as the buffer's capacity in bytes; the query may overwrite it.
  DWORD size = sizeof(statusCode);
  if (!net::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &statusCode, &size,
                           WINHTTP_NO_HEADER_INDEX) ||
      statusCode != kSwitchingProtocols || !UpgradeAnswerMatchesKey(request)) {
    return nullptr;
  }
  return net::WinHttpWebSocketCompleteUpgrade(request, 0);
}
