#include "internal/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "internal/duration/duration.h"
#include "internal/fd/poll_until.h"
#include "internal/fd/write_until.h"
#include "internal/unicode/unicode.h"

namespace tervane::logger {
namespace {

// The process-wide default logger slot.
std::atomic<Logger*> defaultLogger{nullptr};

// Room for a typical record, so composing it allocates once.
constexpr std::size_t kLineReserve = 256;

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// v in decimal with at least `width` digits, zeros in front.
void appendPadded(std::string& out, long v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = res.ptr - buf; n < width; ++n) out.push_back('0');
  out.append(buf, res.ptr);
}

// "DEBUG", "INFO", "WARN", "ERROR"; a level between them is named after the
// one below with the distance ("INFO+2"), so no record loses its level.
void appendLevel(std::string& out, Level level) {
  const auto n = static_cast<std::int64_t>(level);
  struct Named {
    std::int64_t value;
    const char* name;
  };
  static constexpr Named kNames[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  const Named* base = &kNames[3];
  for (const Named& named : kNames) {
    if (n >= named.value) {
      base = &named;
      break;
    }
  }
  out.append(base->name);
  if (n != base->value) {
    if (n > base->value) out.push_back('+');
    appendInt(out, n - base->value);
  }
}

// A list is "[", the elements separated by spaces, "]", passed through the
// text rule. Digits, minus signs and brackets never need quoting and never
// change when quoted, so the rule comes down to: quoted exactly when a space
// is there, that is with two or more elements.
template <class T>
void appendList(std::string& out, std::span<const T> values) {
  const bool quoted = values.size() >= 2;
  if (quoted) out.push_back('"');
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendInt(out, static_cast<std::int64_t>(values[i]));
  }
  out.push_back(']');
  if (quoted) out.push_back('"');
}

struct timespec wallClock() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

void Attr::appendValue(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      appendText(out, text_);
      break;
    case Kind::Int:
      appendInt(out, int_);
      break;
    case Kind::Duration:
      out.append(duration::formatDuration(int_));
      break;
    case Kind::Int64List:
      appendList(out, ints_);
      break;
    case Kind::Uint16List:
      appendList(out, u16s_);
      break;
  }
}

Logger::Logger(int fd, Level minLevel, Clock clock, std::chrono::nanoseconds writeBound,
               std::chrono::nanoseconds keepUp, std::chrono::nanoseconds waitBudget)
    : minLevel_(minLevel), clock_(clock), writeBound_(writeBound), out_(fd, keepUp, waitBudget) {}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  const struct timespec now = clock_();

  std::string line;
  line.reserve(kLineReserve);
  line.append("time=");
  appendTimestamp(line, now);
  line.append(" level=");
  appendLevel(line, level);
  line.append(" msg=");
  appendText(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    appendText(line, a.key());
    line.push_back('=');
    a.appendValue(line);
  }
  line.push_back('\n');

  // A caller may have an errno it has not saved yet; logging must not
  // change it.
  const int savedErrno = errno;
  // Counted from before the lock, so that waiting behind another record's
  // write does not stretch the bound.
  const auto deadline = fd::deadlineAfter(writeBound_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Normally one write; what a write leaves of the line goes out first,
    // with the next line at the latest, so that no record continues it.
    out_.writeLine(line, deadline);
  }
  errno = savedErrno;
}

bool Logger::writeLast(std::string_view text, std::chrono::steady_clock::time_point deadline) {
  const int savedErrno = errno;
  bool out = false;
  {
    // Every holder of the lock gives it up by its own deadline (but on an
    // output that is not bounded at all), so this waits no longer either.
    std::lock_guard<std::mutex> lock(mu_);
    out = out_.writeLast(text, deadline);
  }
  errno = savedErrno;
  return out;
}

void writeLastMessage(int fd, std::string_view text) {
  Logger* lg = Default();
  if (lg != nullptr && lg->writesTo(fd)) {
    lg->writeLast(text, fd::deadlineAfter(fd::kLastMessageBound));
    return;
  }
  if (lg != nullptr) (void)lg->flush(fd::deadlineAfter(fd::kLastMessageBound));
  const int savedErrno = errno;
  {
    // Made for this one message: the process ends right after it, and with
    // it a writer thread that may still be inside its write.
    LineOutput out(fd, kKeepUpTime, kWaitBudget);
    if (out.startError()) {
      // No thread for a terminal that poll cannot guide: a write when poll
      // reports room is the one chance left to say why the process ends.
      fd::writeLastMessage(fd, text);
    } else {
      out.writeLast(text, fd::deadlineAfter(fd::kLastMessageBound));
    }
  }
  errno = savedErrno;
}

errors::Result<Level> parseLogLevel(std::string_view level) {
  if (level == "debug") return Level::Debug;
  if (level == "info") return Level::Info;
  if (level == "warn") return Level::Warn;
  if (level == "error") return Level::Error;
  std::string msg = "invalid log level: ";
  msg.append(level).append(" (expected: debug, info, warn, error)");
  return errors::New(std::move(msg));
}

errors::Result<Logger*> New(std::string_view level) {
  auto lvl = parseLogLevel(level);
  if (!lvl) return lvl.error();
  auto lg = std::make_unique<Logger>(STDOUT_FILENO, lvl.value(), wallClock);
  if (const std::optional<errors::Error>& refused = lg->outputError()) return *refused;
  // Never deleted: worker threads may still be logging when the process
  // ends, so the logger must outlive them all.
  setDefault(lg.get());
  return lg.release();
}

Logger* Default() { return defaultLogger.load(std::memory_order_acquire); }

void setDefault(Logger* lg) { defaultLogger.store(lg, std::memory_order_release); }

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      // A backslash and DEL stay bare: they cannot break a line or a pair.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++pos;
      continue;
    }
    const unicode::Decoded d = unicode::decodeRune(text, pos);
    if (!d.valid || d.rune == unicode::kReplacementChar || unicode::isWhiteSpace(d.rune) ||
        !unicode::isPrintable(d.rune)) {
      return true;
    }
    pos += d.size;
  }
  return false;
}

void appendText(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    unicode::appendQuoted(out, text);
  } else {
    out.append(text);
  }
}

void appendTimestamp(std::string& out, struct timespec t) {
  struct tm tm {};
  if (localtime_r(&t.tv_sec, &tm) == nullptr) {
    // Only a clock beyond the range of struct tm gets here; the epoch is a
    // recognisable stand-in.
    const time_t epoch = 0;
    gmtime_r(&epoch, &tm);
  }
  appendPadded(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  appendPadded(out, tm.tm_mon + 1L, 2);
  out.push_back('-');
  appendPadded(out, tm.tm_mday, 2);
  out.push_back('T');
  appendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_sec, 2);
  out.push_back('.');
  // tv_nsec lies in [0, 10^9) also before 1970, so dividing truncates.
  appendPadded(out, t.tv_nsec / 1'000'000, 3);

  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // Seconds of an offset (old local mean times) are dropped, not rounded.
  const long minutes = std::labs(offset) / 60;
  appendPadded(out, minutes / 60, 2);
  out.push_back(':');
  appendPadded(out, minutes % 60, 2);
}

}  // namespace tervane::logger
