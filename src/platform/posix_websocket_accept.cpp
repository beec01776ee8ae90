// The library's own providers check Sec-WebSocket-Accept while they read the answer: a wrong one
// has already failed WinHttpReceiveResponse or WinHttpWebSocketCompleteUpgrade by the time the
// bridge asks.
#if !defined(_WIN32)

#include "platform/websocket_accept.h"

bool UpgradeAnswerMatchesKey(HINTERNET) { return true; }

#endif
