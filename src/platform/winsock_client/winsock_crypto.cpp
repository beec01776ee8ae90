// Random bytes from the system's generator (advapi32's RtlGenRandom) and the handshake digest
// from the library's own SHA-1: the DLL imports no crypto library for the protocol code.
#include "platform/linux_client/provider_crypto.h"

#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>

#include "platform/websocket_accept.h"

namespace wsbridge::provider {

bool RandomBytes(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    if (!RtlGenRandom(data, chunk)) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

std::string ComputeWebSocketAccept(std::string_view key) {
  return WebSocketAcceptFor(std::string(key));
}

}  // namespace wsbridge::provider
