// Text conversion and the thread's last-error value where Win32 is absent.
#include "platform_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <atomic>

#include "utf8_steps.h"

namespace {

thread_local DWORD lastError = 0;

// The block steps are small and run in the loops of the converters: inlined, their vectors stay
// in registers.
#define WSBRIDGE_INLINE inline __attribute__((always_inline))

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr long long kMaxResult = 0x7FFFFFFF;

// One unit (or a surrogate pair) at source[i] into out (when out is not null), with every check:
// the general path for the end of the text and the end of the room. Returns false when out is too
// small.
bool ConvertOne(const WCHAR* source, std::size_t length, std::size_t& i, char* out, long long capacity,
                long long& written, bool* replaced) {
  char32_t c = source[i++];
  int n;
  if (c < 0x80) {
    n = 1;
  } else if (c < 0x800) {
    n = 2;
  } else if ((c & 0xF800) != 0xD800) {
    n = 3;
  } else if (c <= 0xDBFF && i < length && (source[i] & 0xFC00) == 0xDC00) {
    c = 0x10000 + ((c - 0xD800) << 10) + (source[i++] - 0xDC00);
    n = 4;
  } else {
    c = 0xFFFD;  // an unpaired surrogate
    *replaced = true;
    n = 3;
  }
  if (out != nullptr) {
    if (written + n > capacity) return false;
    auto* p = reinterpret_cast<unsigned char*>(out + written);
    switch (n) {
      case 1:
        p[0] = static_cast<unsigned char>(c);
        break;
      case 2:
        p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
      case 3:
        p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
      default:
        p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    }
  }
  written += n;
  return true;
}

// From source[i] to the end of the text (its terminator, with kTerminated) a unit at a time;
// returns written, or -1 when out is too small.
template <bool kTerminated>
long long UnitAtATimeEnd(const WCHAR* source, std::size_t length, std::size_t i, char* out, long long capacity,
                         long long written, bool* replaced) {
  if (kTerminated) {
    // A NUL is never half of a pair, so ConvertOne needs no length.
    for (;;) {
      const bool end = source[i] == 0;
      if (!ConvertOne(source, static_cast<std::size_t>(-1), i, out, capacity, written, replaced)) return -1;
      if (end) return written;
    }
  }
  while (i < length) {
    if (!ConvertOne(source, length, i, out, capacity, written, replaced)) return -1;
  }
  return written;
}

#if defined(__SSE2__)
// Room the block steps need at the write position: 16 ASCII bytes, or 8 units of at most 3 bytes
// each (4 for the last one when it starts a pair) written as 4-byte words, the last one reaching
// 3 bytes past its own.
constexpr long long kBlockRoom = 32;


WSBRIDGE_INLINE std::uint64_t Low64(__m128i v) {
  std::uint64_t low;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&low), v);
  return low;
}

WSBRIDGE_INLINE __m128i Units(int value) { return _mm_set1_epi16(static_cast<short>(value)); }

// m ? a : b, lane by lane.
WSBRIDGE_INLINE __m128i Select(__m128i m, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}

// Writes the four words of words at p + the low four bytes of starts (one byte each).
WSBRIDGE_INLINE void Put(char* p, std::uint64_t starts, __m128i words) {
  const std::uint64_t first = Low64(words);
  const std::uint64_t second = Low64(_mm_unpackhi_epi64(words, words));
  const auto w0 = static_cast<std::uint32_t>(first);
  const auto w1 = static_cast<std::uint32_t>(first >> 32);
  const auto w2 = static_cast<std::uint32_t>(second);
  const auto w3 = static_cast<std::uint32_t>(second >> 32);
  std::memcpy(p + (starts & 0xFF), &w0, 4);
  std::memcpy(p + ((starts >> 8) & 0xFF), &w1, 4);
  std::memcpy(p + ((starts >> 16) & 0xFF), &w2, 4);
  std::memcpy(p + ((starts >> 24) & 0xFF), &w3, 4);
}

// Eight units (not all ASCII), with the unit before each one in prev and the unit after each one
// in next, into out (when not null; kBlockRoom bytes of room). Every form is worked out side by
// side and picked lane by lane: 1 to 3 bytes for a unit alone, 4 for the high half of a pair, 0
// for its low half (written with the high half), and U+FFFD for an unpaired surrogate.
template <bool kSurrogates>
WSBRIDGE_INLINE void ConvertEight(__m128i units, __m128i prev, __m128i next, char* out, long long& written,
                                  bool* replaced) {
  const __m128i zero = _mm_setzero_si128();
  __m128i pairStart = zero;
  __m128i pairEnd = zero;
  __m128i u = units;
  if (kSurrogates) {
    const __m128i surrogateBits = Units(0xFC00);
    const __m128i kind = _mm_and_si128(units, surrogateBits);
    const __m128i high = _mm_cmpeq_epi16(kind, Units(0xD800));
    const __m128i low = _mm_cmpeq_epi16(kind, Units(0xDC00));
    const __m128i nextLow = _mm_cmpeq_epi16(_mm_and_si128(next, surrogateBits), Units(0xDC00));
    const __m128i prevHigh = _mm_cmpeq_epi16(_mm_and_si128(prev, surrogateBits), Units(0xD800));
    pairStart = _mm_and_si128(high, nextLow);
    pairEnd = _mm_and_si128(low, prevHigh);
    const __m128i lone = _mm_or_si128(_mm_andnot_si128(nextLow, high), _mm_andnot_si128(prevHigh, low));
    if (_mm_movemask_epi8(lone) != 0) *replaced = true;
    u = Select(lone, Units(0xFFFD), units);
  }
  const __m128i oneByte = _mm_cmpeq_epi16(_mm_subs_epu16(u, Units(0x7F)), zero);
  const __m128i upToTwo = _mm_cmpeq_epi16(_mm_subs_epu16(u, Units(0x7FF)), zero);
  const __m128i six = Units(0x3F);
  const __m128i tail = Units(0x80);
  const __m128i shifted6 = _mm_srli_epi16(u, 6);
  const __m128i last = _mm_or_si128(_mm_and_si128(u, six), tail);
  const __m128i middle = _mm_or_si128(_mm_and_si128(shifted6, six), tail);
  // A pair's four bytes from its halves h and l: the code point less 0x10000 is
  // (h - 0xD800) << 10 | (l - 0xDC00), so its top bits are those of h + 0x40.
  const __m128i h = _mm_add_epi16(units, Units(0x40));
  const __m128i pair0 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(h, 8), Units(0x07)), Units(0xF0));
  const __m128i pair1 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(h, 2), six), tail);
  const __m128i pair2 = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(units, Units(0x03)), 4),
                                                  _mm_and_si128(_mm_srli_epi16(next, 6), Units(0x0F))),
                                     tail);
  const __m128i pair3 = _mm_or_si128(_mm_and_si128(next, six), tail);

  const __m128i byte0 =
      Select(oneByte, u,
             Select(upToTwo, _mm_or_si128(shifted6, Units(0xC0)),
                    Select(pairStart, pair0, _mm_or_si128(_mm_srli_epi16(u, 12), Units(0xE0)))));
  const __m128i byte1 = Select(upToTwo, last, Select(pairStart, pair1, middle));
  const __m128i byte2 = Select(pairStart, pair2, last);
  const __m128i front = _mm_or_si128(byte0, _mm_slli_epi16(byte1, 8));
  const __m128i back = _mm_or_si128(byte2, _mm_slli_epi16(pair3, 8));

  // 3, less one below U+0800, less one more below U+0080; 4 for a pair's start, 0 for its end
  // (the comparison masks are -1).
  __m128i n = _mm_add_epi16(_mm_add_epi16(Units(3), oneByte), _mm_sub_epi16(upToTwo, pairStart));
  n = _mm_add_epi16(n, _mm_add_epi16(pairEnd, _mm_add_epi16(pairEnd, pairEnd)));
  // The eight lengths as the bytes of one word; times 0x0101...01, byte k of the product is where
  // unit k's bytes end.
  const std::uint64_t ends = Low64(_mm_packus_epi16(n, n)) * 0x0101010101010101ull;
  if (out != nullptr) {
    char* p = out + written;
    const std::uint64_t starts = ends << 8;
    Put(p, starts, _mm_unpacklo_epi16(front, back));
    Put(p, starts >> 32, _mm_unpackhi_epi16(front, back));
  }
  written += static_cast<long long>(ends >> 56);
}

WSBRIDGE_INLINE bool IsAscii(__m128i units) {
  return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                           _mm_setzero_si128())) == 0xFFFF;
}

WSBRIDGE_INLINE bool HasSurrogates(__m128i units) {
  return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, Units(0xF800)), Units(0xD800))) != 0;
}

WSBRIDGE_INLINE __m128i Load(const WCHAR* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// A text whose end is its terminator is converted in the same pass that finds that end: a step
// goes on only when the units it reads are all known to come before the terminator (NulFree). The
// sanitizers would report the bytes of the last block read past the terminator; they get the
// terminator found first, a unit at a time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WSBRIDGE_TERMINATOR_FIRST 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WSBRIDGE_TERMINATOR_FIRST 1
#endif
#endif

// Bit k: byte k of the aligned block at `at` belongs to a NUL unit.
WSBRIDGE_INLINE unsigned NulBytes(std::uintptr_t at) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(at)), _mm_setzero_si128())));
}

// How far a NUL-terminated text is known to go on: the units before clear_ are all text. It moves
// on by reading the aligned blocks of kBlock bytes after it, each only once the one before it had
// no NUL: an aligned block never spans two pages, so no read reaches a page past the terminator's,
// and memory checkers let an aligned read start before the end of what may be read (valgrind's
// partial loads). The steps read only units before clear_ (and the unit before their own).
class NulFree {
 public:
  static constexpr std::uintptr_t kBlock = 16;

  NulFree() = default;  // nothing known yet: Start first
  // at: a unit of the text, or its terminator; 2-aligned.
  void Start(const WCHAR* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t block = address & ~(kBlock - 1);
    Settle(block, NulBytes(block) & (~0u << (address - block)));  // not the bytes before at
  }

  // True when the kUnits units at `at` (at or before clear_) all come before the terminator.
  template <std::size_t kUnits>
  WSBRIDGE_INLINE bool Clear(const WCHAR* at) {
    const std::uintptr_t wanted = reinterpret_cast<std::uintptr_t>(at) + kUnits * sizeof(WCHAR);
    while (clear_ < wanted) {
      if (ended_) return false;
      Settle(clear_, NulBytes(clear_));
    }
    return true;
  }

 private:
  WSBRIDGE_INLINE void Settle(std::uintptr_t block, unsigned nulBytes) {
    if (nulBytes != 0) {
      clear_ = block + static_cast<std::uintptr_t>(__builtin_ctz(nulBytes));
      ended_ = true;
    } else {
      clear_ = block + kBlock;
    }
  }

  std::uintptr_t clear_ = 0;
  bool ended_ = false;
};

// The SSE2 steps from source[i] on, as far as they go: blocks of ASCII 16 or 8 units per step,
// other blocks 8 units per step with every form worked out side by side. With kTerminated the
// length is not known and the steps stop short of the terminator.
template <bool kTerminated>
WSBRIDGE_INLINE void Sse2Steps(const WCHAR* source, std::size_t length, std::size_t& i, char* out,
                               long long capacity, long long& written, bool* replaced) {
  // A step of 8 units also reads the unit after them (to join a pair across the steps' border).
  // At least 3 units are left to the unit-at-a-time end: their bytes cover the 3 bytes a step of
  // mixed units may have written past its own, so nothing past the result is ever touched. A text
  // of unknown length has at least 8 more units after the step's 8 (none of its 16 is NUL).
  NulFree nulFree;
  if (kTerminated) nulFree.Start(source + i);
  while ((kTerminated || length - i >= 12) && (out == nullptr || capacity - written >= kBlockRoom)) {
    if (kTerminated && !nulFree.Clear<16>(source + i)) break;
    const __m128i first = Load(source + i);
    if (IsAscii(first)) {
      if (kTerminated || length - i >= 16) {
        const __m128i second = Load(source + i + 8);
        if (IsAscii(second)) {
          if (out != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), _mm_packus_epi16(first, second));
          i += 16;
          written += 16;
          continue;
        }
      }
      if (out != nullptr) _mm_storel_epi64(reinterpret_cast<__m128i*>(out + written), _mm_packus_epi16(first, first));
      written += 8;
    } else if (!HasSurrogates(first)) {
      ConvertEight<false>(first, first, first, out, written, replaced);
    } else {
      // Nothing comes before the first unit of the text: it is never the low half of a pair.
      const __m128i prev = i == 0 ? _mm_slli_si128(first, 2) : Load(source + i - 1);
      ConvertEight<true>(first, prev, Load(source + i + 1), out, written, replaced);
    }
    i += 8;
  }
  // The last step may have ended on the high half of a pair whose low half it has written too.
  if (i > 0 && (kTerminated || i < length) && (source[i - 1] & 0xFC00) == 0xD800 &&
      (source[i] & 0xFC00) == 0xDC00) {
    ++i;
  }
}

#define WSBRIDGE_AVX2 __attribute__((target("avx2")))

// Room the AVX2 steps need at the write position: 32 ASCII bytes, or 16 units of at most 3 bytes
// each (48) written in groups of 16 bytes, the last one starting at most 16 bytes before the end.
constexpr long long kWideBlockRoom = 64;

// The byte shuffles that pack four 4-byte words into their first l0, l1, l2 and l3 bytes (each
// 1 to 3), back to back; row l0 + 4 l1 + 16 l2 + 64 l3. Unused bytes are zeroed.
struct PackShuffles {
  alignas(16) std::uint8_t rows[256][16];
};

constexpr PackShuffles MakePackShuffles() {
  PackShuffles table{};
  for (int row = 0; row < 256; ++row) {
    int at = 0;
    for (int word = 0; word < 4; ++word) {
      for (int k = 0; k < ((row >> (2 * word)) & 3); ++k) table.rows[row][at++] = static_cast<std::uint8_t>(4 * word + k);
    }
    while (at < 16) table.rows[row][at++] = 0x80;
  }
  return table;
}

constexpr PackShuffles kPackShuffles = MakePackShuffles();

WSBRIDGE_AVX2 WSBRIDGE_INLINE __m128i PackShuffle(int row) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kPackShuffles.rows[row]));
}

WSBRIDGE_AVX2 WSBRIDGE_INLINE __m256i WideUnits(int value) {
  return _mm256_set1_epi16(static_cast<short>(value));
}

WSBRIDGE_AVX2 WSBRIDGE_INLINE __m256i WideSelect(__m256i m, __m256i a, __m256i b) {
  return _mm256_blendv_epi8(b, a, m);
}

// Sixteen units (not all ASCII), with the unit before each one in prev and the unit after each
// one in next, into out (when not null; kWideBlockRoom bytes of room), in the two halves of
// 256-bit vectors. As in ConvertEight every form is worked out side by side, except that a pair
// is written as two halves of 2 bytes each (its high half's two bits that go into the third byte
// taken from prev by the low half): every unit then takes 1 to 3 bytes, and each group of four
// units' bytes is packed by one shuffle of kPackShuffles.
// An empty asm that the compiler cannot see through: a constant passed through it stays in a
// register, or on the stack, instead of being built again (two or three instructions) wherever
// it is used.
WSBRIDGE_AVX2 WSBRIDGE_INLINE __m256i Opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

// The constants of ConvertSixteen, built once per conversion.
struct WideConstants {
  WSBRIDGE_AVX2 WideConstants() {}
  __m256i u0003 = Opaque(WideUnits(0x03));
  __m256i u0007 = Opaque(WideUnits(0x07));
  __m256i u003F = Opaque(WideUnits(0x3F));
  __m256i u0040 = Opaque(WideUnits(0x40));
  __m256i u007F = Opaque(WideUnits(0x7F));
  __m256i u0080 = Opaque(WideUnits(0x80));
  __m256i u00C0 = Opaque(WideUnits(0xC0));
  __m256i u00E0 = Opaque(WideUnits(0xE0));
  __m256i u00F0 = Opaque(WideUnits(0xF0));
  __m256i u07FF = Opaque(WideUnits(0x7FF));
  __m256i uD800 = Opaque(WideUnits(0xD800));
  __m256i uDC00 = Opaque(WideUnits(0xDC00));
  __m256i uFC00 = Opaque(WideUnits(0xFC00));
  __m256i uFFFD = Opaque(WideUnits(0xFFFD));
  __m256i rowWeights = Opaque(_mm256_set1_epi16(0x0401));
  __m256i groupWeights = Opaque(_mm256_set1_epi32(0x00100001));
};

template <bool kSurrogates>
WSBRIDGE_AVX2 WSBRIDGE_INLINE void ConvertSixteen(const WideConstants& k, __m256i units, __m256i prev, __m256i next,
                                                  char* out, long long& written, bool* replaced) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i pairStart = zero;
  __m256i pairEnd = zero;
  __m256i u = units;
  if (kSurrogates) {
    const __m256i surrogateBits = k.uFC00;
    const __m256i kind = _mm256_and_si256(units, surrogateBits);
    const __m256i high = _mm256_cmpeq_epi16(kind, k.uD800);
    const __m256i low = _mm256_cmpeq_epi16(kind, k.uDC00);
    const __m256i nextLow = _mm256_cmpeq_epi16(_mm256_and_si256(next, surrogateBits), k.uDC00);
    const __m256i prevHigh = _mm256_cmpeq_epi16(_mm256_and_si256(prev, surrogateBits), k.uD800);
    pairStart = _mm256_and_si256(high, nextLow);
    pairEnd = _mm256_and_si256(low, prevHigh);
    const __m256i lone = _mm256_or_si256(_mm256_andnot_si256(nextLow, high), _mm256_andnot_si256(prevHigh, low));
    if (!_mm256_testz_si256(lone, lone)) *replaced = true;
    u = WideSelect(lone, k.uFFFD, units);
  }
  const __m256i oneByte = _mm256_cmpeq_epi16(_mm256_subs_epu16(u, k.u007F), zero);
  const __m256i upToTwo = _mm256_cmpeq_epi16(_mm256_subs_epu16(u, k.u07FF), zero);
  const __m256i six = k.u003F;
  const __m256i tail = k.u0080;
  const __m256i shifted6 = _mm256_srli_epi16(u, 6);
  const __m256i last = _mm256_or_si256(_mm256_and_si256(u, six), tail);
  const __m256i middle = _mm256_or_si256(_mm256_and_si256(shifted6, six), tail);
  __m256i byte0 = WideSelect(upToTwo, _mm256_or_si256(shifted6, k.u00C0),
                             _mm256_or_si256(_mm256_srli_epi16(u, 12), k.u00E0));
  __m256i byte1 = WideSelect(upToTwo, last, middle);
  // 3, less one below U+0800, less one more below U+0080 (the comparison masks are -1).
  __m256i n = _mm256_add_epi16(_mm256_add_epi16(k.u0003, oneByte), upToTwo);
  if (kSurrogates) {
    // The high half: 0xF0 and the top 3 bits of the code point, then 0x80 and the next 6; the code
    // point less 0x10000 is (h - 0xD800) << 10 | (l - 0xDC00), so those bits are h + 0x40's.
    const __m256i h = _mm256_add_epi16(units, k.u0040);
    const __m256i pair0 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(h, 8), k.u0007), k.u00F0);
    const __m256i pair1 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(h, 2), six), tail);
    // The low half: 0x80, the high half's last 2 bits and the low half's bits 6-9, then its last
    // 6 bits. Its middle byte has 1s where the two bits go (0xDC00 >> 6 & 0x30).
    const __m256i pair2 = _mm256_xor_si256(middle, _mm256_slli_epi16(_mm256_andnot_si256(prev, k.u0003), 4));
    byte0 = WideSelect(pairStart, pair0, WideSelect(pairEnd, pair2, byte0));
    byte1 = WideSelect(pairStart, pair1, WideSelect(pairEnd, last, byte1));
    n = _mm256_add_epi16(n, _mm256_or_si256(pairStart, pairEnd));  // 2 bytes for each half
  }
  byte0 = WideSelect(oneByte, u, byte0);
  const __m256i front = _mm256_or_si256(byte0, _mm256_slli_epi16(byte1, 8));
  const __m256i back = last;  // the third byte, used by 3-byte forms only

  // Each half's eight lengths in the low 8 bytes of its 128 bits.
  const __m256i packed = _mm256_packus_epi16(n, n);
  const std::uint64_t ends0 = static_cast<std::uint64_t>(_mm256_extract_epi64(packed, 0)) * 0x0101010101010101ull;
  const std::uint64_t ends1 = static_cast<std::uint64_t>(_mm256_extract_epi64(packed, 2)) * 0x0101010101010101ull;
  const long long half0 = static_cast<long long>(ends0 >> 56);
  if (out != nullptr) {
    // The shuffles' rows, l0 + 4 l1 + 16 l2 + 64 l3 per group, in 32-bit lanes 0, 1 (units 0-3,
    // 4-7) and 4, 5 (units 8-11, 12-15).
    const __m256i rows = _mm256_madd_epi16(_mm256_maddubs_epi16(packed, k.rowWeights),
                                           k.groupWeights);
    // Each group's words packed and written as 16 bytes, one group after the other (each write
    // reaching up to 12 bytes past its group's, written over by the next).
    const __m256i lo = _mm256_unpacklo_epi16(front, back);  // units 0-3 and 8-11
    const __m256i hi = _mm256_unpackhi_epi16(front, back);  // units 4-7 and 12-15
    const __m256i packLo = _mm256_shuffle_epi8(
        lo, _mm256_inserti128_si256(_mm256_castsi128_si256(PackShuffle(_mm256_extract_epi32(rows, 0))),
                                    PackShuffle(_mm256_extract_epi32(rows, 4)), 1));
    const __m256i packHi = _mm256_shuffle_epi8(
        hi, _mm256_inserti128_si256(_mm256_castsi128_si256(PackShuffle(_mm256_extract_epi32(rows, 1))),
                                    PackShuffle(_mm256_extract_epi32(rows, 5)), 1));
    char* p = out + written;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packLo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + ((ends0 >> 24) & 0xFF)), _mm256_castsi256_si128(packHi));
    p += half0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(packLo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + ((ends1 >> 24) & 0xFF)), _mm256_extracti128_si256(packHi, 1));
  }
  written += half0 + static_cast<long long>(ends1 >> 56);
}

// By a byte mask, not a vector test: memcheck follows which of the mask's bits are defined, so a
// block read past the end of its memory is judged by the bytes that are there.
WSBRIDGE_AVX2 WSBRIDGE_INLINE bool HasWideNul(__m256i units) {
  return _mm256_movemask_epi8(_mm256_cmpeq_epi16(units, _mm256_setzero_si256())) != 0;
}

WSBRIDGE_AVX2 WSBRIDGE_INLINE __m256i WideLoad(const WCHAR* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The AVX2 steps, 32 units per step for ASCII, 16 for other blocks, then the SSE2 steps for what
// they leave (a NUL-terminated text: from a 32-byte border on, each step on two aligned blocks
// without a NUL; the steps of 16 units keep the border). A step of 16 mixed units reads the unit before and after them, and leaves at least
// 16 units to the steps after it (the 32 units it starts with are all known to be there): their
// bytes cover the 15 bytes it may have written past its own.
template <bool kTerminated>
WSBRIDGE_AVX2 long long ToUtf8Avx2(const WCHAR* source, std::size_t length, char* out, long long capacity,
                                   bool* replaced) {
  long long written = 0;
  std::size_t i = 0;
  if (kTerminated) {
    // A unit at a time up to a 32-byte border; from there on the steps read aligned blocks.
    while (reinterpret_cast<std::uintptr_t>(source + i) % 32 != 0) {
      const bool end = source[i] == 0;
      if (!ConvertOne(source, static_cast<std::size_t>(-1), i, out, capacity, written, replaced)) return -1;
      if (end) return written;
    }
  }
  const __m256i notAscii = WideUnits(0xFF80);
  const WideConstants constants;
  while ((kTerminated || length - i >= 32) && (out == nullptr || capacity - written >= kWideBlockRoom)) {
    __m256i first;
    __m256i second;
    if (kTerminated) {
      // Two aligned blocks, the second read only when the first has no NUL (see NulFree): the
      // reads never pass the terminator's block, and the step's units all come before it.
      first = _mm256_load_si256(reinterpret_cast<const __m256i*>(source + i));
      if (HasWideNul(first)) break;
      second = _mm256_load_si256(reinterpret_cast<const __m256i*>(source + i + 16));
      if (HasWideNul(second)) break;
    } else {
      first = WideLoad(source + i);
      second = WideLoad(source + i + 16);
    }
    if (_mm256_testz_si256(_mm256_or_si256(first, second), notAscii)) {
      if (out != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8));
      }
      i += 32;
      written += 32;
      continue;
    }
    if (_mm256_testz_si256(first, notAscii)) {
      if (out != nullptr) {
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), bytes);
      }
      written += 16;
    } else {
      const __m256i kind = _mm256_and_si256(first, WideUnits(0xF800));
      const __m256i surrogates = _mm256_cmpeq_epi16(kind, WideUnits(0xD800));
      if (_mm256_testz_si256(surrogates, surrogates)) {
        ConvertSixteen<false>(constants, first, first, first, out, written, replaced);
      } else {
        // Nothing comes before the first unit of the text: it is never the low half of a pair.
        const __m256i prev =
            i == 0 ? _mm256_alignr_epi8(first, _mm256_permute2x128_si256(first, first, 0x08), 14)
                   : WideLoad(source + i - 1);
        ConvertSixteen<true>(constants, first, prev, WideLoad(source + i + 1), out, written, replaced);
      }
    }
    i += 16;
  }
  // The last step may have ended on the high half of a pair: its low half's 2 bytes go here (the
  // steps after these write a pair whole from its high half). The step left room for them.
  if (i > 0 && (source[i - 1] & 0xFC00) == 0xD800 && (source[i] & 0xFC00) == 0xDC00) {
    if (out != nullptr) {
      const auto high = static_cast<unsigned>(source[i - 1]);
      const auto low = static_cast<unsigned>(source[i]);
      out[written] = static_cast<char>(0x80 | ((high & 0x03) << 4) | ((low >> 6) & 0x0F));
      out[written + 1] = static_cast<char>(0x80 | (low & 0x3F));
    }
    written += 2;
    ++i;
  }
  Sse2Steps<kTerminated>(source, length, i, out, capacity, written, replaced);
  return UnitAtATimeEnd<kTerminated>(source, length, i, out, capacity, written, replaced);
}

template <bool kTerminated>
long long ToUtf8Sse2(const WCHAR* source, std::size_t length, char* out, long long capacity, bool* replaced) {
  long long written = 0;
  std::size_t i = 0;
  Sse2Steps<kTerminated>(source, length, i, out, capacity, written, replaced);
  return UnitAtATimeEnd<kTerminated>(source, length, i, out, capacity, written, replaced);
}
#endif  // __SSE2__

// Four ASCII units at a time, read as one word; the rest a unit at a time (any processor).
long long ToUtf8Portable(const WCHAR* source, std::size_t length, char* out, long long capacity,
                         bool* replaced) {
  long long written = 0;
  std::size_t i = 0;
  while (length - i >= 4) {
    std::uint64_t word;
    std::memcpy(&word, source + i, sizeof(word));
    if ((word & 0xFF80FF80FF80FF80ull) != 0 || (out != nullptr && capacity - written < 4)) break;
    if (out != nullptr) {
      for (std::size_t k = 0; k < 4; ++k) out[written + k] = static_cast<char>(source[i + k]);
    }
    i += 4;
    written += 4;
  }
  return UnitAtATimeEnd<false>(source, length, i, out, capacity, written, replaced);
}

// The UTF-8 length of source[0, length), or its conversion into out[0, capacity) when out is not
// null: one pass either way. The terminated form does not know the length: the text ends with its
// first NUL, which is converted too. Each returns the bytes needed or written, or -1 when out is
// too small (some of it may have been written by then).
using Converter = long long (*)(const WCHAR* source, std::size_t length, char* out, long long capacity,
                                bool* replaced);
struct Steps {
  Converter known;
  Converter terminated;  // null: the terminator is found first, then `known` converts
};

const Steps kStepsOf[] = {
    {ToUtf8Portable, nullptr},
#if defined(__SSE2__)
    {ToUtf8Sse2<false>, ToUtf8Sse2<true>},
    {ToUtf8Avx2<false>, ToUtf8Avx2<true>},
#endif
};

bool Supported(Utf8Steps steps) {
  switch (steps) {
    case Utf8Steps::kPortable:
      return true;
#if defined(__SSE2__)
    case Utf8Steps::kSse2:
      return true;
    case Utf8Steps::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

Utf8Steps Fastest() {
  for (const Utf8Steps steps : {Utf8Steps::kAvx2, Utf8Steps::kSse2}) {
    if (Supported(steps)) return steps;
  }
  return Utf8Steps::kPortable;
}

// Chosen on the first conversion (or by a test), read by every one after it.
std::atomic<const Steps*> chosenSteps{nullptr};

const Steps& CurrentSteps() {
  const Steps* steps = chosenSteps.load(std::memory_order_acquire);
  if (steps == nullptr) {
    steps = &kStepsOf[static_cast<int>(Fastest())];
    chosenSteps.store(steps, std::memory_order_release);
  }
  return *steps;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* source, int sourceLength,
                        LPSTR destination, int destinationSize, LPCCH /*defaultChar*/,
                        LPBOOL usedDefaultChar) {
  if ((codePage != CP_UTF8 && codePage != CP_ACP) || flags != 0 || source == nullptr ||
      sourceLength == 0 || sourceLength < -1 || destinationSize < 0 ||
      (destinationSize > 0 && destination == nullptr) ||
      (codePage == CP_UTF8 && usedDefaultChar != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  char* out = destinationSize > 0 ? destination : nullptr;
  bool replaced = false;
  long long written = 0;
  const Steps& steps = CurrentSteps();
#if !defined(WSBRIDGE_TERMINATOR_FIRST)
  if (sourceLength == -1 && steps.terminated != nullptr &&
      reinterpret_cast<std::uintptr_t>(source) % sizeof(WCHAR) == 0) {
    written = steps.terminated(source, 0, out, destinationSize, &replaced);
  } else
#endif
  {
    std::size_t length = 0;
    if (sourceLength == -1) {
      while (source[length] != 0) ++length;
      ++length;  // the terminator is converted too
    } else {
      length = static_cast<std::size_t>(sourceLength);
    }
    written = steps.known(source, length, out, destinationSize, &replaced);
  }
  if (replaced && usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
  if (written < 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  if (written > kMaxResult) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(written);
}

bool SupportsUtf8Steps(Utf8Steps steps) { return Supported(steps); }

void UseUtf8Steps(Utf8Steps steps) {
  chosenSteps.store(Supported(steps) ? &kStepsOf[static_cast<int>(steps)] : nullptr, std::memory_order_release);
}

void UseFastestUtf8Steps() { chosenSteps.store(nullptr, std::memory_order_release); }

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
