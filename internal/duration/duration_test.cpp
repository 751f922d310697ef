/*
 * Checks parseDuration against texts it must accept, with their exact nanosecond counts, and texts
 * it must refuse, with their exact messages. It then checks formatDuration's compact form, and
 * that each value in a sample, both ends of the Duration range included, parses back to itself.
 */
#include "internal/duration/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tervane::duration {
namespace {

// The ends of the range: kMax is 2^63 - 1 nanoseconds and kMin is -2^63, the only value whose
// magnitude may reach the parser's 2^63 bound.
constexpr Duration kMax = std::numeric_limits<Duration>::max();
constexpr Duration kMin = std::numeric_limits<Duration>::min();

TEST(ParseDurationTest, Accepted) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // Fractions are truncated toward zero: "1.9ns" is 1 + 0.9 ns, and the 0.9 becomes 0. A bare "0",
  // with or without a sign, is the one text accepted without a unit, while "00s" needs its unit.
  const Case cases[] = {
      {"5s", 5 * kSecond},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"300000ms", 5 * kMinute},
      {"5us", 5 * kMicrosecond},
      {"5\xc2\xb5s", 5 * kMicrosecond},  // micro sign
      {"5\xce\xbcs", 5 * kMicrosecond},  // Greek mu
      {"7ns", 7},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"1s1h", kHour + kSecond},
      {"1s1s", 2 * kSecond},
      {"1.9ns", 1},
      {"0.23456789h", 844444404000},  // the fraction is digits * (unit / 10^n), in doubles
      {"1.000000001s", kSecond + 1},
      {"00s", 0},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      // Fraction digits past 2^63 are read and ignored.
      {"0.1234567890123456789012345s", 123456789},
  };
  // SCOPED_TRACE names the text in any failure report, and ASSERT stops the case before value() is
  // read from a failed result, which its precondition forbids.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(ParseDurationTest, Refused) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The sign is applied only after all groups are summed, so "-9223372036854775808ns1ns" reaches
  // 2^63 in its first group and is refused at the second. "2562047h47m16.854775808s" is exactly
  // 2^63: refused when positive, though its negation is kMin. "5.5.5s" reports a missing unit
  // because the second '.' ends the group with no unit text.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+-5s", R"(time: invalid duration "+-5s")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5.5.5s", R"(time: missing unit in duration "5.5.5s")"},
      {"5sec", R"(time: unknown unit "sec" in duration "5sec")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"5s ", R"(time: unknown unit "s " in duration "5s ")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      // The message's own quoting: controls and non-ASCII bytes as \xNN,
      // backslash and double quote escaped, DEL unchanged.
      {"5\t\"\\\x7f\xff", "time: unknown unit \"\\x09\\\"\\\\\x7f\\xff\" in duration \"5\\x09\\\"\\\\\x7f\\xff\""},
      {"\n", R"(time: invalid duration "\x0a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    ASSERT_FALSE(got.ok()) << got.value();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(FormatDurationTest, CompactForm) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Below a second the unit is ns, µs or ms, with the remainder as a fraction without trailing
  // zeros. From a second on, minutes and hours appear once they are reached, and inner zero parts
  // stay, as "1h0m1s" shows.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kMicrosecond, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {999'999, "999.999\xc2\xb5s"},
      {kMillisecond, "1ms"},
      {1'500'000, "1.5ms"},
      {500 * kMillisecond, "500ms"},
      {999'999'999, "999.999999ms"},
      {kSecond, "1s"},
      {1'500'000'000, "1.5s"},
      {5 * kSecond, "5s"},
      {61'000'000'500, "1m1.0000005s"},
      {60 * kSecond, "1m0s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {90 * kMinute, "1h30m0s"},
      {kHour + kSecond, "1h0m1s"},
      {100 * kHour, "100h0m0s"},
      {-5 * kSecond, "-5s"},
      {-1'500'000, "-1.5ms"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

// 61'000'000'500 keeps its half microsecond as "1m1.0000005s", and kMin parses back only because a
// negative total may reach 2^63.
TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  const Duration values[] = {1, 1001, 999'999'999, 61'000'000'500, 90 * kMinute + 7, -1'500'000, kMax, kMin};
  for (Duration d : values) {
    SCOPED_TRACE(d);
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), d);
  }
}

}  // namespace
}  // namespace tervane::duration
