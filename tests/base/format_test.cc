/*
 * Compares quoted strings and printed durations with the exact text Go gives for them, using one
 * table of inputs and expected outputs for each.
 */
#include "orvex/base/format.h"

#include <gtest/gtest.h>

namespace orvex::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"node1", R"("node1")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("\a\b\f\v", 4), R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable UTF-8 kept
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // supplementary private use
      {"\xe2\x82", R"("\xe2\x82")"},                 // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // The expected text labels the case because its control characters are already escaped.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  using namespace std::chrono;
  // Below one second a single unit is used, so 1500ns prints as 1.5µs. From one second up, lower
  // units stay even when zero, as in 1h0m0s, and trailing zeros of the fraction are dropped:
  // 3500ms gives 3.5s.
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(150), "150ms"},
      {microseconds(1500), "1.5ms"},
      {seconds(1), "1s"},
      {seconds(5), "5s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {seconds(-2), "-2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace orvex::base
