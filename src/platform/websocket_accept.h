// The Sec-WebSocket-Accept value a server must answer for a Sec-WebSocket-Key (RFC 6455, 4.2.2),
// and the check of a server's answer against it.
#pragma once

#include <string>

#include "platform/platform_api.h"

// base64 of the SHA-1 of key followed by the protocol's GUID.
std::string WebSocketAcceptFor(const std::string& key);

// True when the answer to the upgrade request carries the Sec-WebSocket-Accept its key asks for,
// or when the platform checks that itself; false for a missing or wrong answer. Some WinHTTP
// implementations (Wine's) hand out a WebSocket for any 101 answer.
bool UpgradeAnswerMatchesKey(HINTERNET request);
