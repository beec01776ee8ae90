// The UTF-8 form of a host's text, as WsSendMessage puts it on the wire.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/platform_api.h"

// A message's bytes, without a terminator.
struct Utf8Text {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Converts a NUL-terminated UTF-16 text with the platform's WideCharToMultiByte (CP_UTF8, flags 0:
// an unpaired surrogate becomes U+FFFD). False when the text is empty, too long for one call of
// that function, or no memory is left. The text's end is found once, then it is converted once
// into a buffer of 3 bytes per unit (a long text is sized first, for a buffer of exactly its size).
// The buffer is not zero-filled; size counts the bytes written.
bool ConvertToUtf8(const WCHAR* text, Utf8Text& out);
