// Text conversion and the thread's last-error value where Win32 is absent.
#include "platform_api.h"

#include <cstring>

namespace {

thread_local DWORD lastError = 0;

constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of one code point to out (when out is not null) and returns its length.
int EncodeUtf8(char32_t c, char* out) {
  unsigned char bytes[4];
  int n;
  if (c < 0x80) {
    bytes[0] = static_cast<unsigned char>(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 4;
  }
  if (out != nullptr) std::memcpy(out, bytes, static_cast<size_t>(n));
  return n;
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
  size_t length = 0;
  if (sourceLength == -1) {
    while (source[length] != 0) ++length;
    ++length;  // the terminator is converted too
  } else {
    length = static_cast<size_t>(sourceLength);
  }

  long long written = 0;
  for (size_t i = 0; i < length; ++i) {
    char32_t c = source[i];
    if (c < 0x80) {  // the common case, one byte
      if (destinationSize > 0) {
        if (written + 1 > destinationSize) {
          SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
          return 0;
        }
        destination[written] = static_cast<char>(c);
      }
      if (++written > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 &&
        source[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
      if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
    }
    const int n = EncodeUtf8(c, nullptr);
    if (destinationSize > 0) {
      if (written + n > destinationSize) {
        SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
        return 0;
      }
      EncodeUtf8(c, destination + written);
    }
    written += n;
    if (written > 0x7FFFFFFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  return static_cast<int>(written);
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
