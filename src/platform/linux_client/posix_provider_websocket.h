// The WebSocket handle of the POSIX provider, made by WinHttpWebSocketCompleteUpgrade.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux_client/posix_provider_handles.h"
#include "platform/linux_client/provider_transport.h"

namespace wsbridge::provider {

// Takes over the upgraded connection; alreadyReceived holds the bytes that arrived together
// with the response head. Null when the handle's own resources could not be made.
std::shared_ptr<Handle> MakeWebSocketHandle(std::unique_ptr<Transport> transport,
                                            std::vector<std::uint8_t> alreadyReceived);

}  // namespace wsbridge::provider
