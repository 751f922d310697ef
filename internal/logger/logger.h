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
// Output that stops draining (a stalled reader, a full pipe) holds a record
// for kWriteBound at most: a line that gets no room in that time is dropped,
// like a line whose write fails. Once a line has been dropped, or the waits
// for room have added up to more than kWaitBudget (a sum that forgets
// kWaitBudget every kKeepUpTime), no record waits for room until the output
// has kept up for kKeepUpTime: each is written if there is room at that
// moment and dropped otherwise. So a reader slower than the records come,
// whatever its pace, costs the program no more than a stopped one. Lines
// that go out stay whole and in order, also after a write that an error cut
// short (line_output.h tells how, for each kind of output).
//
// Thread safety: every operation may be called from any thread. Each line is
// composed in a buffer of the calling thread and handed to the output under
// the logger's lock, so lines never interleave. The lock is the innermost one
// of the program: callers may hold their own lock while logging, and the
// logger calls nothing while it holds its lock but what hands the line to its
// output. On a pipe, FIFO, socket or terminal that takes kWriteBound at most;
// on a regular file or another device the write(2) waits as long as the
// device makes it wait, and the lock is held as long.
//
// Lifetime: the logger made by New is installed as the process-wide default
// logger and is never destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/logger/line_output.h"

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

// How long a record may wait for room on its output, the wait for the
// logger's lock included. Short beside the usual response timeout of an RTU
// master (about 1 s; libmodbus waits 0.5 s), so a request that meets a stall
// still has a chance of an answer in time, and since only the first record
// of a stall waits, the poller and the RTU server go on at their pace. Long
// beside the pauses of a reader that keeps up (a scheduling delay, a terminal
// drawing), and room for several lines on a terminal at 9600 baud (about 960
// bytes per second).
inline constexpr std::chrono::milliseconds kWriteBound{500};

// How long an output that stalled must keep up (no line dropped) before a
// record waits for room on it again, and the span over which waits add up.
// Long beside kWriteBound, so an output that stalls again and again holds
// the bridge for about 5% of the time at most; short enough that a reader
// that has caught up soon gets every line again through its brief pauses.
inline constexpr std::chrono::seconds kKeepUpTime{10};

// How long records may wait for room in all before the output counts as
// lagging: the waits add up, and the sum forgets this much every
// kKeepUpTime. Far beyond the waits of a reader that keeps up (woken when a
// full pipe gets data, it runs within a scheduler tick or a few on a loaded
// machine, and only a burst fills a pipe), and soon used up by one that lags
// however it lags: one that takes 150 bytes every 45 ms makes each record
// wait up to 45 ms, one that takes 2 KiB every 0.2 s up to 0.4 s, and a line
// of 200 bytes takes 0.2 s at 9600 baud. A stall, behind a slow reader or a
// stopped one, so costs the program this and one kWriteBound at most.
inline constexpr std::chrono::milliseconds kWaitBudget{50};

class Logger {
 public:
  // Writes lines to `fd` (borrowed) for records at `minLevel` or above,
  // stamping them with `clock` in the process's local time zone; a record
  // waits for room on `fd` for `writeBound` at most, and not at all after a
  // stall (a line dropped, or waits adding up to more than `waitBudget`,
  // which the sum forgets every `keepUp`) until the output has kept up for
  // `keepUp` (tests set all three).
  // For a pipe or a terminal the logger holds a descriptor of its own for the
  // same pipe or terminal until it is destroyed, or a thread that writes it
  // (line_output.h), so the reader of a pipe sees its end only once both are
  // closed. When that thread is refused, outputError() tells why.
  Logger(int fd, Level minLevel, Clock clock, std::chrono::nanoseconds writeBound = kWriteBound,
         std::chrono::nanoseconds keepUp = kKeepUpTime, std::chrono::nanoseconds waitBudget = kWaitBudget);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return level >= minLevel_; }

  // One record. Below the minimum level this is one comparison: no clock
  // read, no formatting, no allocation. When the call returns, the line has
  // reached the output, or is lost (a failed write is ignored, and so is a
  // line that got no room within the bound), or was cut short by the bound
  // or by a failed write: then its rest goes out ahead of the next record's
  // line, so that no partial line is left for another to join. errno is the same after the
  // call as before it.
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    if (!enabled(level)) return;
    write(level, msg, attrs);
  }
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  // Why the output has no writer thread although it needs one (line_output.h
  // tells how it is written then); none when all is well.
  const std::optional<errors::Error>& outputError() const { return out_.startError(); }

  // True when `fd` reaches this logger's output (2>&1).
  bool writesTo(int fd) const { return out_.reaches(fd); }

  // Writes `text` (a whole line, not a record) after every line so far, the
  // rest of a line cut short included, waiting for room until `deadline`,
  // also while the output is stalled (and for the lock while a record holds
  // it, which on a pipe, FIFO, socket or terminal ends by that record's
  // deadline); what gets no room by then is lost, and `text` is never joined
  // to a line cut short. For the last message before the process ends.
  // True when `text` and every line before it are out. errno is kept.
  bool writeLast(std::string_view text, std::chrono::steady_clock::time_point deadline);

  // Waits until every line so far is out, the rest of a line cut short
  // included, or until `deadline`, and tells whether they are: before the
  // process ends, which would take with it what a writer thread still holds.
  bool flush(std::chrono::steady_clock::time_point deadline) { return writeLast({}, deadline); }

 private:
  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  Level minLevel_;
  Clock clock_;
  std::chrono::nanoseconds writeBound_;
  std::mutex mu_;
  LineOutput out_;  // guarded by mu_
};

// "debug" -4, "info" 0, "warn" 4, "error" 8, compared exactly. Any other text
// fails with "invalid log level: TEXT (expected: debug, info, warn, error)".
errors::Result<Level> parseLogLevel(std::string_view level);

// Creates the logger for standard output and the wall clock at the parsed
// level and installs it as the process-wide default logger. On a bad level
// it returns parseLogLevel's error unchanged and installs nothing. When
// standard output needs a writer thread and the system refuses it, it
// returns that refusal ("failed to start the log writer: pthread_create:
// ...") and installs nothing. The logger is never destroyed.
errors::Result<Logger*> New(std::string_view level);

// Writes the last message before the process ends ("Error: ...") to `fd`
// (borrowed), for fd::kLastMessageBound at most; what gets no room in that
// time is lost. When `fd` reaches the default logger's output (2>&1), the
// message goes after every line so far, the rest of a line cut short
// included, and is dropped rather than joined to a line it could not finish.
// Otherwise the default logger's lines are flushed first (for the same bound
// again), and the message gets an output of its own, written as the logger
// writes its lines (line_output.h), so a terminal or pipe that nobody reads
// cannot hold it either; when that output would need a thread that the
// system refuses, fd::writeLastMessage writes it. Works also before any
// logger exists. errno is kept.
void writeLastMessage(int fd, std::string_view text);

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
