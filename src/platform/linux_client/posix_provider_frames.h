// The RFC 6455 frame layer of the POSIX provider, as pure functions and a pure decoder: no
// sockets, no clocks, no randomness (the caller passes the mask key in). Everything here is
// tested byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wsbridge::provider {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

using MaskKey = std::array<std::uint8_t, 4>;

constexpr std::size_t kMaxFrameHeaderSize = 14;  // 2 + 8 (64-bit length) + 4 (mask key)
constexpr std::size_t kMaxControlPayloadSize = 125;
constexpr std::size_t kMaxCloseReasonSize = kMaxControlPayloadSize - 2;

constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseNoStatus = 1005;  // never on the wire: "send an empty close"
constexpr std::uint16_t kCloseInvalidPayload = 1007;

// Writes the header of a masked (client) frame into out, which must hold kMaxFrameHeaderSize
// bytes, and returns its size. The shortest length form is used.
std::size_t WriteClientFrameHeader(std::uint8_t* out, bool fin, Opcode opcode,
                                   std::uint64_t payloadSize, const MaskKey& mask);

// destination[i] = source[i] ^ mask[(maskOffset + i) % 4]; destination may equal source.
void MaskPayload(std::uint8_t* destination, const std::uint8_t* source, std::size_t size,
                 const MaskKey& mask, std::size_t maskOffset);

// A whole client frame: header and masked payload.
std::vector<std::uint8_t> EncodeClientFrame(bool fin, Opcode opcode, const std::uint8_t* payload,
                                            std::size_t payloadSize, const MaskKey& mask);

// The payload size of the frame at input when it is a whole, unmasked, final text frame of
// inputSize bytes at most (its header included in *frameSize); false otherwise, also when more
// input is needed to tell.
bool PeekWholeTextFrame(const std::uint8_t* input, std::size_t inputSize, std::size_t* payloadSize,
                        std::size_t* frameSize);

// Close codes a peer may send (RFC 6455 section 7.4 and the IANA registry).
bool IsValidReceivedCloseCode(std::uint16_t code);

// Validates UTF-8 incrementally: a code point may be split across any number of Feed calls.
// Rejects overlong forms, surrogates and values above U+10FFFF at the first bad byte.
class Utf8Validator {
 public:
  // False as soon as the bytes so far can no longer be the start of valid UTF-8.
  bool Feed(const std::uint8_t* data, std::size_t size);
  // True when no code point is cut off at the end of what was fed.
  bool AtCodePointBoundary() const { return continuationBytesNeeded_ == 0; }
  void Reset() { *this = Utf8Validator(); }

 private:
  std::uint8_t continuationBytesNeeded_ = 0;
  // The range the next continuation byte must fall in; narrower than 80..BF right after some
  // lead bytes, which is how overlong forms, surrogates and > U+10FFFF are refused.
  std::uint8_t nextLow_ = 0x80;
  std::uint8_t nextHigh_ = 0xBF;
};

enum class DecodeEvent {
  kNeedMore,   // all input used; nothing to report
  kData,       // payload bytes of the current data message were written to the output
  kPing,       // a whole ping frame; payload/payloadSize hold its data
  kPong,       // a whole pong frame
  kClose,      // a whole, valid close frame; closeCode (0 when absent) and the reason
  kViolation,  // the server broke the protocol; closeCode is the code to close with
};

struct DecodeResult {
  DecodeEvent event = DecodeEvent::kNeedMore;
  std::size_t consumed = 0;        // input bytes used (for every event)
  std::size_t produced = 0;        // kData: payload bytes written to the output
  bool text = false;               // kData: the message is a text message
  bool messageComplete = false;    // kData: the last byte of the message has been written
  std::uint16_t closeCode = 0;     // kClose: the server's code; kViolation: the code to send
  const std::uint8_t* payload = nullptr;  // kPing/kPong: payload; kClose: reason (UTF-8)
  std::size_t payloadSize = 0;            // valid until the next Decode call
};

// Turns the byte stream from the server into events. Feed it whatever arrived; it keeps partial
// headers and control frames itself and copies data payload straight into the caller's output
// (server frames are never masked, so there is nothing to undo). A kData result covers payload
// from one frame at most, and stops early when the output is full. After a violation every call
// reports the same violation again.
class FrameDecoder {
 public:
  // outputCapacity must be at least 1.
  DecodeResult Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                      std::size_t outputCapacity);

  // Payload bytes of the current data frame still to come; 0 outside a data frame's payload.
  std::uint64_t DataPayloadLeft() const;
  // The next size bytes of the current data frame's payload (size <= DataPayloadLeft()) were
  // read straight into the output at data, bypassing Decode: checks them and moves the frame on
  // as Decode would have, with the same result (consumed 0, produced size unless a violation).
  DecodeResult AcceptPayloadInPlace(const std::uint8_t* data, std::size_t size);

  // True between the first and the last frame of a data message.
  bool MessageInProgress() const { return messageOpen_; }
  // True when the next input byte is the first byte of a frame (and no violation was found).
  bool AtFrameStart() const { return phase_ == Phase::kHeader && headerFilled_ == 0 && failedWith_ == 0; }

 private:
  enum class Phase { kHeader, kPayload };

  // Checks what the first two header bytes say; returns a close code on a violation, else 0.
  std::uint16_t CheckHeaderStart();
  // Takes the whole header into the frame fields; returns a close code on a violation, else 0.
  std::uint16_t BeginFrame();
  DecodeResult FinishControlFrame(DecodeResult result);
  bool TakePayload(const std::uint8_t* data, std::size_t take, DecodeResult& result);
  DecodeResult Fail(DecodeResult result, std::uint16_t closeCode);

  Phase phase_ = Phase::kHeader;
  std::array<std::uint8_t, kMaxFrameHeaderSize> header_{};
  std::size_t headerFilled_ = 0;
  std::size_t headerSize_ = 2;

  bool frameFin_ = false;
  Opcode frameOpcode_ = Opcode::kContinuation;
  std::uint64_t frameRemaining_ = 0;

  bool messageOpen_ = false;
  bool messageText_ = false;
  Utf8Validator messageUtf8_;

  std::array<std::uint8_t, kMaxControlPayloadSize> control_{};
  std::size_t controlFilled_ = 0;

  std::uint16_t failedWith_ = 0;
};

}  // namespace wsbridge::provider
