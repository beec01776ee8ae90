// The little cryptography the protocol code needs: random bytes for keys and masks, and the
// handshake's Sec-WebSocket-Accept digest. Each socket layer provides them from its own system
// (OpenSSL for the shared library, the Windows system DLLs for the DLL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsbridge::provider {

// Fills data with cryptographically random bytes. False when the system has none to give.
bool RandomBytes(std::uint8_t* data, std::size_t size);

// base64(SHA-1(key + the RFC 6455 GUID)): what Sec-WebSocket-Accept must say for key.
std::string ComputeWebSocketAccept(std::string_view key);

}  // namespace wsbridge::provider
