// Text conversion and the thread's last-error value where Win32 is absent.
#include "platform_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

thread_local DWORD lastError = 0;

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr long long kMaxResult = 0x7FFFFFFF;

#if defined(__SSE2__)
constexpr std::size_t kBlockUnits = 8;

// When the 8 units at source are all ASCII, narrows them into out (when out is not null).
bool NarrowAsciiBlock(const WCHAR* source, char* out) {
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
  const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  if (out != nullptr) _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
  return true;
}
#else
constexpr std::size_t kBlockUnits = 4;

bool NarrowAsciiBlock(const WCHAR* source, char* out) {
  std::uint64_t word;
  std::memcpy(&word, source, sizeof(word));
  if ((word & 0xFF80FF80FF80FF80ull) != 0) return false;
  if (out != nullptr) {
    for (std::size_t k = 0; k < kBlockUnits; ++k) out[k] = static_cast<char>(source[k]);
  }
  return true;
}
#endif

// The UTF-8 length of source[0, length), or its conversion into out[0, capacity) when out is not
// null: one pass either way. Text is mostly ASCII, so a block of ASCII units goes in one step;
// a block with anything else in it goes unit by unit. Returns the bytes needed or written, or -1
// when out is too small (some of it may have been written by then).
long long ToUtf8(const WCHAR* source, std::size_t length, char* out, long long capacity,
                 bool* replaced) {
  long long written = 0;
  std::size_t i = 0;
  while (i < length) {
    if (length - i >= kBlockUnits && (out == nullptr || capacity - written >= static_cast<long long>(kBlockUnits)) &&
        NarrowAsciiBlock(source + i, out == nullptr ? nullptr : out + written)) {
      i += kBlockUnits;
      written += static_cast<long long>(kBlockUnits);
      continue;
    }
    const std::size_t blockEnd = std::min(length, i + kBlockUnits);
    while (i < blockEnd) {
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
        if (written + n > capacity) return -1;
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
    }
  }
  return written;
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
  std::size_t length = 0;
  if (sourceLength == -1) {
    while (source[length] != 0) ++length;
    ++length;  // the terminator is converted too
  } else {
    length = static_cast<std::size_t>(sourceLength);
  }

  bool replaced = false;
  const long long written = ToUtf8(source, length, destinationSize > 0 ? destination : nullptr,
                                   destinationSize, &replaced);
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

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
