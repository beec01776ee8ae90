// SHA-1 (FIPS 180-4) for the one use the handshake has for it; the DLL imports no crypto library.
#include "platform/websocket_accept.h"

#include <cstdint>

namespace {

// Appended as text up to its terminating null, so the dashes and letter case enter the hash.
constexpr char kHandshakeGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// bits must be 1 to 31; 0 would shift right by 32, which is undefined.
std::uint32_t RotateLeft(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

void Sha1(const std::string& input, unsigned char digest[20]) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string message = input;
  const std::uint64_t bitLength = static_cast<std::uint64_t>(input.size()) * 8;
  // The marker is added even when the input already fills a block. A 24-character key with the
  // 36-character GUID is 60 bytes: 61 with the marker, zeros up to 120, then 8 length bytes, so
  // two blocks.
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>((bitLength >> shift) & 0xFF);

  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned, because the 0x80 marker would be negative where char is signed.
      const auto* bytes = reinterpret_cast<const unsigned char*>(message.data() + block + 4 * i);
      w[i] = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
             std::uint32_t{bytes[3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      // Computed before the moves below overwrite its inputs; the sum wraps modulo 2^32, as SHA-1
      // requires.
      const std::uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = RotateLeft(b, 30);
      b = a;
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  for (int i = 0; i < 5; ++i) {
    // Shifts of 24, 16, 8 and 0 put the high byte first whatever the machine's byte order.
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < size; i += 3) {
    // Bytes past the end count as zero here and become '=' below. The 20-byte digest leaves two
    // bytes for its last group, giving 28 characters with one '=' at the end.
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < size ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{bytes[i + 2]} : 0);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace

std::string WebSocketAcceptFor(const std::string& key) {
  unsigned char digest[20];
  Sha1(key + kHandshakeGuid, digest);
  return Base64(digest, sizeof(digest));
}
