#include "platform/linux_client/posix_provider_frames.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace wsbridge::provider {

namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

bool IsControl(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x08) != 0; }

bool IsKnownOpcode(std::uint8_t value) {
  switch (value) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t WriteClientFrameHeader(std::uint8_t* out, bool fin, Opcode opcode,
                                   std::uint64_t payloadSize, const MaskKey& mask) {
  std::size_t size = 0;
  out[size++] = static_cast<std::uint8_t>((fin ? kFinBit : 0) | static_cast<std::uint8_t>(opcode));
  if (payloadSize < kLength16) {
    out[size++] = static_cast<std::uint8_t>(kMaskBit | payloadSize);
  } else if (payloadSize <= 0xFFFF) {
    out[size++] = kMaskBit | kLength16;
    out[size++] = static_cast<std::uint8_t>(payloadSize >> 8);
    out[size++] = static_cast<std::uint8_t>(payloadSize);
  } else {
    out[size++] = kMaskBit | kLength64;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[size++] = static_cast<std::uint8_t>(payloadSize >> shift);
    }
  }
  std::memcpy(out + size, mask.data(), mask.size());
  return size + mask.size();
}

void MaskPayload(std::uint8_t* destination, const std::uint8_t* source, std::size_t size,
                 const MaskKey& mask, std::size_t maskOffset) {
  // Eight key bytes lined up with destination[0]; since 8 is a multiple of 4 the same word fits
  // every 8-byte step, so the loop is a plain word XOR the compiler can vectorise.
  std::uint8_t keyBytes[8];
  for (std::size_t i = 0; i < sizeof(keyBytes); ++i) keyBytes[i] = mask[(maskOffset + i) & 3];
  std::uint64_t keyWord;
  std::memcpy(&keyWord, keyBytes, sizeof(keyWord));

  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, source + i, sizeof(word));
    word ^= keyWord;
    std::memcpy(destination + i, &word, sizeof(word));
  }
  for (; i < size; ++i) destination[i] = source[i] ^ keyBytes[i & 7];
}

std::vector<std::uint8_t> EncodeClientFrame(bool fin, Opcode opcode, const std::uint8_t* payload,
                                            std::size_t payloadSize, const MaskKey& mask) {
  std::vector<std::uint8_t> frame(kMaxFrameHeaderSize + payloadSize);
  const std::size_t headerSize = WriteClientFrameHeader(frame.data(), fin, opcode, payloadSize, mask);
  if (payloadSize > 0) MaskPayload(frame.data() + headerSize, payload, payloadSize, mask, 0);
  frame.resize(headerSize + payloadSize);
  return frame;
}

bool PeekWholeTextFrame(const std::uint8_t* input, std::size_t inputSize, std::size_t* payloadSize,
                        std::size_t* frameSize) {
  // FIN, no reserved bits, the text opcode; no mask bit.
  if (inputSize < 2 || input[0] != 0x81 || (input[1] & 0x80) != 0) return false;
  std::uint64_t size = input[1] & 0x7F;
  std::size_t header = 2;
  if (size == 126) {
    if (inputSize < 4) return false;
    size = (static_cast<std::uint64_t>(input[2]) << 8) | input[3];
    header = 4;
  } else if (size == 127) {
    if (inputSize < 10) return false;
    size = 0;
    for (int k = 2; k < 10; ++k) size = (size << 8) | input[k];
    header = 10;
  }
  if (size > inputSize - header) return false;
  *payloadSize = static_cast<std::size_t>(size);
  *frameSize = header + static_cast<std::size_t>(size);
  return true;
}

bool IsValidReceivedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

namespace {

#if defined(__SSE2__) || defined(__i386__)
#define WSBRIDGE_SSE2_ASCII 1
// The index of the first 32-byte step at or after i that holds a byte that is not ASCII (or the
// last whole step's end).
#if !defined(__SSE2__)
__attribute__((target("sse2")))
#endif
std::size_t SkipAsciiSse2(const std::uint8_t* data, std::size_t i, std::size_t size) {
  for (; i + 32 <= size; i += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) break;
  }
  return i;
}

// 32-bit x86 builds (the DLL) assume no SSE2 for the code as a whole; this one step uses it
// where the processor has it (every one Windows 8 and later runs on). Decided at load.
#if defined(__SSE2__)
constexpr bool kAsciiSse2 = true;
#else
const bool kAsciiSse2 = (__builtin_cpu_init(), __builtin_cpu_supports("sse2") != 0);
#endif
#endif

// The index of the first byte at or after i that is not ASCII, or size. Text is mostly ASCII:
// 32 bytes per step with SSE2, 8 without.
std::size_t SkipAscii(const std::uint8_t* data, std::size_t i, std::size_t size) {
#if defined(WSBRIDGE_SSE2_ASCII)
  if (kAsciiSse2) i = SkipAsciiSse2(data, i, size);
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof(word));
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool Utf8Validator::Feed(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  for (;;) {
    // The rest of a code point that began earlier (in this call or a previous one).
    while (continuationBytesNeeded_ > 0) {
      if (i == size) return true;
      const std::uint8_t continuation = data[i++];
      if (continuation < nextLow_ || continuation > nextHigh_) return false;
      nextLow_ = 0x80;
      nextHigh_ = 0xBF;
      --continuationBytesNeeded_;
    }
    i = SkipAscii(data, i, size);
    if (i == size) return true;
    const std::uint8_t lead = data[i++];
    if (lead < 0xC2) return false;  // a stray continuation byte, or an overlong 2-byte form
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    std::uint8_t needed;
    if (lead < 0xE0) {
      needed = 1;
    } else if (lead < 0xF0) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong 3-byte form
      if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (lead < 0xF5) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;   // overlong 4-byte form
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (size - i >= needed) {
      // The whole code point is here: checked in place, nothing to remember.
      if (data[i] < low || data[i] > high) return false;
      for (std::uint8_t k = 1; k < needed; ++k) {
        if (data[i + k] < 0x80 || data[i + k] > 0xBF) return false;
      }
      i += needed;
      continue;
    }
    // Cut off by the end of this piece: the loop above checks what is here, the next call the rest.
    continuationBytesNeeded_ = needed;
    nextLow_ = low;
    nextHigh_ = high;
  }
}

DecodeResult FrameDecoder::Fail(DecodeResult result, std::uint16_t closeCode) {
  failedWith_ = closeCode;
  result.event = DecodeEvent::kViolation;
  result.closeCode = closeCode;
  result.produced = 0;
  return result;
}

std::uint16_t FrameDecoder::CheckHeaderStart() {
  const std::uint8_t first = header_[0];
  const std::uint8_t second = header_[1];
  const std::uint8_t opcodeValue = first & kOpcodeBits;
  if ((first & kReservedBits) != 0) return kCloseProtocolError;  // no extension was agreed
  if (!IsKnownOpcode(opcodeValue)) return kCloseProtocolError;
  if ((second & kMaskBit) != 0) return kCloseProtocolError;  // servers must not mask
  const Opcode opcode = static_cast<Opcode>(opcodeValue);
  const std::uint8_t length = second & kLengthBits;
  if (IsControl(opcode)) {
    if ((first & kFinBit) == 0 || length > kMaxControlPayloadSize) return kCloseProtocolError;
  } else if (opcode == Opcode::kContinuation) {
    if (!messageOpen_) return kCloseProtocolError;
  } else if (messageOpen_) {
    return kCloseProtocolError;  // a new message before the last one ended
  }
  headerSize_ = 2 + (length == kLength16 ? 2 : length == kLength64 ? 8 : 0);
  return 0;
}

std::uint16_t FrameDecoder::BeginFrame() {
  frameFin_ = (header_[0] & kFinBit) != 0;
  frameOpcode_ = static_cast<Opcode>(header_[0] & kOpcodeBits);
  const std::uint8_t length = header_[1] & kLengthBits;
  if (length == kLength16) {
    frameRemaining_ = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (length == kLength64) {
    if ((header_[2] & 0x80) != 0) return kCloseProtocolError;  // the top bit must be 0
    frameRemaining_ = 0;
    for (std::size_t i = 2; i < 10; ++i) frameRemaining_ = (frameRemaining_ << 8) | header_[i];
  } else {
    frameRemaining_ = length;
  }
  if (IsControl(frameOpcode_)) {
    controlFilled_ = 0;
  } else if (frameOpcode_ != Opcode::kContinuation) {
    messageOpen_ = true;
    messageText_ = frameOpcode_ == Opcode::kText;
    messageUtf8_.Reset();
  }
  return 0;
}

DecodeResult FrameDecoder::FinishControlFrame(DecodeResult result) {
  result.payload = control_.data();
  result.payloadSize = controlFilled_;
  switch (frameOpcode_) {
    case Opcode::kPing:
      result.event = DecodeEvent::kPing;
      return result;
    case Opcode::kPong:
      result.event = DecodeEvent::kPong;
      return result;
    default:
      break;
  }
  // A close frame: empty, or a valid code and a UTF-8 reason.
  if (controlFilled_ == 1) return Fail(result, kCloseProtocolError);
  if (controlFilled_ >= 2) {
    const auto code = static_cast<std::uint16_t>((control_[0] << 8) | control_[1]);
    if (!IsValidReceivedCloseCode(code)) return Fail(result, kCloseProtocolError);
    Utf8Validator reason;
    if (!reason.Feed(control_.data() + 2, controlFilled_ - 2) || !reason.AtCodePointBoundary()) {
      return Fail(result, kCloseInvalidPayload);
    }
    result.closeCode = code;
    result.payload = control_.data() + 2;
    result.payloadSize = controlFilled_ - 2;
  }
  result.event = DecodeEvent::kClose;
  return result;
}

DecodeResult FrameDecoder::Decode(const std::uint8_t* input, std::size_t inputSize,
                                  std::uint8_t* output, std::size_t outputCapacity) {
  DecodeResult result;
  if (failedWith_ != 0) return Fail(result, failedWith_);

  for (;;) {
    if (phase_ == Phase::kHeader) {
      // One frame's payload per kData result: the next frame may be a control frame, which
      // must be reported on its own.
      if (result.produced > 0) {
        result.event = DecodeEvent::kData;
        return result;
      }
      while (headerFilled_ < headerSize_) {
        const std::size_t take =
            std::min(headerSize_ - headerFilled_, inputSize - result.consumed);
        if (take == 0) return result;  // kNeedMore
        std::memcpy(header_.data() + headerFilled_, input + result.consumed, take);
        headerFilled_ += take;
        result.consumed += take;
        if (headerFilled_ == 2) {
          if (const std::uint16_t violation = CheckHeaderStart()) return Fail(result, violation);
        }
      }
      headerFilled_ = 0;
      headerSize_ = 2;
      if (const std::uint16_t violation = BeginFrame()) return Fail(result, violation);
      phase_ = Phase::kPayload;
    }

    const std::size_t available = inputSize - result.consumed;
    if (IsControl(frameOpcode_)) {
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(frameRemaining_, available));
      std::memcpy(control_.data() + controlFilled_, input + result.consumed, take);
      controlFilled_ += take;
      result.consumed += take;
      frameRemaining_ -= take;
      if (frameRemaining_ > 0) return result;  // kNeedMore
      phase_ = Phase::kHeader;
      return FinishControlFrame(result);
    }

    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(
        frameRemaining_, std::min(available, outputCapacity - result.produced)));
    std::uint8_t* destination = output + result.produced;
    if (take > 0) std::memcpy(destination, input + result.consumed, take);
    result.consumed += take;
    if (TakePayload(destination, take, result)) return result;
    // The message goes on in the next frame.
  }
}

// take payload bytes of the current data frame are at data: checks them and moves the frame on.
// True when result is ready to report (the message complete, a violation, or the frame goes on
// with the output full or the input used up); false when the frame ended and the message goes on.
bool FrameDecoder::TakePayload(const std::uint8_t* data, std::size_t take, DecodeResult& result) {
  if (take > 0) {
    if (messageText_ && !messageUtf8_.Feed(data, take)) {
      result = Fail(result, kCloseInvalidPayload);
      return true;
    }
    result.produced += take;
    frameRemaining_ -= take;
  }
  result.text = messageText_;
  if (frameRemaining_ == 0) {
    phase_ = Phase::kHeader;
    if (!frameFin_) return false;
    if (messageText_ && !messageUtf8_.AtCodePointBoundary()) {
      result = Fail(result, kCloseInvalidPayload);
      return true;
    }
    messageOpen_ = false;
    result.event = DecodeEvent::kData;
    result.messageComplete = true;
    return true;
  }
  if (result.produced > 0) result.event = DecodeEvent::kData;
  return true;
}

std::uint64_t FrameDecoder::DataPayloadLeft() const {
  if (failedWith_ != 0 || phase_ != Phase::kPayload || IsControl(frameOpcode_)) return 0;
  return frameRemaining_;
}

DecodeResult FrameDecoder::AcceptPayloadInPlace(const std::uint8_t* data, std::size_t size) {
  DecodeResult result;
  if (failedWith_ != 0) return Fail(result, failedWith_);
  TakePayload(data, size, result);
  if (result.event == DecodeEvent::kNeedMore && result.produced > 0) result.event = DecodeEvent::kData;
  return result;
}

}  // namespace wsbridge::provider
