// The process's structured logger and its line format.
//
// One record is one line on standard output:
//   time=2025-03-01T10:15:30.042+01:00 level=INFO msg="Starting TCP poller" unit_id=1 interval=5s
// The time is the local wall-clock time truncated to milliseconds, then the
// level name, the message and each attribute in the order given. Texts (keys,
// the message, text values) are written bare unless they are empty or hold a
// space, "=", '"', a control byte, invalid UTF-8, U+FFFD, non-ASCII white
// space or a non-printable character; then they are quoted (unicode::quote).
// Integers are decimal, durations in their compact form, lists of integers as
// "[1 2 3]" passed through the text rule. The four levels are named DEBUG,
// INFO, WARN and ERROR; any other level value after the named one below it
// with the distance ("INFO+2").
//
// Thread safety: every operation may be called from any thread. Each line is
// composed in a buffer of the calling thread and handed to the output in one
// write(2) under the logger's lock, so lines never interleave. The lock is the
// innermost one of the program: callers may hold their own lock while logging,
// and the logger calls nothing but write(2) while it holds its lock.
//
// Lifetime: the logger made by New is installed as the process-wide default
// logger and is never destroyed.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tervane::logger {

enum class Level : std::int64_t { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute: a key and a value of one of four kinds. Attributes hold views
// of the caller's data and live only for the logging call, so building them
// for a record below the minimum level costs no allocation.
class Attr {
 public:
  enum class Kind { Text, Int, Duration, Int64List, Uint16List };

  // Defined here so that building the attributes of a record below the
  // minimum level compiles down to a few stores.
  static Attr text(std::string_view key, std::string_view value) {
    Attr a(key, Kind::Text);
    a.text_ = value;
    return a;
  }
  static Attr integer(std::string_view key, std::int64_t value) {
    Attr a(key, Kind::Int);
    a.int_ = value;
    return a;
  }
  static Attr duration(std::string_view key, std::int64_t nanoseconds) {
    Attr a(key, Kind::Duration);
    a.int_ = nanoseconds;
    return a;
  }
  static Attr list(std::string_view key, std::span<const std::int64_t> values) {
    Attr a(key, Kind::Int64List);
    a.ints_ = values;
    return a;
  }
  static Attr list(std::string_view key, std::span<const std::uint16_t> values) {
    Attr a(key, Kind::Uint16List);
    a.u16s_ = values;
    return a;
  }
  // An error is logged under "error" as its whole message; `err` must outlive
  // the logging call.
  static Attr error(const errors::Error& err) { return text("error", err.message()); }

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }

  // Appends the rendered value (not the key) to out.
  void appendValue(std::string& out) const;

 private:
  Attr(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::span<const std::int64_t> ints_;
  std::span<const std::uint16_t> u16s_;
};

// Reads the wall-clock time; tests substitute a fixed clock.
using Clock = struct timespec (*)();

class Logger {
 public:
  // Writes lines to `fd` (borrowed) for records at `minLevel` or above,
  // stamping them with `clock` in the process's local time zone.
  Logger(int fd, Level minLevel, Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return level >= minLevel_; }

  // One record. Below the minimum level this is one comparison: no clock
  // read, no formatting, no allocation. A failed write is ignored (the line
  // is lost); a write cut short by a signal or a full device is continued so
  // that no partial line is left for the next record to join. errno is the
  // same after the call as before it.
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    if (!enabled(level)) return;
    write(level, msg, attrs);
  }
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

 private:
  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  int fd_;
  Level minLevel_;
  Clock clock_;
  std::mutex mu_;
};

// "debug" -4, "info" 0, "warn" 4, "error" 8, compared exactly. Any other text
// fails with "invalid log level: TEXT (expected: debug, info, warn, error)".
errors::Result<Level> parseLogLevel(std::string_view level);

// Creates the logger for standard output and the wall clock at the parsed
// level and installs it as the process-wide default logger. On a bad level it
// returns parseLogLevel's error unchanged and installs nothing. The logger is
// never destroyed.
errors::Result<Logger*> New(std::string_view level);

// The process-wide default logger: the one New installed, or null before.
Logger* Default();
// Replaces the process-wide default logger (tests only; null allowed).
void setDefault(Logger* lg);

// The line format's pieces, exposed for tests and fuzzing.
// Appends a text by the text rule: bare, or quoted when it must be.
void appendText(std::string& out, std::string_view text);
bool needsQuoting(std::string_view text);
// Appends the timestamp of `t` in the local zone: 2025-03-01T10:15:30.042+01:00
// (milliseconds truncated; "Z" for a zero offset; the seconds of an offset
// dropped). The zone is the C library's: TZ is read on the first call, and
// again only after tzset().
void appendTimestamp(std::string& out, struct timespec t);

}  // namespace tervane::logger
