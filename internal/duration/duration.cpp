#include "internal/duration/duration.h"

#include <array>
#include <cstddef>

namespace tervane::duration {
namespace {

// 2^63: the magnitude of the most negative duration, and the bound every
// intermediate sum is held to.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

constexpr char kLowerHex[] = "0123456789abcdef";

struct Unit {
  std::string_view text;
  std::uint64_t nanoseconds;
};

// "µs" is the micro sign U+00B5, "μs" the Greek small letter mu U+03BC;
// both are typed for microseconds.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},
    {"\xce\xbcs", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The quoting of this module's messages: unlike unicode::quote it escapes
// every non-ASCII byte, so a message shows the exact bytes that were refused.
void appendMessageQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7F) {
      out.append("\\x");
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

errors::Error invalidDuration(std::string_view text) {
  std::string msg = "time: invalid duration ";
  appendMessageQuoted(msg, text);
  return errors::New(std::move(msg));
}

errors::Error missingUnit(std::string_view text) {
  std::string msg = "time: missing unit in duration ";
  appendMessageQuoted(msg, text);
  return errors::New(std::move(msg));
}

errors::Error unknownUnit(std::string_view unit, std::string_view text) {
  std::string msg = "time: unknown unit ";
  appendMessageQuoted(msg, unit);
  msg.append(" in duration ");
  appendMessageQuoted(msg, text);
  return errors::New(std::move(msg));
}

// Consumes the leading digits of s. False when the value would exceed 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  std::uint64_t x = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checking before the step keeps x * 10 + 9 below 2^64.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  value = x;
  return true;
}

struct Fraction {
  std::uint64_t digits = 0;  // the digits taken, as an integer
  double scale = 1;          // 10 to the power of the number of digits taken
};

// Consumes the leading digits of s. Digits that would push the value past
// 2^63 are read but ignored: they are far below a nanosecond by then.
Fraction leadingFraction(std::string_view& s) {
  Fraction f;
  bool full = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (full) continue;
    if (f.digits > kLimit / 10) {
      full = true;
      continue;
    }
    const std::uint64_t y = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      full = true;
      continue;
    }
    f.digits = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

const Unit* findUnit(std::string_view text) {
  for (const Unit& u : kUnits) {
    if (u.text == text) return &u;
  }
  return nullptr;
}

// One group: a number with an optional fraction and its unit. On success the
// group's nanoseconds (at most 2^63) go to `value` and s is past the group.
errors::Result<void> parseGroup(std::string_view& s, std::string_view text, std::uint64_t& value) {
  if (!isDigit(s[0]) && s[0] != '.') return invalidDuration(text);

  std::size_t before = s.size();
  std::uint64_t whole = 0;
  if (!leadingInt(s, whole)) return invalidDuration(text);
  const bool hasWhole = s.size() != before;

  Fraction frac;
  bool hasFrac = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    before = s.size();
    frac = leadingFraction(s);
    hasFrac = s.size() != before;
  }
  if (!hasWhole && !hasFrac) return invalidDuration(text);

  std::size_t n = 0;
  while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
  if (n == 0) return missingUnit(text);
  const std::string_view unitText = s.substr(0, n);
  s.remove_prefix(n);
  const Unit* unit = findUnit(unitText);
  if (unit == nullptr) return unknownUnit(unitText, text);

  if (whole > kLimit / unit->nanoseconds) return invalidDuration(text);
  std::uint64_t v = whole * unit->nanoseconds;
  if (frac.digits > 0) {
    // Double precision keeps fractions of an hour exact to the nanosecond.
    // The grouping is part of the result: 0.23456789h gives 844444404000ns
    // this way and 844444403999ns as digits * unit / scale. The product stays
    // below the unit, so the conversion cannot overflow.
    v += static_cast<std::uint64_t>(static_cast<double>(frac.digits) *
                                    (static_cast<double>(unit->nanoseconds) / frac.scale));
    if (v > kLimit) return invalidDuration(text);
  }
  value = v;
  return errors::Ok();
}

// Writes v in decimal backwards, ending at buf[w].
void appendUint(char* buf, std::size_t& w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

// Writes the fraction v / 10^prec backwards, without trailing zeros and
// without the "." when it is zero; leaves v / 10^prec in v.
void appendFraction(char* buf, std::size_t& w, std::uint64_t& v, int prec) {
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    printed = printed || digit != 0;
    if (printed) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) buf[--w] = '.';
}

}  // namespace

errors::Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalidDuration(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t v = 0;
    if (auto r = parseGroup(s, text, v); !r) return r.error();
    // Both terms are at most 2^63, so the test must come before the sum:
    // 2^63 + 2^63 would wrap to zero.
    if (v > kLimit - total) return invalidDuration(text);
    total += v;
  }
  if (negative) return static_cast<Duration>(0 - total);  // 2^63 wraps to the most negative value
  if (total > kLimit - 1) return invalidDuration(text);
  return static_cast<Duration>(total);
}

std::string formatDuration(Duration d) {
  if (d == 0) return "0s";
  // Filled from the end; the longest text, -2562047h47m16.854775808s, has 25
  // characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const bool negative = d < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);

  if (u < static_cast<std::uint64_t>(kSecond)) {
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      buf[--w] = 's';
      buf[--w] = 'n';
      appendUint(buf, w, u);
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      buf[--w] = 's';
      buf[--w] = '\xb5';  // the micro sign U+00B5 in UTF-8
      buf[--w] = '\xc2';
      appendFraction(buf, w, u, 3);
      appendUint(buf, w, u);
    } else {
      buf[--w] = 's';
      buf[--w] = 'm';
      appendFraction(buf, w, u, 6);
      appendUint(buf, w, u);
    }
  } else {
    buf[--w] = 's';
    appendFraction(buf, w, u, 9);
    appendUint(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      appendUint(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        appendUint(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tervane::duration
