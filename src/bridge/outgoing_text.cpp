#include "bridge/outgoing_text.h"

#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// With SSE2 the bridge sizes the text itself, faster than a size call of the platform's function;
// without it (the 32-bit DLL) it leaves the sizing to the platform (ConvertToUtf8).
#if defined(__SSE2__)
// WideCharToMultiByte counts in int, terminator included when asked for the size of a whole
// string; a text whose UTF-8 form and terminator do not fit in that was never sendable.
constexpr std::size_t kMaxUtf8Bytes = 0x7FFFFFFE;

struct TextSize {
  std::size_t units = 0;      // UTF-16 code units before the terminator
  std::size_t utf8Bytes = 0;  // the UTF-8 length the platform's conversion gives them
};

// The units before the terminator. A NUL-terminated text gives no other way to its end than
// reading unit by unit: reading whole blocks, as strlen does, would touch the host's memory past
// the terminator (which memory checkers in the host report).
std::size_t TextLength(const WCHAR* text) {
  std::size_t n = 0;
  for (;; n += 4) {
    if (text[n] == 0) return n;
    if (text[n + 1] == 0) return n + 1;
    if (text[n + 2] == 0) return n + 2;
    if (text[n + 3] == 0) return n + 3;
  }
}

// Each unit takes the 1, 2 or 3 bytes it takes alone, which is also what an unpaired surrogate
// takes (U+FFFD): 3 bytes, less one below U+0800, less one more below U+0080. True in *surrogates
// when any unit is one; a pair takes 4 bytes and not 3 + 3, which the caller corrects.
std::size_t Utf8BytesOfUnits(const WCHAR* text, std::size_t units, bool* surrogates) {
  std::size_t below80 = 0;
  std::size_t below800 = 0;
  std::size_t i = 0;
  // Eight units per step; the 16-bit counters are added up before they can overflow.
  const __m128i zero = _mm_setzero_si128();
  __m128i anySurrogate = zero;
  while (i + 8 <= units) {
    __m128i count80 = zero;
    __m128i count800 = zero;
    for (std::size_t steps = 0; steps < 8192 && i + 8 <= units; ++steps, i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      count80 = _mm_sub_epi16(count80, _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7F)), zero));
      count800 = _mm_sub_epi16(count800, _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7FF)), zero));
      anySurrogate = _mm_or_si128(anySurrogate, _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800))),
                                                                _mm_set1_epi16(static_cast<short>(0xD800))));
    }
    alignas(16) std::uint16_t lanes80[8];
    alignas(16) std::uint16_t lanes800[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes80), count80);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes800), count800);
    for (int k = 0; k < 8; ++k) {
      below80 += lanes80[k];
      below800 += lanes800[k];
    }
  }
  *surrogates = _mm_movemask_epi8(anySurrogate) != 0;
  for (; i < units; ++i) {
    const std::uint32_t c = text[i];
    below80 += c < 0x80;
    below800 += c < 0x800;
    *surrogates |= (c & 0xF800) == 0xD800;
  }
  return 3 * units - below80 - below800;
}

// One pass to the terminator, one over the known length to size the UTF-8 form; only a text with
// surrogates in it takes a third look, for its pairs.
TextSize MeasureText(const WCHAR* text) {
  TextSize size;
  size.units = TextLength(text);
  bool surrogates = false;
  size.utf8Bytes = Utf8BytesOfUnits(text, size.units, &surrogates);
  if (surrogates) {
    for (std::size_t i = 0; i + 1 < size.units; ++i) {
      if ((text[i] & 0xFC00) == 0xD800 && (text[i + 1] & 0xFC00) == 0xDC00) {
        size.utf8Bytes -= 2;
        ++i;
      }
    }
  }
  return size;
}
#endif

}  // namespace

bool ConvertToUtf8(const WCHAR* text, Utf8Text& out) {
  out = Utf8Text();
#if defined(__SSE2__)
  const TextSize size = MeasureText(text);
  if (size.units == 0 || size.utf8Bytes > kMaxUtf8Bytes) return false;
  // Written over at once by the conversion: no zero-fill.
  out.bytes.reset(new (std::nothrow) char[size.utf8Bytes]);
  if (!out.bytes) return false;
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size.units), out.bytes.get(),
                                          static_cast<int>(size.utf8Bytes), nullptr, nullptr);
  if (written <= 0) {
    out = Utf8Text();
    return false;
  }
  out.size = static_cast<std::size_t>(written);
#else
  // Without SSE2 (the 32-bit DLL) the sizing above runs a unit at a time and is slower than the
  // system's own size call (measured under Wine: 313 against 254 us for 64 Ki ASCII units, 649
  // against 268 for mixed text), so the system sizes the text here, terminator included.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size < 2) return false;
  out.bytes.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);  // no zero-fill
  if (!out.bytes) return false;
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.bytes.get(), size, nullptr, nullptr) != size) {
    out = Utf8Text();
    return false;
  }
  out.size = static_cast<std::size_t>(size) - 1;  // without the terminator
#endif
  return true;
}
