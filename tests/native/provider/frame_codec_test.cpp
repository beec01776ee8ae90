// The frame writer, the masking and the decoder, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux_client/posix_provider_frames.h"

namespace {

using wsbridge::provider::DecodeEvent;
using wsbridge::provider::DecodeResult;
using wsbridge::provider::EncodeClientFrame;
using wsbridge::provider::FrameDecoder;
using wsbridge::provider::MaskKey;
using wsbridge::provider::MaskPayload;
using wsbridge::provider::Opcode;
using wsbridge::provider::Utf8Validator;
using Bytes = std::vector<std::uint8_t>;

// Four different bytes, so masking that starts at the wrong place in the key changes the output
// instead of passing unnoticed.
const MaskKey kTestMask = {0x11, 0x22, 0x33, 0x44};

// Joins the parts in the given order into one run of bytes; an empty part adds nothing. The
// decoder cases use it to put several frames into one input.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The parentheses matter: they select the count-and-value constructor, while braces would ask for
// a list holding these two numbers.
Bytes Repeat(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// --- Writer --------------------------------------------------------------------------------

struct WriterCase {
  std::size_t payloadSize;
  bool fin;
  Opcode opcode;
  Bytes header;  // the exact header, mask key included
};

// Sizes on both sides of each change of length form are written with a fixed key, so the header
// can be compared as a constant and the payload recomputed byte by byte.
TEST(FrameWriter, WritesEveryLengthFormByteExactly) {
  // The second header byte is the mask bit 0x80 plus a 7-bit length: 125 gives 0xFD. 126 gives
  // 0xFE, with the real length behind it in two bytes, high byte first (0x00, 0x7E). 65536 no
  // longer fits two bytes, so it gives 0xFF and eight length bytes.
  const WriterCase cases[] = {
      {0, true, Opcode::kText, {0x81, 0x80, 0x11, 0x22, 0x33, 0x44}},
      {125, true, Opcode::kText, {0x81, 0xFD, 0x11, 0x22, 0x33, 0x44}},
      {126, true, Opcode::kBinary, {0x82, 0xFE, 0x00, 0x7E, 0x11, 0x22, 0x33, 0x44}},
      {65535, false, Opcode::kText, {0x01, 0xFE, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44}},
      {65536, true, Opcode::kContinuation,
       {0x80, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}},
      {2, true, Opcode::kClose, {0x88, 0x82, 0x11, 0x22, 0x33, 0x44}},
      {3, true, Opcode::kPong, {0x8A, 0x83, 0x11, 0x22, 0x33, 0x44}},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.payloadSize);
    Bytes payload(c.payloadSize);
    // 31 is odd, so the pattern repeats only after 256 bytes; a payload shifted by a few bytes
    // would not match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes frame = EncodeClientFrame(c.fin, c.opcode, payload.data(), payload.size(), kTestMask);
    // Must be a fatal check: the header range and the payload loop below index into the frame on
    // the strength of this size.
    ASSERT_EQ(frame.size(), c.header.size() + c.payloadSize);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.header.size())), c.header);
    // The key restarts at its first byte with the payload, whatever the header's length, hence i %
    // 4 and not the position in the frame. The assertion is fatal so that one mistake does not
    // report up to 65536 bytes.
    for (std::size_t i = 0; i < c.payloadSize; ++i) {
      ASSERT_EQ(frame[c.header.size() + i], payload[i] ^ kTestMask[i % 4]) << "payload byte " << i;
    }
  }
}

TEST(FrameWriter, SmallTextFrameIsExact) {
  // The temporary behind data() lives until the end of the full expression, so the pointer holds
  // for the length of the call. The expected bytes are 0x48 ^ 0x11 = 0x59 and 0x69 ^ 0x22 = 0x4B.
  const Bytes frame = EncodeClientFrame(true, Opcode::kText, Text("Hi").data(), 2, kTestMask);
  EXPECT_EQ(frame, (Bytes{0x81, 0x82, 0x11, 0x22, 0x33, 0x44, 'H' ^ 0x11, 'i' ^ 0x22}));
}

TEST(FrameWriter, MaskingInPiecesMatchesMaskingAtOnce) {
  Bytes payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  Bytes whole(payload.size());
  MaskPayload(whole.data(), payload.data(), payload.size(), kTestMask, 0);
  // Checks the one-call result against the plain definition first, since it serves as the
  // reference for every split below.
  for (std::size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(whole[i], payload[i] ^ kTestMask[i % 4]);
  // Odd split points exercise the word loop and the byte tail with every key offset.
  for (const std::size_t split : {1u, 3u, 7u, 8u, 13u, 500u, 999u}) {
    // A fresh copy for each split: masking is an XOR done in place, so a second pass over the same
    // bytes would undo the first.
    Bytes pieces = payload;
    MaskPayload(pieces.data(), pieces.data(), split, kTestMask, 0);  // in place
    // The last argument is the position in the whole payload and picks the key byte to go on with.
    // For a split at 13 the second piece starts with kTestMask[13 % 4], which is 0x22; passing 0
    // would start it with 0x11.
    MaskPayload(pieces.data() + split, pieces.data() + split, payload.size() - split, kTestMask, split);
    EXPECT_EQ(pieces, whole) << "split at " << split;
  }
}

// --- UTF-8 ---------------------------------------------------------------------------------

TEST(Utf8Validator, AcceptsAndRejectsAtAnySplit) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const Case cases[] = {
      {Text("plain ascii, long enough for the word loop"), true},
      {{0xC3, 0xA9}, true},                    // é
      {{0xE2, 0x82, 0xAC}, true},              // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},        // 😀
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},        // U+10FFFF
      {{0xED, 0x9F, 0xBF}, true},              // U+D7FF, just below the surrogates
      {{0xC0, 0xAF}, false},                   // overlong '/'
      {{0xE0, 0x80, 0xAF}, false},             // overlong, 3 bytes
      {{0xF0, 0x80, 0x80, 0xAF}, false},       // overlong, 4 bytes
      {{0xED, 0xA0, 0x80}, false},             // surrogate U+D800
      {{0xF4, 0x90, 0x80, 0x80}, false},       // U+110000
      {{0xF5, 0x80, 0x80, 0x80}, false},       // lead byte past the range
      {{0x80}, false},                         // lone continuation
      {{0xC3, 0x28}, false},                   // lead without continuation
      {{0xFF}, false},
  };
  for (const Case& c : cases) {
    // The splits run from 0 to the full size, both included, so an empty first or second piece is
    // covered too and must not change the verdict.
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      // The validator carries an unfinished code point from one Feed to the next, so each split
      // needs a new one.
      Utf8Validator validator;
      const bool fed = validator.Feed(c.bytes.data(), split) &&
                       validator.Feed(c.bytes.data() + split, c.bytes.size() - split);
      // A text is valid only if both hold: Feed accepts a code point that is merely unfinished,
      // and AtCodePointBoundary tells whether the text stopped inside one.
      EXPECT_EQ(fed && validator.AtCodePointBoundary(), c.valid)
          << "case of " << c.bytes.size() << " bytes split at " << split;
    }
  }
  // The first two bytes of the three-byte E2 82 AC: nothing is wrong with them so far, so Feed
  // accepts them, yet the text may not end here.
  Utf8Validator cutOff;
  EXPECT_TRUE(cutOff.Feed(Bytes{0xE2, 0x82}.data(), 2));
  EXPECT_FALSE(cutOff.AtCodePointBoundary());
}

// Every lead byte's edges, behind ASCII runs of every length over a few steps of the ASCII skip
// and cut into three pieces at every pair of points, so that the skip hands over to the checks of
// a code point (whole in one piece or cut off) at every offset.
TEST(Utf8Validator, BoundariesAtEveryOffsetAndCut) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const Case cases[] = {
      {{0xC1, 0xBF}, false},              // overlong, 2 bytes: the last one
      {{0xC2, 0x80}, true},               // U+0080
      {{0xDF, 0xBF}, true},               // U+07FF
      {{0xC2, 0x7F}, false},              // continuation below 80
      {{0xC2, 0xC0}, false},              // continuation above BF
      {{0xE0, 0x9F, 0xBF}, false},        // overlong, 3 bytes: the last one
      {{0xE0, 0xA0, 0x80}, true},         // U+0800
      {{0xEC, 0xBF, 0xBF}, true},         // U+CFFF
      {{0xED, 0x9F, 0xBF}, true},         // U+D7FF
      {{0xED, 0xA0, 0x80}, false},        // U+D800
      {{0xED, 0xBF, 0xBF}, false},        // U+DFFF
      {{0xEE, 0x80, 0x80}, true},         // U+E000
      {{0xEF, 0xBF, 0xBF}, true},         // U+FFFF
      {{0xEF, 0xBF, 0x7F}, false},        // bad third byte
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong, 4 bytes: the last one
      {{0xF0, 0x90, 0x80, 0x80}, true},   // U+10000
      {{0xF3, 0xBF, 0xBF, 0xBF}, true},   // U+FFFFF
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},  // U+110000
      {{0xF0, 0x90, 0x80, 0xC0}, false},  // bad fourth byte
      {{0xF5, 0x80, 0x80, 0x80}, false},  // lead byte past the range
      {{0xE2, 0x82}, false},              // cut off at the end of the text
      {{0xF0, 0x9F, 0x98}, false},        // cut off at the end of the text
  };
  for (const Case& c : cases) {
    for (std::size_t prefix = 0; prefix <= 70; ++prefix) {
      const Bytes text = Concat({Text(std::string(prefix, 'p')), c.bytes});
      // The added 'q' must leave every verdict as it is. A valid code point stays valid, and a
      // cut-off one such as E2 82 now fails because 'q' is no continuation byte, where without it
      // only the boundary check fails.
      const Bytes followed = Concat({text, Text("q")});
      for (const Bytes* bytes : {&text, &followed}) {
        const std::size_t n = bytes->size();
        // Cuts: two inside the ASCII run, and every point from just before the code point on.
        std::vector<std::size_t> cuts = {0, prefix / 2};
        // Without the test for 0, prefix - 1 would wrap around. For a prefix of 3 and a three-byte
        // code point with nothing behind it, n is 6 and the cuts are 0, 1, 2, 3, 4, 5 and 6. Short
        // prefixes give some cuts twice, which only repeats a check.
        for (std::size_t at = prefix > 0 ? prefix - 1 : 0; at <= n; ++at) cuts.push_back(at);
        for (const std::size_t first : cuts) {
          for (const std::size_t second : cuts) {
            // The middle piece is second - first bytes long, which would wrap around if the cuts
            // were out of order. Equal cuts are kept and give an empty middle piece.
            if (second < first) continue;
            Utf8Validator validator;
            const bool fed = validator.Feed(bytes->data(), first) &&
                             validator.Feed(bytes->data() + first, second - first) &&
                             validator.Feed(bytes->data() + second, n - second);
            // The first byte is printed through int because a std::uint8_t would go to the stream
            // as a character.
            ASSERT_EQ(fed && validator.AtCodePointBoundary(), c.valid)
                << c.bytes.size() << "-byte case starting " << int(c.bytes[0]) << " behind " << prefix
                << " ASCII bytes" << (bytes == &text ? "" : ", then 'q'") << ", cut at " << first << " and "
                << second;
          }
        }
      }
    }
  }
}

// One bad byte anywhere in a long ASCII run is found, whichever step of the skip it falls in.
TEST(Utf8Validator, ABadByteAnywhereInAnAsciiRun) {
  // The three fail in different ways: 0x80 is a continuation without a lead, 0xFF never occurs in
  // UTF-8, and 0xC2 is a proper lead whose continuation is missing. With 0xC2 at offset 99 nothing
  // follows it, so only the boundary check can reject the text.
  for (const std::uint8_t bad : {std::uint8_t{0x80}, std::uint8_t{0xFF}, std::uint8_t{0xC2}}) {
    for (std::size_t at = 0; at < 100; ++at) {
      Bytes text = Text(std::string(100, 'a'));
      text[at] = bad;
      Utf8Validator validator;
      EXPECT_FALSE(validator.Feed(text.data(), text.size()) && validator.AtCodePointBoundary())
          << "byte " << int(bad) << " at " << at;
    }
  }
  // The counterpart to the loop above: the same run without a bad byte has to pass, or a validator
  // that rejects everything would satisfy this test.
  Utf8Validator clean;
  const Bytes text = Text(std::string(100, 'a'));
  EXPECT_TRUE(clean.Feed(text.data(), text.size()) && clean.AtCodePointBoundary());
}

// --- Decoder -------------------------------------------------------------------------------

std::string Printable(const std::string& bytes) {
  // Long payloads enter the trace by their size alone, so the cases that use them check lengths
  // and message ends, not the content.
  if (bytes.size() > 24) return "<" + std::to_string(bytes.size()) + " bytes>";
  std::string text;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xE2 would be negative and print as FFFFFFE2, which
    // would also be cut off by the small buffer below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
      text += hex;
    }
  }
  return text;
}

// Feeds input in chunks of chunkSize bytes into an output of outputCapacity bytes and writes
// what came out as a trace. Data parts are joined into one entry per message, so the trace is
// the same whatever the chunking; the first violation ends the trace. With inPlace, payload
// bytes of a data frame are put into the output here, as a read straight into place puts them,
// and handed to AcceptPayloadInPlace instead of Decode.
std::string Trace(const Bytes& input, std::size_t chunkSize, std::size_t outputCapacity,
                  bool inPlace = false) {
  FrameDecoder decoder;
  std::string trace;
  std::string message;
  Bytes output(outputCapacity);
  // The offset moves on at the end of the body, once the decoder has used up the chunk. Only the
  // decoder, the trace and the open message live on from chunk to chunk.
  for (std::size_t offset = 0; offset < input.size();) {
    const std::size_t chunk = std::min(chunkSize, input.size() - offset);
    std::size_t used = 0;
    // One chunk can hold several events, so the decoder is called until it asks for more. That
    // includes a call with no input left, which has to answer kNeedMore.
    for (;;) {
      // Asked anew before each call, since every call can change how much of the current frame is
      // outstanding.
      const std::uint64_t payloadLeft = decoder.DataPayloadLeft();
      DecodeResult result;
      if (inPlace && payloadLeft > 0 && used < chunk) {
        // The smallest of three limits: the rest of the frame's payload, of the chunk and the size
        // of the output. With 5 payload bytes left, 2 in the chunk and an output of 1, one byte is
        // placed and the loop comes round again. The minimum is taken in 64 bits, so the cast
        // cannot cut off a large frame length.
        const auto placed = static_cast<std::size_t>(
            std::min<std::uint64_t>(payloadLeft, std::min(chunk - used, output.size())));
        std::memcpy(output.data(), input.data() + offset + used, placed);
        result = decoder.AcceptPayloadInPlace(output.data(), placed);
        // The placed bytes are counted here by hand; if the decoder reported them as consumed as
        // well, they would be counted twice.
        if (result.consumed != 0) return trace + "consumed input in place!";
        used += placed;
      } else {
        result = decoder.Decode(input.data() + offset + used, chunk - used, output.data(), output.size());
      }
      used += result.consumed;
      const std::string payload(reinterpret_cast<const char*>(result.payload), result.payloadSize);
      switch (result.event) {
        case DecodeEvent::kNeedMore:
          break;
        case DecodeEvent::kData:
          // Has to come before the append, which would otherwise read past the output's end.
          if (result.produced > output.size()) return trace + "overflow!";
          // The output is written from its start again by the next call, so the part is moved into
          // the message now.
          message.append(reinterpret_cast<const char*>(output.data()), result.produced);
          // Completion does not depend on bytes having been produced: an empty message ends with
          // an empty part and is traced as text ''.
          if (result.messageComplete) {
            trace += (result.text ? "text '" : "binary '") + Printable(message) + "' ";
            message.clear();
          }
          continue;
        case DecodeEvent::kPing:
          trace += "ping '" + Printable(payload) + "' ";
          continue;
        case DecodeEvent::kPong:
          trace += "pong '" + Printable(payload) + "' ";
          continue;
        case DecodeEvent::kClose:
          // A close frame without a body is reported with code 0 and traced without code or
          // reason. A code with an empty reason still shows its quotes, as in close 4000 ''.
          trace += result.closeCode == 0
                       ? std::string("close ")
                       : "close " + std::to_string(result.closeCode) + " '" + Printable(payload) + "' ";
          continue;
        case DecodeEvent::kViolation:
          return trace + "violation " + std::to_string(result.closeCode);
      }
      // Reached only after kNeedMore, as the other events continue or return. The next chunk
      // starts right behind this one, so bytes the decoder had not taken would be lost.
      if (used != chunk) return trace + "input left over!";
      break;
    }
    offset += chunk;
  }
  // Shows input that ended between a message's fragments; its bytes so far are left out of the
  // trace.
  if (decoder.MessageInProgress()) trace += "(open)";
  return trace;
}

// Builds a server's frame: no mask bit, and the shortest length form that fits. The first byte
// goes in as given and the size is not checked against it, so the cases can also build forbidden
// frames, such as a ping of 126 bytes.
Bytes Frame(std::uint8_t first, const Bytes& payload) {
  Bytes frame{first};
  if (payload.size() < 126) {
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(126);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    frame.push_back(127);
    const std::uint64_t size = payload.size();  // shifted by up to 56 bits, so not a size_t
    // High byte first: 65536 becomes five zero bytes, then 0x01, 0x00, 0x00.
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The trace is the exact text that Trace must return, including the space after each completed
// entry, so an input that ends in a violation has no space at its end.
struct DecoderCase {
  const char* name;
  Bytes input;
  std::string trace;
};

TEST(FrameDecoder, TableOfInputsGivesTheSameEventsForEveryChunkingAndInPlacePayload) {
  // In the first byte, 0x80 marks the last fragment and the low four bits are the opcode: 0x01
  // opens a text, 0x00 continues it, 0x80 ends it. 0xC1 is a whole text frame with the reserved
  // bit 0x40 added. Close codes are two bytes, high byte first: 0x03, 0xE8 is 1000. The masked
  // frame and the oversized 64-bit length are spelled out because Frame cannot produce them.
  const DecoderCase cases[] = {
      {"text", Frame(0x81, Text("hello")), "text 'hello' "},
      {"empty text", Frame(0x81, {}), "text '' "},
      {"binary", Frame(0x82, {0x00, 0xFF, 0x10}), "binary '\\x00\\xFF\\x10' "},
      {"16-bit length", Frame(0x81, Repeat(126, 'x')), "text '<126 bytes>' "},
      {"16-bit length, 65535", Frame(0x82, Repeat(65535, 1)), "binary '<65535 bytes>' "},
      {"64-bit length", Frame(0x82, Repeat(65536, 2)), "binary '<65536 bytes>' "},
      {"fragments around a ping",
       Concat({Frame(0x01, Text("ab")), Frame(0x89, Text("p1")), Frame(0x80, Text("cd"))}),
       "ping 'p1' text 'abcd' "},
      {"binary fragments around an empty ping and a pong",
       Concat({Frame(0x02, Text("a")), Frame(0x89, {}), Frame(0x00, Text("b")),
               Frame(0x8A, Text("q")), Frame(0x80, Text("c"))}),
       "ping '' pong 'q' binary 'abc' "},
      {"empty middle fragment",
       Concat({Frame(0x01, Text("a")), Frame(0x00, {}), Frame(0x80, Text("b"))}), "text 'ab' "},
      {"two messages", Concat({Frame(0x81, Text("one")), Frame(0x82, Text("two"))}),
       "text 'one' binary 'two' "},
      {"code point split across fragments",
       Concat({Frame(0x01, {0xE2}), Frame(0x80, {0x82, 0xAC})}), "text '\\xE2\\x82\\xAC' "},
      {"4-byte code point over three frames",
       Concat({Frame(0x01, {0xF0}), Frame(0x00, {0x9F, 0x98}), Frame(0x80, {0x80})}),
       "text '\\xF0\\x9F\\x98\\x80' "},
      {"close with code and reason", Frame(0x88, {0x03, 0xE8, 'b', 'y', 'e'}), "close 1000 'bye' "},
      {"close with a private code", Frame(0x88, {0x0F, 0xA0}), "close 4000 '' "},
      {"empty close", Frame(0x88, {}), "close "},
      {"message still open", Frame(0x01, Text("ab")), "(open)"},
      // Violations: close 1002 for the protocol, 1007 for the payload.
      {"reserved bit 1", Frame(0xC1, Text("a")), "violation 1002"},
      {"reserved bit 3", Frame(0x91, Text("a")), "violation 1002"},
      {"unknown data opcode", Frame(0x83, {}), "violation 1002"},
      {"unknown control opcode", Frame(0x8B, {}), "violation 1002"},
      {"masked server frame", Bytes{0x81, 0x81, 1, 2, 3, 4, 'a'}, "violation 1002"},
      {"control frame over 125 bytes", Frame(0x89, Repeat(126, 'p')), "violation 1002"},
      {"fragmented control frame", Frame(0x09, Text("p")), "violation 1002"},
      {"continuation without a message", Frame(0x80, Text("a")), "violation 1002"},
      {"new message while one is open",
       Concat({Frame(0x01, Text("a")), Frame(0x81, Text("b"))}), "violation 1002"},
      {"64-bit length with the top bit set", Bytes{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "violation 1002"},
      {"close with one byte", Frame(0x88, {0x03}), "violation 1002"},
      {"close with code 1005", Frame(0x88, {0x03, 0xED}), "violation 1002"},
      {"close with code 999", Frame(0x88, {0x03, 0xE7}), "violation 1002"},
      {"close with code 1015", Frame(0x88, {0x03, 0xF7}), "violation 1002"},
      {"close with a bad reason", Frame(0x88, {0x03, 0xE8, 0xFF}), "violation 1007"},
      {"invalid UTF-8", Frame(0x81, {0xC3, 0x28}), "violation 1007"},
      {"invalid UTF-8 split across fragments",
       Concat({Frame(0x01, {'o', 'k', 0xE2}), Frame(0x80, {0x28})}), "violation 1007"},
      {"code point cut off at the end", Frame(0x81, {'a', 0xE2, 0x82}), "violation 1007"},
      {"surrogate", Frame(0x81, {0xED, 0xA0, 0x80}), "violation 1007"},
      {"ping answered before a violation", Concat({Frame(0x89, Text("x")), Frame(0xC1, {})}),
       "ping 'x' violation 1002"},
  };
  for (const DecoderCase& c : cases) {
    // Chunks of one byte cut every header and code point apart, while the input's own size hands
    // over everything at once.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                    std::size_t{7}, c.input.size()}) {
      // An output of 1 or 3 bytes makes a message come out in many parts, also in the middle of a
      // code point; 65536 takes even the largest payload here in one.
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
        for (const bool inPlace : {false, true}) {
          EXPECT_EQ(Trace(c.input, chunk, capacity, inPlace), c.trace)
              << c.name << " (chunks of " << chunk << ", output of " << capacity
              << (inPlace ? ", payload read in place)" : ")");
        }
      }
    }
  }
}

TEST(FrameDecoder, ReportsMessageEndWithTheLastBytesEvenWhenTheyFillTheOutput) {
  FrameDecoder decoder;
  // The first frame carries exactly as many bytes as the output holds, so a full output alone must
  // not be taken for the end of the message.
  const Bytes input = Concat({Frame(0x01, Text("abcd")), Frame(0x80, Text("ef"))});
  std::uint8_t output[4];
  DecodeResult result = decoder.Decode(input.data(), input.size(), output, sizeof(output));
  EXPECT_EQ(result.event, DecodeEvent::kData);
  EXPECT_EQ(result.produced, 4u);
  EXPECT_TRUE(result.text);
  EXPECT_FALSE(result.messageComplete);  // the output is full but the message goes on
  std::size_t used = result.consumed;
  // Offers room for just the two bytes that remain. The end must be reported along with them, not
  // by a further call that produces nothing.
  result = decoder.Decode(input.data() + used, input.size() - used, output, 2);
  EXPECT_EQ(result.event, DecodeEvent::kData);
  EXPECT_EQ(result.produced, 2u);
  EXPECT_TRUE(result.messageComplete);  // exactly full, and the last part
  used += result.consumed;
  // How the ten input bytes are shared between the two calls is left open; only their sum is
  // fixed.
  EXPECT_EQ(used, input.size());
  EXPECT_EQ(std::string(output, output + 2), "ef");
}

TEST(FrameDecoder, StaysFailedAfterAViolation) {
  FrameDecoder decoder;
  const Bytes bad = Frame(0xC1, {});
  std::uint8_t output[8];
  EXPECT_EQ(decoder.Decode(bad.data(), bad.size(), output, sizeof(output)).event,
            DecodeEvent::kViolation);
  // Valid on its own, so the violation reported for it can only come from what the decoder
  // remembers of the frame before. The close code has to stay that of the first violation.
  const Bytes good = Frame(0x81, Text("ok"));
  const DecodeResult again = decoder.Decode(good.data(), good.size(), output, sizeof(output));
  EXPECT_EQ(again.event, DecodeEvent::kViolation);
  EXPECT_EQ(again.closeCode, 1002);
}

}  // namespace
