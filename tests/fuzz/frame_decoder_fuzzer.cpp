// Fuzzes the Linux provider's RFC 6455 frame decoder (and the UTF-8 validator and masking under
// it) with arbitrary server bytes.
//
// Input: byte 0 picks the decoder's output capacity, byte 1 seeds how the stream is cut into
// chunks; the rest is the byte stream from the "server". The same stream is decoded twice: in one
// piece into a large output, and in those chunks into the small output. Both must tell the same
// story (the same complete messages, control frames and violation), every result must stay inside
// its buffers, and the text messages must be exactly what a plain reference validator accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux_client/posix_provider_frames.h"

using namespace wsbridge::provider;

namespace {

// A strict UTF-8 check written the plain way (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF. Returns true when data is valid as a whole.
bool ReferenceUtf8(const std::string& data) {
  std::size_t i = 0;
  while (i < data.size()) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    std::uint32_t code = 0;
    std::size_t extra = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      code = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= data.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(data[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// What a decode run reports, independent of how the input was cut.
struct Story {
  std::vector<std::string> events;  // "text:<bytes>", "binary:<bytes>", "ping:<bytes>", ...
  std::string openMessage;          // payload of a message still in progress at the end
  bool violated = false;
};

class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

Story Decode(const std::uint8_t* data, std::size_t size, std::size_t capacity, std::uint64_t chunkSeed) {
  FrameDecoder decoder;
  Story story;
  // The large output is allocated once; a small one exactly as big as the decoder is told, so
  // that AddressSanitizer sees a write past it.
  static std::vector<std::uint8_t> large(1 << 20);
  std::vector<std::uint8_t> small(capacity <= 4096 ? capacity : 0);
  std::vector<std::uint8_t>& output = capacity <= 4096 ? small : large;
  std::string message;
  bool messageText = false;
  SplitMix chunks(chunkSeed);
  std::size_t offset = 0;
  int calls = 0;
  while (!story.violated) {
    const std::size_t chunk = chunkSeed == 0 ? size - offset : std::min<std::size_t>(size - offset, 1 + chunks.Next() % 64);
    const std::uint8_t* input = data + offset;
    std::size_t used = 0;
    // Feed this chunk until the decoder wants more.
    for (;;) {
      CHECK(++calls < 10'000'000);
      const DecodeResult result = decoder.Decode(input + used, chunk - used, output.data(), output.size());
      CHECK(result.consumed <= chunk - used);
      used += result.consumed;
      switch (result.event) {
        case DecodeEvent::kNeedMore:
          CHECK(used == chunk);
          CHECK(result.produced == 0);
          break;
        case DecodeEvent::kData: {
          CHECK(result.produced <= output.size());
          CHECK(result.produced > 0 || result.messageComplete);
          if (message.empty()) messageText = result.text;
          CHECK(result.text == messageText);
          message.append(reinterpret_cast<const char*>(output.data()), result.produced);
          if (result.messageComplete) {
            CHECK(!decoder.MessageInProgress());
            if (messageText) CHECK(ReferenceUtf8(message));
            story.events.push_back((messageText ? "text:" : "binary:") + message);
            message.clear();
          }
          break;
        }
        case DecodeEvent::kPing:
        case DecodeEvent::kPong:
          CHECK(result.payloadSize <= kMaxControlPayloadSize);
          CHECK(result.payloadSize == 0 || result.payload != nullptr);
          story.events.push_back((result.event == DecodeEvent::kPing ? "ping:" : "pong:") +
                                 std::string(reinterpret_cast<const char*>(result.payload), result.payloadSize));
          break;
        case DecodeEvent::kClose: {
          CHECK(result.payloadSize <= kMaxCloseReasonSize);
          const std::string reason(reinterpret_cast<const char*>(result.payload), result.payloadSize);
          CHECK(ReferenceUtf8(reason));
          CHECK(result.closeCode == 0 ? reason.empty() : IsValidReceivedCloseCode(result.closeCode));
          story.events.push_back("close:" + std::to_string(result.closeCode) + ":" + reason);
          break;
        }
        case DecodeEvent::kViolation: {
          CHECK(result.closeCode == kCloseProtocolError || result.closeCode == kCloseInvalidPayload);
          story.events.push_back("violation:" + std::to_string(result.closeCode));
          story.violated = true;
          // It stays failed, whatever comes next.
          const std::uint8_t more[2] = {0x81, 0x00};
          const DecodeResult again = decoder.Decode(more, sizeof(more), output.data(), output.size());
          CHECK(again.event == DecodeEvent::kViolation && again.closeCode == result.closeCode);
          break;
        }
      }
      if (story.violated || result.event == DecodeEvent::kNeedMore) break;
    }
    offset += chunk;
    if (offset >= size) break;
  }
  // A message cut off by a violation may have been delivered in part in one run and not in the
  // other (the output sizes differ); only a message still open at a clean end is compared.
  if (!story.violated) {
    story.openMessage = message;
  }
  return story;
}

void CheckUtf8Validator(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Utf8Validator validator;
  SplitMix cuts(seed);
  bool ok = true;
  for (std::size_t offset = 0; offset < size && ok;) {
    const std::size_t piece = std::min<std::size_t>(size - offset, 1 + cuts.Next() % 12);
    ok = validator.Feed(data + offset, piece);
    offset += piece;
  }
  const bool valid = ok && validator.AtCodePointBoundary();
  CHECK(valid == ReferenceUtf8(text));
}

void CheckMasking(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const MaskKey mask = {data[0], data[1], data[2], data[3]};
  const std::vector<std::uint8_t> payload(data + 4, data + size);
  const std::vector<std::uint8_t> frame = EncodeClientFrame(true, Opcode::kText, payload.data(), payload.size(), mask);
  std::uint8_t header[kMaxFrameHeaderSize];
  const std::size_t headerSize = WriteClientFrameHeader(header, true, Opcode::kText, payload.size(), mask);
  CHECK(frame.size() == headerSize + payload.size());
  // Unmasking in two pieces at any split gives the payload back.
  std::vector<std::uint8_t> back(frame.begin() + static_cast<long>(headerSize), frame.end());
  const std::size_t split = payload.empty() ? 0 : data[0] % (payload.size() + 1);
  MaskPayload(back.data(), back.data(), split, mask, 0);
  MaskPayload(back.data() + split, back.data() + split, back.size() - split, mask, split);
  CHECK(back == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const std::size_t kCapacities[] = {1, 2, 3, 5, 7, 16, 125, 126, 4096};
  const std::size_t capacity = kCapacities[data[0] % (sizeof(kCapacities) / sizeof(kCapacities[0]))];
  const std::uint64_t chunkSeed = data[1] + 1u;
  const std::uint8_t* stream = data + 2;
  const std::size_t streamSize = size - 2;

  const Story whole = Decode(stream, streamSize, 1 << 20, 0);
  const Story chunked = Decode(stream, streamSize, capacity, chunkSeed);
  CHECK(whole.violated == chunked.violated);
  CHECK(whole.events == chunked.events);
  CHECK(whole.openMessage == chunked.openMessage);

  CheckUtf8Validator(stream, streamSize, chunkSeed);
  CheckMasking(stream, streamSize);
  return 0;
}
