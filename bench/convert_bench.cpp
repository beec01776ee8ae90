// UTF-16 to UTF-8 conversion, the work WsSendMessage does before a send: the platform's
// WideCharToMultiByte (the project's own on Linux, the system's under Wine) on 64 KiB texts of
// ASCII and of mixed text (Latin, CJK, emoji), next to a memcpy of the same UTF-16 bytes, and the
// whole of what WsSendMessage does before it sends (ConvertToUtf8, src/bridge/outgoing_text.cpp,
// into the buffer the connection keeps).
//
//   convert_bench --units 65536 --batches 15 --rounds R
//
// Prints, per text and form, the median ns per call over the batches (bench_common.h lines).
#include <string>
#include <vector>

#include "bench_common.h"
#include "bridge/outgoing_text.h"
#include "platform/platform_api.h"

namespace {

using Text16 = std::basic_string<WCHAR>;

// units UTF-16 code units: ASCII letters, or a mix of one-, two-, three- and four-byte forms.
Text16 MakeText(const std::string& kind, std::size_t units) {
  Text16 text;
  if (kind == "ascii") {
    for (const char c : bench::Payload(units)) text.push_back(static_cast<WCHAR>(c));
    return text;
  }
  // "Grüße, 世界! 😀 naïve " over and over.
  const char16_t* pattern = u"Gr\u00FC\u00DFe, \u4E16\u754C! \U0001F600 na\u00EFve ";
  while (text.size() < units) {
    for (const char16_t* p = pattern; *p != 0 && text.size() < units; ++p) text.push_back(static_cast<WCHAR>(*p));
  }
  if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.back() = u'.';  // no cut-off pair
  return text;
}

volatile char sink;

// Median ns per call of function over batches of calls.
template <typename Function>
double TimeMedian(Function function, long long batches, long long calls) {
  std::vector<double> samples;
  for (long long b = 0; b < batches; ++b) {
    const bench::Clock::time_point start = bench::Clock::now();
    for (long long i = 0; i < calls; ++i) function();
    samples.push_back(bench::NanosBetween(start, bench::Clock::now()) / static_cast<double>(calls));
  }
  return bench::Percentile(samples, 0.5);
}

void Print(const std::string& text, const char* form, std::size_t units, std::size_t bytes, long long round,
           double ns) {
  bench::Line()
      .Str("measure", "convert")
      .Str("text", text)
      .Str("form", form)
      .Num("units", static_cast<double>(units))
      .Num("utf8_bytes", static_cast<double>(bytes))
      .Num("round", static_cast<double>(round))
      .Num("ns", ns)
      .Print();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv, 1);
  const std::size_t units = static_cast<std::size_t>(options.Number("units", 65536));
  const long long batches = options.Number("batches", 15);
  const long long rounds = options.Number("rounds", 1);
  const long long calls = std::max<long long>(1, options.Number("calls", 100));
  for (long long round = 0; round < rounds; ++round) {
    for (const std::string kind : {"ascii", "mixed"}) {
      const Text16 text = MakeText(kind, units);
      const int length = static_cast<int>(text.size());
      std::vector<char> copy(text.size() * sizeof(WCHAR));
      std::vector<char> utf8(3 * text.size() + 1);
      const int expected = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr) - 1;
      if (expected <= 0) bench::Fail("WideCharToMultiByte could not size the %s text", kind.c_str());

      const double copyNs = TimeMedian(
          [&] {
            std::memcpy(copy.data(), text.data(), copy.size());
            sink = copy[copy.size() / 2];
          },
          batches, calls);
      Print(kind, "memcpy", text.size(), copy.size(), round, copyNs);

      // One call with the length known, into a buffer big enough for any text of that length.
      const double convertNs = TimeMedian(
          [&] {
            const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(),
                                              static_cast<int>(utf8.size()), nullptr, nullptr);
            if (n != expected) bench::Fail("%s text: %d bytes, not %d", kind.c_str(), n, expected);
            sink = utf8[static_cast<std::size_t>(n) / 2];
          },
          batches, calls);
      Print(kind, "convert", text.size(), static_cast<std::size_t>(expected), round, convertNs);

      // Sizing the NUL-terminated text, then converting it: two calls, as a caller that knows
      // nothing about the text has to.
      const double sizeAndConvertNs = TimeMedian(
          [&] {
            const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
            const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
            if (n != expected + 1) bench::Fail("%s text: %d bytes, not %d", kind.c_str(), n, expected + 1);
            sink = utf8[static_cast<std::size_t>(n) / 2];
          },
          batches, calls);
      Print(kind, "size+convert", text.size(), static_cast<std::size_t>(expected), round, sizeAndConvertNs);

      // With the buffer kept from one message to the next, as a connection keeps it (the first
      // call, outside the clock, grows it).
      Utf8Text message;
      if (!ConvertToUtf8(text.c_str(), message)) bench::Fail("%s text: the send path's conversion failed", kind.c_str());
      const double sendPathNs = TimeMedian(
          [&] {
            if (!ConvertToUtf8(text.c_str(), message) || message.size != static_cast<std::size_t>(expected)) {
              bench::Fail("%s text: the send path's conversion failed", kind.c_str());
            }
            sink = message.bytes[message.size / 2];
          },
          batches, calls);
      Print(kind, "send path", text.size(), static_cast<std::size_t>(expected), round, sendPathNs);
    }
  }
  return 0;
}
