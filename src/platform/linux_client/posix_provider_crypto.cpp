// Random bytes from the kernel and the handshake digest from OpenSSL.
#include "platform/linux_client/provider_crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/linux_client/posix_provider_http.h"

namespace wsbridge::provider {

namespace {
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

// getrandom rather than OpenSSL's RAND_bytes: OpenSSL keeps a generator per thread, made and
// seeded at a thread's first call (17-26 us here, against 2-5 on a thread that has one), and each
// connection's handshake runs on a new worker thread. The kernel's generator has no such state.
bool RandomBytes(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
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
