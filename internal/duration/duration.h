// Duration texts: the poll interval as configured ("5s", "1m30s", "300000ms")
// and the compact form the logger writes.
//
// A duration is a signed 64-bit count of nanoseconds.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tervane::duration {

using Duration = std::int64_t;  // nanoseconds

constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000 * kNanosecond;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), after one optional sign. The text is
// used exactly as given (nothing is trimmed). Fails with one of
//   time: invalid duration "TEXT"
//   time: missing unit in duration "TEXT"
//   time: unknown unit "UNIT" in duration "TEXT"
// where the quoting escapes '"' and '\' with a backslash and writes every byte
// below 0x20 or above 0x7F as \xNN.
errors::Result<Duration> parseDuration(std::string_view text);

// The compact form: "0s", "1.5µs", "500ms", "1m30s", "1h0m0s",
// "-2562047h47m16.854775808s". Never fails.
std::string formatDuration(Duration d);

}  // namespace tervane::duration
