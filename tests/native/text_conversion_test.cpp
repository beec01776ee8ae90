// UTF-16 to UTF-8: the platform's WideCharToMultiByte (the project's own on Linux, the system's
// under Wine) and ConvertToUtf8, which sizes a host's text for it. Every case also runs behind
// ASCII runs of every length up to a few steps of the fast paths, so that the fast paths hand
// over to the general code at every offset.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bridge/outgoing_text.h"
#include "platform/platform_api.h"
#include "reference_utf8.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using Text16 = std::basic_string<WCHAR>;

Text16 Units(const std::u16string& text) { return Text16(text.begin(), text.end()); }

Text16 AsciiRun(std::size_t length) {
  Text16 run;
  for (std::size_t i = 0; i < length; ++i) run.push_back(static_cast<WCHAR>('a' + i % 26));
  return run;
}

std::string Narrow(const Text16& ascii) { return std::string(ascii.begin(), ascii.end()); }

struct Case {
  const char* name;
  std::u16string text;
  std::string utf8;
};

const Case kCases[] = {
    {"ASCII", u"plain", "plain"},
    {"U+007F and U+0080", u"\u007F\u0080", "\x7F\xC2\x80"},
    {"U+07FF and U+0800", u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
    {"U+D7FF, just below the surrogates", u"\uD7FF", "\xED\x9F\xBF"},
    {"U+E000 and U+FFFF", u"\uE000\uFFFF", "\xEE\x80\x80\xEF\xBF\xBF"},
    {"Latin and CJK", u"Gr\u00FC\u00DFe \u4E16\u754C", "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96\xE7\x95\x8C"},
    {"a pair: U+1F600", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"the first and the last pair", u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"a high surrogate at the end", std::u16string(u"x") + char16_t(0xD83D), "x\xEF\xBF\xBD"},
    {"a high surrogate before ASCII", std::u16string{char16_t(0xD83D), u'y'}, "\xEF\xBF\xBDy"},
    {"a low surrogate alone", std::u16string{char16_t(0xDE00)}, "\xEF\xBF\xBD"},
    {"low before high", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"two highs, then a low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
     "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

// The conversion of text, once with its length given and once NUL-terminated (terminator
// included); empty on a failure.
std::string Convert(const Text16& text, bool terminated, int capacity) {
  std::string out(static_cast<std::size_t>(capacity), '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), terminated ? -1 : static_cast<int>(text.size()),
                                    capacity > 0 ? &out[0] : nullptr, capacity, nullptr, nullptr);
  out.resize(capacity > 0 ? static_cast<std::size_t>(n) : 0);
  return n > 0 ? out : std::string();
}

TEST(TextConversion, GivesTheUtf8FormAtEveryOffsetBehindAsciiRuns) {
  for (const Case& c : kCases) {
    for (std::size_t prefix = 0; prefix <= 40; ++prefix) {
      for (const std::size_t suffix : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        const Text16 text = AsciiRun(prefix) + Units(c.text) + AsciiRun(suffix);
        const std::string expected = Narrow(AsciiRun(prefix)) + c.utf8 + Narrow(AsciiRun(suffix));
        const int size = static_cast<int>(expected.size());
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(prefix) + " ASCII units before, " +
                     std::to_string(suffix) + " after");

        const int asked = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                              nullptr, nullptr);
        EXPECT_EQ(asked, size);
        const int askedTerminated = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(askedTerminated, size + 1);
        EXPECT_EQ(Convert(text, false, size), expected);
        EXPECT_EQ(Convert(text, true, size + 1), expected + std::string(1, '\0'));

        // One byte short fails, wherever the last code point falls.
        SetLastError(0);
        EXPECT_EQ(Convert(text, false, size - 1), "");
        EXPECT_EQ(GetLastError(), 122u);  // ERROR_INSUFFICIENT_BUFFER

        Utf8Text message;
        ASSERT_TRUE(ConvertToUtf8(text.c_str(), message));
        EXPECT_EQ(std::string(message.bytes.get(), message.size), expected);
      }
    }
  }
}

TEST(TextConversion, AnEmptyTextIsNothingToSend) {
  Utf8Text message;
  const WCHAR empty[] = {0};
  EXPECT_FALSE(ConvertToUtf8(empty, message));
  EXPECT_EQ(message.size, 0u);
  EXPECT_EQ(message.bytes, nullptr);
}

// A conversion stops at the first NUL; a length given explicitly converts one like any other unit.
TEST(TextConversion, TheTerminatorEndsTheTextOnlyWhenNoLengthIsGiven) {
  const Text16 text = Units(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(Convert(text, false, 5), std::string("ab\0cd", 5));
  Utf8Text message;
  ASSERT_TRUE(ConvertToUtf8(text.c_str(), message));
  EXPECT_EQ(std::string(message.bytes.get(), message.size), "ab");
}

using wsb_test::ReferenceUtf8;

// Every boundary unit of the forms, surrogate halves alone and in pairs (no NUL: the texts are
// also given NUL-terminated).
const WCHAR kPool[] = {0x0001, 'a', 'Z', 0x007F, 0x0080, 0x00E9, 0x07FF, 0x0800, 0x4E16, 0xD7FF,
                       0xD800, 0xDBFF, 0xD83D, 0xDC00, 0xDE00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};

Text16 RandomText(std::mt19937& random, std::size_t length, unsigned asciiPercent) {
  Text16 text;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kPool) / sizeof(kPool[0]) - 1);
  std::uniform_int_distribution<unsigned> percent(0, 99);
  while (text.size() < length) {
    if (percent(random) < asciiPercent) {
      text.push_back(static_cast<WCHAR>('a' + text.size() % 26));
    } else if (percent(random) < 25) {
      text.push_back(0xD83D);  // a whole pair
      text.push_back(0xDE00);
    } else {
      text.push_back(kPool[pick(random)]);
    }
  }
  return text;
}

// Converts into a buffer larger than needed, filled with a marker; checks that nothing past the
// result was touched and gives the result.
std::string ConvertIntoRoomy(const Text16& text, int extra) {
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::vector<char> buffer(static_cast<std::size_t>(needed + extra), '\x5A');
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, buffer.data(), needed + extra, nullptr,
                                    nullptr);
  EXPECT_EQ(n, needed);
  if (n <= 0) return std::string();
  for (std::size_t k = static_cast<std::size_t>(n); k < buffer.size(); ++k) {
    EXPECT_EQ(buffer[k], '\x5A') << "byte " << k << " past a result of " << n;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Random texts of every mix, and one surrogate case at every offset of a text that is not ASCII
// (so that the block steps meet it at each position of a block and across the blocks' borders),
// against the reference: sized, converted exactly, into more room, one byte short, terminated,
// and through ConvertToUtf8.
TEST(TextConversion, MatchesAUnitAtATimeConversionOnRandomTexts) {
  std::vector<Text16> texts;
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> length(1, 150);
  for (int k = 0; k < 1500; ++k) texts.push_back(RandomText(random, length(random), (k % 4) * 30));
  const std::vector<Text16> surrogates = {{0xD83D, 0xDE00}, {0xD83D}, {0xDE00}, {0xDE00, 0xD83D},
                                          {0xD83D, 0xD83D, 0xDE00}};
  for (const Text16& surrogate : surrogates) {
    for (std::size_t at = 0; at <= 40; ++at) {
      Text16 text(48, static_cast<WCHAR>(0x00E9));
      text.replace(at, surrogate.size(), surrogate);
      texts.push_back(text);
      texts.push_back(Text16(at, 'x') + text);  // the same behind ASCII
    }
  }
  for (const Text16& text : texts) {
    const std::string expected = ReferenceUtf8(text);
    const int size = static_cast<int>(expected.size());
    std::string units;
    for (const WCHAR unit : text) units += std::to_string(unit) + " ";
    SCOPED_TRACE("units: " + units);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr),
              size);
    EXPECT_EQ(Convert(text, false, size), expected);
    EXPECT_EQ(ConvertIntoRoomy(text, 1 + static_cast<int>(text.size() % 40)), expected);
    EXPECT_EQ(Convert(text, false, size - 1), "");
    EXPECT_EQ(Convert(text, true, size + 1), expected + std::string(1, '\0'));
    Utf8Text message;
    ASSERT_TRUE(ConvertToUtf8(text.c_str(), message));
    EXPECT_EQ(std::string(message.bytes.get(), message.size), expected);
  }
}

// A page that can be read, followed by one that cannot: a read past the end of the first faults.
class GuardedPage {
 public:
  GuardedPage() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_ = info.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr) VirtualProtect(base_ + size_, size_, PAGE_NOACCESS, &old);
#else
    size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
    if (base_ != nullptr) mprotect(base_ + size_, size_, PROT_NONE);
#endif
  }
  ~GuardedPage() {
#if defined(_WIN32)
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_ != nullptr) munmap(base_, 2 * size_);
#endif
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  char* End() const { return base_ + size_; }
  bool Valid() const { return base_ != nullptr; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
};

// The end of a host's text is found wherever the text starts and ends: at every offset to the
// blocks the search reads, at every length across a few of them, and with the terminator in the
// last two bytes before memory that cannot be read (the search must not reach past that page).
TEST(TextConversion, FindsTheEndOfTheTextAtEveryOffsetAndLength) {
  GuardedPage page;
  ASSERT_TRUE(page.Valid());
  for (std::size_t units = 1; units <= 80; ++units) {
    const Text16 text = AsciiRun(units / 2) + Units(u"\u00E9") + AsciiRun(units - units / 2 - 1);
    const std::string expected = ReferenceUtf8(text);
    for (std::size_t skew = 0; skew < 40; ++skew) {
      SCOPED_TRACE(std::to_string(units) + " units, " + std::to_string(skew) + " units before the page's end");
      // The terminator ends skew units before the unreadable page.
      char* at = page.End() - (units + 1 + skew) * sizeof(WCHAR);
      std::memcpy(at, text.c_str(), (units + 1) * sizeof(WCHAR));
      std::memset(at + (units + 1) * sizeof(WCHAR), 0x41, skew * sizeof(WCHAR));  // not NUL after it
      Utf8Text message;
      ASSERT_TRUE(ConvertToUtf8(reinterpret_cast<const WCHAR*>(at), message));
      EXPECT_EQ(std::string(message.bytes.get(), message.size), expected);
    }
  }
}

}  // namespace
