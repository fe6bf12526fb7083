/*
 * Checks the text helpers for quoting, UTF-8 decoding, hex output and duration formatting against
 * exact expected results. Most tests walk a table of inputs and wanted values. A failing row is
 * reported as hex bytes or a nanosecond count, since the input itself may be unprintable.
 */
#include "task/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(Text, QuoteEscapesLikePercentQ) {
  struct testCase {
    std::string in, want;
  };
  // The raw strings hold the escapes as plain text. The s suffix on the zero byte case keeps its
  // length; as a C string it would end at the first byte and be empty.
  const std::vector<testCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\0x"s, R"("\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"h\u00e9llo \u2713 \U0001F600", "\"h\u00e9llo \u2713 \U0001F600\""},  // printable UTF-8 is kept
      {"\xff", R"("\xff")"},                                                 // not UTF-8
      {"a\xc3", R"("a\xc3")"},                                               // cut short
      {"\xc0\x80", R"("\xc0\x80")"},                                         // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                 // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                         // beyond U+10FFFF
      {"\u0085", R"("\u0085")"},                                             // C1 control
      {"\u00a0|\u00ad|\u200b|\u2028|\ufeff", R"("\u00a0|\u00ad|\u200b|\u2028|\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},  // private use
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << hexBytes(c.in);
}

// The one decoder behind the log quoting, the map's JSON and the asset
// globs: the length of the first sequence, 0 for anything not well formed.
TEST(Text, DecodeUTF8TakesOneWellFormedSequence) {
  struct testCase {
    std::string in;
    std::size_t length;
    char32_t rune;
  };
  // The length counts bytes and ignores what follows the first sequence: E2 82 AC gives 3 and
  // 0x2000 + 0x80 + 0x2C = 0x20AC. One literal is split before its A, which would otherwise be
  // read as another hex digit of the escape.
  const std::vector<testCase> cases = {
      {"A rest", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC!", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},  // a continuation byte first
      {"\xC3", 0, 0},  // cut short
      {"\xE2\x82"
       "A",
       0, 0},                      // not a continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(decodeUTF8(c.in, rune), c.length) << hexBytes(c.in);
    // After a length of 0 the rune is not checked, so the zeros in those rows say nothing about
    // its value.
    if (c.length != 0) {
      EXPECT_EQ(rune, c.rune) << hexBytes(c.in);
    }
  }
}

TEST(Text, HexBytes) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x1a, 0xa1};
  EXPECT_EQ(hexBytes(bytes), "00ff1aa1");
  EXPECT_EQ(hexBytes("AZ\n"), "415a0a");
  EXPECT_EQ(hexBytes(std::string_view()), "");
}

// Below one second the largest unit with a whole part is used and trailing zeros are cut: 1500ns
// is 1.5µs. From a minute on, lower parts stay even when zero, as in 1h0m0s, and hours are the
// largest unit.
TEST(Text, FormatDurationUsesTheShortForm) {
  struct testCase {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // The last two rows are the ends of the 64-bit range. The minimum has no positive counterpart,
  // so its digits end in 808 where the maximum ends in 807, and plain signed negation would
  // overflow.
  const std::vector<testCase> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {150ms, "150ms"},
      {1001us, "1.001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1200ms, "1.2s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace qv
