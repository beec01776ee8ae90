#include "bridge/outgoing_text.h"

#include <algorithm>
#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// WideCharToMultiByte counts in int, terminator included when asked for the size of a whole
// string; a text whose UTF-8 form and terminator do not fit in that was never sendable.
constexpr std::size_t kMaxUtf8Bytes = 0x7FFFFFFE;

// A text that does not fit the kept buffer: with SSE2 the bridge finds the text's end itself, many
// units per step, and converts it once into a buffer big enough for any text of that length;
// without it (the 32-bit DLL) it leaves the sizing to the platform (ConvertToUtf8).
#if defined(__SSE2__)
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

// A buffer of capacity bytes for out, in place of the one it has. False when no memory is left.
bool Replace(Utf8Text& out, std::size_t capacity) {
  out.bytes.reset();
  out.capacity = 0;
  out.bytes.reset(new (std::nothrow) char[capacity]);  // written over at once: no zero-fill
  if (!out.bytes) return false;
  out.capacity = capacity;
  return true;
}

// Converts the NUL-terminated text into out's buffer in one call; its size without the terminator,
// 0 for an empty text, or -1 when the buffer is too small or the call fails otherwise.
long long ConvertTerminated(const WCHAR* text, Utf8Text& out) {
  if (out.capacity == 0) return -1;
  const int room = static_cast<int>(std::min<std::size_t>(out.capacity, kMaxUtf8Bytes + 1));
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, out.bytes.get(), room, nullptr, nullptr);
  return written > 0 ? written - 1 : -1;
}

}  // namespace

bool ConvertToUtf8(const WCHAR* text, Utf8Text& out) {
  out.size = 0;
  // The buffer kept from an earlier text: one call finds the end and converts. When it is too
  // small (or the call fails for another reason) the text goes the long way below, which knows
  // the reason.
  long long size = ConvertTerminated(text, out);
  if (size == 0) return false;  // empty
  if (size > 0) {
    out.size = static_cast<std::size_t>(size);
    return true;
  }
#if defined(__SSE2__)
  const std::size_t units = TextLength(text);
  if (units == 0 || units > kMaxUtf8Bytes) return false;
  // Room for the terminator too, so that a later text of this length fits in one call.
  std::size_t capacity = 3 * units + 1;
  if (units > kUnsizedUnits) {
    const int sized = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (sized <= 0 || static_cast<std::size_t>(sized) > kMaxUtf8Bytes) return false;
    capacity = static_cast<std::size_t>(sized) + 1;
  }
  if (capacity > out.capacity && !Replace(out, capacity)) return false;
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.bytes.get(),
                                          static_cast<int>(std::min<std::size_t>(out.capacity, kMaxUtf8Bytes)),
                                          nullptr, nullptr);
  if (written <= 0 || static_cast<std::size_t>(written) > kMaxUtf8Bytes) return false;
  size = written;
#else
  // Without SSE2 (the 32-bit DLL) the sizing of the SSE2 build would run a unit at a time and is
  // slower than the system's own size call (measured under Wine: 313 against 254 us for 64 Ki
  // ASCII units, 649 against 268 for mixed text), so the system sizes the text here, terminator
  // included. The buffer grows at least twofold, so that texts of growing lengths seldom miss it.
  const int sized = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (sized < 2) return false;
  const std::size_t capacity = std::max(static_cast<std::size_t>(sized),
                                        std::min(2 * out.capacity, kKeptUtf8Capacity));
  if (capacity > out.capacity && !Replace(out, capacity)) return false;
  size = ConvertTerminated(text, out);
  if (size != sized - 1) return false;
#endif
  out.size = static_cast<std::size_t>(size);
  return true;
}
