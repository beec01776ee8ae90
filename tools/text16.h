// UTF-8 <-> UTF-16 for the library's strings, the same on every platform. Malformed input
// (bad bytes, unpaired surrogates) becomes U+FFFD instead of failing.
#pragma once

#include "orvanel_wsbridge32.h"

#include <string>

namespace wsbcat {

using Text16 = std::basic_string<WsChar16>;

// Decodes one sequence per turn: the lead byte sets how many continuation bytes are needed and the
// smallest value that length may carry. E2 82 AC starts with c = 2, becomes 0x82, then 0x20AC,
// which passes the 0x800 minimum.
inline Text16 Utf8ToUtf16(const std::string& text) {
  Text16 out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    std::size_t need = 0;
    char32_t minimum = 0;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 match no branch, since they could only begin overlong forms, so they keep U+FFFD
      // and a length of 1.
      need = 1, c = b & 0x1F, minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, c = b & 0x0F, minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, c = b & 0x07, minimum = 0x10000;
    }
    if (need > 0) {
      std::size_t k = 1;
      while (k <= need && i + k < n && (s[i + k] & 0xC0) == 0x80) {
        c = (c << 6) | (s[i + k] & 0x3F);
        ++k;
      }
      // Refuses truncated and overlong sequences, surrogates and values past U+10FFFF. ED A0 80
      // would give 0xD800, so it becomes a single U+FFFD.
      if (k == need + 1 && c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
        length = k;
      } else {
        c = 0xFFFD;
        // For E2 82 41 two bytes are skipped and 41 is decoded afresh, so a broken sequence
        // doesn't swallow the character after it.
        length = k > 1 ? k : 1;  // skip the bytes that looked like part of the sequence
      }
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00.
      c -= 0x10000;
      out.push_back(static_cast<WsChar16>(0xD800 + (c >> 10)));
      out.push_back(static_cast<WsChar16>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<WsChar16>(c));
    }
    i += length;
  }
  return out;
}

inline void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <typename Unit>
std::string Utf16ToUtf8(const Unit* text, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Reverses the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // ++i consumes the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // What is still a surrogate here had no partner. The unit after it was not consumed and is
    // decoded on its own.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(c, &out);
  }
  return out;
}

}  // namespace wsbcat
