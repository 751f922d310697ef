// The log line's text rule on any bytes, and whole records carrying them.
//
// Messages, keys and text values reach the logger from peers and files (a
// device path, a YAML error, an error text holding a line feed), so the one
// property the line format lives by is checked on arbitrary input: a record
// is exactly one line. A quoted text is also read back through its escapes,
// which must give the original bytes, so no escape loses or invents a byte.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/unicode/unicode.h"

namespace {

namespace logger = tervane::logger;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "logtext_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the escapes are written in lower case only
}

// The bytes a quoted text stands for, or none when it holds a raw byte that
// would break the line or the pair, or an escape the format does not have.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (b == '"' || b < 0x20 || b == 0x7F) return std::nullopt;
    if (b != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (q[i]) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (q.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      tervane::unicode::appendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

void checkText(std::string_view text) {
  std::string out = "prefix";
  logger::appendText(out, text);
  const std::string_view got = std::string_view(out).substr(6);
  if (got.find('\n') != std::string_view::npos) fail("raw line feed in rendered text", got);

  if (!logger::needsQuoting(text)) {
    if (got != text) fail("bare text not written byte for byte", got);
    if (text.empty()) fail("empty text left bare", got);
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || c == ' ' || c == '=' || c == '"') fail("text with a pair-breaking byte left bare", got);
    }
    return;
  }
  if (got.size() < 2 || got.front() != '"' || got.back() != '"') fail("quoted text not within double quotes", got);
  const std::optional<std::string> back = unquote(got);
  if (!back) fail("quoted text holds a raw or unknown byte", got);
  if (*back != text) fail("quoted text does not read back as the input", got);
}

struct timespec fixedClock() {
  return {1740820530, 42'900'000};
}

// One record per input into a memory file, read back and emptied; a pipe
// would block once a record outgrew its buffer.
int recordFd() {
  static const int fd = [] {
    const int f = memfd_create("logtext_fuzz", MFD_CLOEXEC);
    if (f < 0) fail("memfd_create", std::strerror(errno));
    return f;
  }();
  return fd;
}

void checkRecord(const std::uint8_t* data, std::size_t size) {
  static logger::Logger lg(recordFd(), logger::Level::Debug, fixedClock);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::int64_t> ints(size / sizeof(std::int64_t));
  if (!ints.empty()) std::memcpy(ints.data(), data, ints.size() * sizeof(std::int64_t));
  std::vector<std::uint16_t> u16s(size / sizeof(std::uint16_t));
  if (!u16s.empty()) std::memcpy(u16s.data(), data, u16s.size() * sizeof(std::uint16_t));
  const std::int64_t first = ints.empty() ? -1 : ints.front();

  lg.error(text, {logger::Attr::text(text, text), logger::Attr::integer(text, first),
                  logger::Attr::duration(text, first), logger::Attr::list(text, ints), logger::Attr::list(text, u16s)});

  const int fd = recordFd();
  struct stat st {};
  if (fstat(fd, &st) != 0) fail("fstat", std::strerror(errno));
  std::string line(static_cast<std::size_t>(st.st_size), '\0');
  if (pread(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) fail("pread", "short read");
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fail("rewind", std::strerror(errno));

  if (line.empty() || line.back() != '\n') fail("record does not end with a line feed", line);
  if (line.find('\n') != line.size() - 1) fail("record spans more than one line", line);
  if (line.compare(0, 5, "time=") != 0) fail("record does not start with the time", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  checkRecord(data, size);
  return 0;
}
