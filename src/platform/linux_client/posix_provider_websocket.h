// The WebSocket handle of the POSIX provider, made by WinHttpWebSocketCompleteUpgrade.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux_client/posix_provider_handles.h"
#include "platform/linux_client/provider_transport.h"

namespace wsbridge::provider {

// Takes over the upgraded connection; alreadyReceived holds the bytes that arrived together
// with the response head. cancel is the handshake's latch, which the connection keeps (making
// one is a few system calls, and under Wine several wineserver requests); when it is null or
// already set, the handle makes one of its own. Null when the handle's own resources could not
// be made.
std::shared_ptr<Handle> MakeWebSocketHandle(std::unique_ptr<Transport> transport,
                                            std::vector<std::uint8_t> alreadyReceived,
                                            std::shared_ptr<CancelLatch> cancel);

// Whether a receive that finds nothing spins before it sleeps (the receive spin, on with
// WinHttpWebSocketSetReceiveSpin): a frame went out within the spin (a reply is due), or bytes came
// in within it and the reader's last wait for bytes was no longer than the spin (they keep coming
// faster than a sleep and a wake-up). The times are since the last frame sent and the last bytes
// received.
bool ReceiveSpinPays(Clock::duration sinceOutgoing, Clock::duration sinceIncoming,
                     Clock::duration lastWait, Clock::duration spin);

}  // namespace wsbridge::provider
