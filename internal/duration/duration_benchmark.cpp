/*
 * Measures the cost of parseDuration on a single group, on several groups with a fraction, and on
 * a refused unit, and of formatDuration on whole seconds, on hours, minutes and fractional
 * seconds, and on the most negative value, whose text is the longest.
 */
#include <benchmark/benchmark.h>

#include "internal/duration/duration.h"

namespace tervane::duration {
namespace {

void BM_ParseDuration(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto d = parseDuration(text);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK_CAPTURE(BM_ParseDuration, short, std::string_view("5s"));
BENCHMARK_CAPTURE(BM_ParseDuration, long, std::string_view("1h30m15.5s"));
BENCHMARK_CAPTURE(BM_ParseDuration, invalid, std::string_view("5sec"));

void BM_FormatDuration(benchmark::State& state, Duration d) {
  for (auto _ : state) {
    std::string s = formatDuration(d);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_FormatDuration, 5s, 5 * kSecond);
BENCHMARK_CAPTURE(BM_FormatDuration, 1h30m15_5s, 90 * kMinute + 15 * kSecond + 500 * kMillisecond);
BENCHMARK_CAPTURE(BM_FormatDuration, min, Duration{-9223372036854775807 - 1});

}  // namespace
}  // namespace tervane::duration
