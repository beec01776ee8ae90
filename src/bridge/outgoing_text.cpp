#include "bridge/outgoing_text.h"

#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// With SSE2 the bridge finds the text's end itself, many units per step, and converts it once into
// a buffer big enough for any text of that length; without it (the 32-bit DLL) it leaves the
// sizing to the platform (ConvertToUtf8).
#if defined(__SSE2__)
// WideCharToMultiByte counts in int, terminator included when asked for the size of a whole
// string; a text whose UTF-8 form and terminator do not fit in that was never sendable.
constexpr std::size_t kMaxUtf8Bytes = 0x7FFFFFFE;
// Up to this many units the text goes into a buffer of 3 bytes per unit (the most any unit takes;
// a pair takes 4 for its two) without being sized first; a longer one is sized, so that the buffer
// is never much larger than the message.
constexpr std::size_t kUnsizedUnits = 256 * 1024;

// The units before the terminator, 8 per step. The steps read aligned blocks of 16 bytes: such a
// block never spans two pages, so no read reaches a page that the text's own units are not on
// (the bytes of the last block past the terminator are read, never used). The sanitizers would
// report those bytes as read out of bounds; they get the unit-by-unit loop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WSBRIDGE_UNIT_BY_UNIT_LENGTH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WSBRIDGE_UNIT_BY_UNIT_LENGTH 1
#endif
#endif

std::size_t TextLength(const WCHAR* text) {
#if !defined(WSBRIDGE_UNIT_BY_UNIT_LENGTH)
  const auto address = reinterpret_cast<std::uintptr_t>(text);
  if (address % sizeof(WCHAR) == 0) {
    std::uintptr_t block = address & ~static_cast<std::uintptr_t>(15);
    // Bit k: byte k of the block at `at` belongs to a NUL unit.
    const auto nulBytes = [](std::uintptr_t at) {
      return static_cast<unsigned>(_mm_movemask_epi8(
          _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(at)), _mm_setzero_si128())));
    };
    unsigned mask = nulBytes(block) & (~0u << (address - block));  // not the bytes before the text
    // One block at a time: a block is read only when none before it holds the terminator (a read
    // wholly past it would be a read out of bounds for memory checkers), four per loop step.
    while (mask == 0) {
      if ((mask = nulBytes(block += 16)) != 0) break;
      if ((mask = nulBytes(block += 16)) != 0) break;
      if ((mask = nulBytes(block += 16)) != 0) break;
      mask = nulBytes(block += 16);
    }
    return (block + static_cast<std::uintptr_t>(__builtin_ctz(mask)) - address) / sizeof(WCHAR);
  }
#endif
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}
#endif

}  // namespace

bool ConvertToUtf8(const WCHAR* text, Utf8Text& out) {
  out = Utf8Text();
#if defined(__SSE2__)
  const std::size_t units = TextLength(text);
  if (units == 0 || units > kMaxUtf8Bytes) return false;
  std::size_t capacity = 3 * units;
  if (units > kUnsizedUnits) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (size <= 0 || static_cast<std::size_t>(size) > kMaxUtf8Bytes) return false;
    capacity = static_cast<std::size_t>(size);
  }
  // Written over at once by the conversion: no zero-fill.
  out.bytes.reset(new (std::nothrow) char[capacity]);
  if (!out.bytes) return false;
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.bytes.get(),
                                          static_cast<int>(capacity), nullptr, nullptr);
  if (written <= 0 || static_cast<std::size_t>(written) > kMaxUtf8Bytes) {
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
