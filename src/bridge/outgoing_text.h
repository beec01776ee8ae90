// The UTF-8 form of a host's text, as WsSendMessage puts it on the wire.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/platform_api.h"

// A message's bytes, without a terminator, in a buffer that can be kept for the next message.
struct Utf8Text {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;  // the buffer's size
  std::size_t size = 0;      // the message's
};

// Converts a NUL-terminated UTF-16 text with the platform's WideCharToMultiByte (CP_UTF8, flags 0:
// an unpaired surrogate becomes U+FFFD) into out, whose buffer is used again when the text fits
// in it. False when the text is empty, too long for one call of that function, or no memory is
// left; out.size is then 0 and its buffer stays for the next text.
//
// A text that fits the buffer (terminator included) is converted in one call that also finds its
// end. Otherwise its end is found, the buffer replaced by one of 3 bytes per unit and the
// terminator (a long text is sized first, for a buffer of exactly its size), and it is converted
// into that. The buffer is never zero-filled.
bool ConvertToUtf8(const WCHAR* text, Utf8Text& out);

// The largest buffer a connection keeps from one message to the next (larger ones are freed
// after their message).
constexpr std::size_t kKeptUtf8Capacity = 3 * 256 * 1024 + 1;
