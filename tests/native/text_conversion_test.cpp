// UTF-16 to UTF-8: the platform's WideCharToMultiByte (the project's own on Linux, the system's
// under Wine) and ConvertToUtf8, which sizes a host's text for it. Every case also runs behind
// ASCII runs of every length up to a few steps of the fast paths, so that the fast paths hand
// over to the general code at every offset.
#include <gtest/gtest.h>

#include <string>

#include "bridge/outgoing_text.h"
#include "platform/platform_api.h"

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

}  // namespace
