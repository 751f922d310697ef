// Duration texts: any bytes through parseDuration, and the compact form of
// every duration parsed back to the same value.
//
// The poll interval comes from the command line or the YAML file unfiltered,
// so the parser sees arbitrary bytes; the logger writes formatDuration's text,
// and a text that could not be read back would mean two forms of one value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/duration/duration.h"

namespace {

using tervane::duration::Duration;
using tervane::duration::formatDuration;
using tervane::duration::parseDuration;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "duration_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The compact form is at most 25 bytes ("-2562047h47m16.854775808s") and
// must read back as the value it was made from.
void checkRoundTrip(Duration d) {
  const std::string text = formatDuration(d);
  if (text.empty() || text.size() > 25) fail("compact form of unexpected length", text);
  auto back = parseDuration(text);
  if (!back) fail("compact form does not parse", text + " -> " + back.error().message());
  if (back.value() != d) {
    fail("compact form parses to another value",
         std::to_string(d) + " -> " + text + " -> " + std::to_string(back.value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = parseDuration(text);
  if (parsed) {
    checkRoundTrip(parsed.value());
  } else {
    const std::string& msg = parsed.error().message();
    if (!startsWith(msg, "time: ")) fail("message without the time: prefix", msg);
    // Every message ends with the whole text in double quotes.
    if (msg.back() != '"') fail("message does not end with the quoted text", msg);
  }

  // The parser alone rarely produces the extreme values; the first eight
  // bytes taken as a duration reach every magnitude and both signs.
  if (size >= sizeof(Duration)) {
    Duration d;
    std::memcpy(&d, data, sizeof d);
    checkRoundTrip(d);
  }
  return 0;
}
