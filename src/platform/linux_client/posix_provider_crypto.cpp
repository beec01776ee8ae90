// Random bytes and the handshake digest from OpenSSL.
#include "platform/linux_client/provider_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/linux_client/posix_provider_http.h"

namespace wsbridge::provider {

namespace {
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

bool RandomBytes(std::uint8_t* data, std::size_t size) {
  return size <= INT_MAX && RAND_bytes(data, static_cast<int>(size)) == 1;
}

std::string ComputeWebSocketAccept(std::string_view key) {
  std::string input(key);
  input += kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr) != 1) {
    return std::string();  // matches no header value
  }
  return Base64Encode(digest, digestSize);
}

}  // namespace wsbridge::provider
