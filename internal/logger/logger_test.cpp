#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/duration/duration.h"
#include "internal/fd/poll_until.h"
#include "internal/fd/unique_fd.h"
#include "internal/logger/cut_line.h"
#include "internal/serial/pty_test_util.h"
#include "tests/harness.h"

namespace tervane::logger {
namespace {

// 2025-03-01T09:15:30Z
constexpr time_t kInstant = 1740820530;

template <time_t Sec, long Nsec>
struct timespec fixedClock() {
  return {Sec, Nsec};
}

struct timespec clockMustNotBeRead() {
  ADD_FAILURE() << "the clock was read for a record below the minimum level";
  return {};
}

// A pipe whose read end never blocks, so a test reads back exactly what the
// logger has written so far.
struct Pipe {
  fd::UniqueFd r, w;

  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
    EXPECT_EQ(fcntl(r.get(), F_SETFL, O_NONBLOCK), 0);
  }

  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(r.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "a partial line at the end";
  return lines;
}

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~ZoneGuard() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* tz) {
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    // localtime_r reads TZ only once unless told to look again.
    tzset();
  }
  std::optional<std::string> old_;
};

// Keeps the process-wide slot as it was before the test.
class DefaultGuard {
 public:
  DefaultGuard() : saved_(Default()) {}
  ~DefaultGuard() { setDefault(saved_); }

 private:
  Logger* saved_;
};

std::string timestamp(struct timespec t) {
  std::string out;
  appendTimestamp(out, t);
  return out;
}

TEST(TimestampTest, LocalZones) {
  struct Case {
    const char* tz;
    struct timespec t;
    std::string_view want;
  };
  const Case cases[] = {
      {"UTC", {kInstant, 42'900'000}, "2025-03-01T09:15:30.042Z"},
      {"", {kInstant, 42'900'000}, "2025-03-01T09:15:30.042Z"},
      {"Europe/Berlin", {kInstant, 42'900'000}, "2025-03-01T10:15:30.042+01:00"},
      {"Europe/London", {kInstant, 0}, "2025-03-01T09:15:30.000Z"},  // zero offset, not named UTC
      {"Europe/London", {kInstant + 120 * 86400, 0}, "2025-06-29T10:15:30.000+01:00"},
      {"Asia/Kolkata", {kInstant, 5'000'000}, "2025-03-01T14:45:30.005+05:30"},
      {"America/Sao_Paulo", {kInstant, 0}, "2025-03-01T06:15:30.000-03:00"},
      {"<-03>3", {kInstant, 0}, "2025-03-01T06:15:30.000-03:00"},
      {"<+0530>-5:30", {kInstant, 0}, "2025-03-01T14:45:30.000+05:30"},
      {"<-0930>9:30", {kInstant, 0}, "2025-02-28T23:45:30.000-09:30"},
      {"XYZ0", {kInstant, 0}, "2025-03-01T09:15:30.000Z"},
      // Truncated, never carried into the next second or day.
      {"UTC", {kInstant, 999'900'000}, "2025-03-01T09:15:30.999Z"},
      {"UTC", {kInstant + 53069, 999'999'999}, "2025-03-01T23:59:59.999Z"},
      {"UTC", {-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {"UTC", {0, 0}, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneGuard zone(c.tz);
    EXPECT_EQ(timestamp(c.t), c.want);
  }
}

TEST(TextRuleTest, BareOrQuoted) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"word", "word"},
      {"192.168.1.100:502", "192.168.1.100:502"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"0x03", "0x03"},
      {"01 03", R"("01 03")"},
      {"context canceled", R"("context canceled")"},
      {"a=b", R"("a=b")"},
      {R"(say"hi)", R"("say\"hi")"},
      {R"(C:\dir)", R"(C:\dir)"},                       // a backslash alone stays bare
      {R"(C:\my dir)", R"("C:\\my dir")"},
      {"del\x7f", "del\x7f"},                           // DEL alone stays bare
      {"del \x7f", R"("del \x7f")"},
      {"one\ntwo", R"("one\ntwo")"},
      {"tab\there", R"("tab\there")"},
      {std::string_view("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                   // printable non-ASCII stays bare
      {"5\xc2\xb5s", "5\xc2\xb5s"},
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},               // U+00A0
      {"a\xc2\x85", R"("a\u0085")"},                    // U+0085
      {"a\xe2\x80\xa8", R"("a\u2028")"},                // U+2028
      {"a\xe3\x80\x80", R"("a\u3000")"},                // U+3000
      {"a\xe2\x80\x8b", R"("a\u200b")"},                // U+200B, format
      {"a\xee\x80\x80", R"("a\ue000")"},                // private use
      {"a\xf3\xa0\x80\x81", R"("a\U000e0001")"},        // format, above U+FFFF
      {"a\xff", R"("a\xff")"},                          // invalid UTF-8
      {"a\xc3", R"("a\xc3")"},                          // truncated
      {"a\xef\xbf\xbd", "\"a\xef\xbf\xbd\""},           // U+FFFD forces quoting, stays as it is
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendText(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(needsQuoting(c.in), out != c.in);
  }
}

TEST(AttrTest, ValueKinds) {
  const std::vector<std::int64_t> none, one{5}, three{1, 2, 3}, negative{-1, 0, 9223372036854775807};
  const std::vector<std::uint16_t> regs{0, 65535}, reg{17};
  const errors::Error err = errors::New("failed to read\nline two");
  struct Case {
    const char* name;
    Attr attr;
    std::string_view want;
  };
  const Case cases[] = {
      {"text", Attr::text("k", "v w"), R"("v w")"},
      {"empty text", Attr::text("k", ""), R"("")"},
      {"int", Attr::integer("k", 42), "42"},
      {"negative int", Attr::integer("k", -5), "-5"},
      {"min int", Attr::integer("k", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"duration", Attr::duration("k", 5 * duration::kSecond), "5s"},
      {"duration minutes", Attr::duration("k", 90 * duration::kSecond), "1m30s"},
      {"zero duration", Attr::duration("k", 0), "0s"},
      {"micro duration", Attr::duration("k", 1500), "1.5\xc2\xb5s"},
      {"negative duration", Attr::duration("k", -1'500'000), "-1.5ms"},
      {"empty list", Attr::list("k", std::span<const std::int64_t>(none)), "[]"},
      {"one element", Attr::list("k", std::span<const std::int64_t>(one)), "[5]"},
      {"three elements", Attr::list("k", std::span<const std::int64_t>(three)), R"("[1 2 3]")"},
      {"negative elements", Attr::list("k", std::span<const std::int64_t>(negative)),
       R"("[-1 0 9223372036854775807]")"},
      {"registers", Attr::list("k", std::span<const std::uint16_t>(regs)), R"("[0 65535]")"},
      {"one register", Attr::list("k", std::span<const std::uint16_t>(reg)), "[17]"},
      {"error", Attr::error(err), R"("failed to read\nline two")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    c.attr.appendValue(out);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(Attr::error(err).key(), "error");
}

TEST(LoggerTest, WritesOneWholeLinePerRecord) {
  ZoneGuard zone("UTC");
  Pipe p;
  Logger lg(p.w.get(), Level::Debug, fixedClock<kInstant, 42'900'000>);
  const std::vector<std::uint16_t> values{17};
  lg.info("Starting TCP poller", {Attr::integer("unit_id", 1), Attr::duration("interval", 5 * duration::kSecond)});
  lg.debug("TCP read successful", {Attr::text("address", "192.168.1.100:502"), Attr::list("values", values)});
  lg.warn("Graceful shutdown timed out");
  lg.error("Bad", {Attr::text("msg", "again"), Attr::text("two words", "x"), Attr::text("k", "")});
  lg.log(Level{2}, "between");
  EXPECT_EQ(p.drain(),
            "time=2025-03-01T09:15:30.042Z level=INFO msg=\"Starting TCP poller\" unit_id=1 interval=5s\n"
            "time=2025-03-01T09:15:30.042Z level=DEBUG msg=\"TCP read successful\" address=192.168.1.100:502 "
            "values=[17]\n"
            "time=2025-03-01T09:15:30.042Z level=WARN msg=\"Graceful shutdown timed out\"\n"
            "time=2025-03-01T09:15:30.042Z level=ERROR msg=Bad msg=again \"two words\"=x k=\"\"\n"
            "time=2025-03-01T09:15:30.042Z level=INFO+2 msg=between\n");
}

TEST(LoggerTest, DropsRecordsBelowTheMinimumLevel) {
  struct Case {
    Level min;
    std::vector<std::string> want;  // the level names of the lines written
  };
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.min));
    Pipe p;
    Logger lg(p.w.get(), c.min, fixedClock<0, 0>);
    lg.debug("m");
    lg.info("m");
    lg.warn("m");
    lg.error("m");
    std::vector<std::string> got;
    for (const std::string& line : splitLines(p.drain())) {
      const auto at = line.find(" level=") + 7;
      got.push_back(line.substr(at, line.find(' ', at) - at));
    }
    EXPECT_EQ(got, c.want);
  }

  // Below the level nothing is read, composed or written.
  Pipe p;
  Logger lg(p.w.get(), Level::Error, clockMustNotBeRead);
  EXPECT_FALSE(lg.enabled(Level::Warn));
  lg.warn("not written", {Attr::integer("k", 1)});
  EXPECT_EQ(p.drain(), "");
}

TEST(LoggerTest, FailedWriteIsIgnoredAndErrnoKept) {
  fd::UniqueFd readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  Logger lg(readOnly.get(), Level::Info, fixedClock<0, 0>);
  errno = ENOENT;
  lg.info("lost");
  EXPECT_EQ(errno, ENOENT);
}

// Logs `perThread` records "Record thread=T i=I pad=PAD" from each of
// `threads` threads at once, PAD being padOf(I).
using PadOf = std::function<std::string_view(int)>;
void logFromThreads(Logger& lg, int threads, int perThread, const PadOf& padOf) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&lg, &padOf, perThread, t] {
      for (int i = 0; i < perThread; ++i) {
        lg.info("Record", {Attr::integer("thread", t), Attr::integer("i", i), Attr::text("pad", padOf(i))});
      }
    });
  }
  for (std::thread& w : writers) w.join();
}

// Every record of logFromThreads arrived whole, each thread's in order.
void expectRecordsWholeAndInOrder(const std::string& received, int threads, int perThread, const PadOf& padOf) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  const std::vector<std::string> lines = splitLines(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "time=1970-01-01T00:00:00.000Z level=INFO msg=Record thread=%d i=%d", &t, &i),
              2)
        << line.substr(0, 100);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    const std::string tail = " pad=" + std::string(padOf(i));
    EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << line.substr(0, 100);
  }
}

TEST(LoggerTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  Pipe p;
  ASSERT_EQ(fcntl(p.r.get(), F_SETFL, 0), 0);  // the reader below blocks
  // Lines longer than PIPE_BUF are not atomic for the pipe itself, so only
  // the logger's lock keeps them apart.
  const std::string big(6000, 'x');
  const PadOf padOf = [&big](int i) { return i % 10 == 0 ? std::string_view(big) : std::string_view("y"); };
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(p.r.get(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    // The reader keeps up, but a loaded machine (a sanitizer build, tests
    // beside it) may hold it off for longer than the waits of a reader that
    // keeps up add up to, and a stall would then drop lines: here no wait
    // short of a hung reader counts as lagging.
    constexpr std::chrono::seconds kHung{20};
    Logger lg(p.w.get(), Level::Info, fixedClock<0, 0>, kHung, kKeepUpTime, kHung);
    logFromThreads(lg, kThreads, kPerThread, padOf);
  }
  p.w.reset();
  reader.join();
  expectRecordsWholeAndInOrder(received, kThreads, kPerThread, padOf);
}

// Output that stops draining. Each case starts from an output that has no
// room left and that nobody reads, as behind a stalled reader.

using namespace std::chrono_literals;

// Long enough for any machine to get through what a test asks; far shorter
// than the waits that the stall tests rule out.
constexpr auto kPatience = 20s;

// The writing and the reading end of an output, the reading end non-blocking.
struct Channel {
  fd::UniqueFd r, w;
  bool ptyMaster = false;  // w is a pseudo-terminal master, which no open can reach again

  // Fills the output without waiting, in pieces of `piece` bytes and then
  // single bytes, so that a pipe has no room left even for one byte, and
  // returns the number of bytes written.
  // The writing end itself stays blocking, as standard output is: a socket is
  // sent to with MSG_DONTWAIT, anything else written through a non-blocking
  // description of its own. A terminal makes room again for a moment after
  // it first refuses (its input moves on to the line discipline), so the
  // output counts as full once no room has come for a while. A master is the
  // test's own: it is made non-blocking while it is filled.
  std::size_t fill(std::size_t piece = 4096) const {
    fd::UniqueFd own;
    if (ptyMaster) {
      EXPECT_EQ(fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
    } else {
      const std::string path = "/proc/self/fd/" + std::to_string(w.get());
      own.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    const bool sendTo = !ptyMaster && !own.valid();
    const int target = own.valid() ? own.get() : w.get();
    const std::string chunk(piece, 'x');
    std::size_t filled = 0;
    // A terminal that refuses a page may still take a short line into the
    // rest of its last buffer: pieces first, then single bytes.
    std::size_t size = chunk.size();
    for (pollfd p{target, POLLOUT, 0};;) {
      const ssize_t n = sendTo ? send(target, chunk.data(), size, MSG_DONTWAIT) : write(target, chunk.data(), size);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN) {
        ADD_FAILURE() << "fill: " << std::strerror(errno);
        break;
      } else if (size > 1) {
        size = 1;
      } else if (poll(&p, 1, 200) == 0) {
        break;
      } else {
        size = chunk.size();
      }
    }
    if (ptyMaster) {
      EXPECT_EQ(fcntl(w.get(), F_SETFL, 0), 0);
    }
    return filled;
  }

  // What arrives until `count` bytes have come or kPatience has passed.
  std::string read(std::size_t count) const {
    const std::vector<std::uint8_t> got = serial::testing::readBytes(r.get(), count, kPatience);
    return std::string(got.begin(), got.end());
  }

  // True when nothing more is there to read.
  bool empty() const {
    pollfd p{r.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
};

Channel pipeChannel() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Channel c{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
  EXPECT_EQ(fcntl(c.r.get(), F_SETFL, O_NONBLOCK), 0);
  return c;
}

Channel socketChannel() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Channel c{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
  EXPECT_EQ(fcntl(c.r.get(), F_SETFL, O_NONBLOCK), 0);
  return c;
}

Channel datagramChannel() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  Channel c{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
  EXPECT_EQ(fcntl(c.r.get(), F_SETFL, O_NONBLOCK), 0);
  return c;
}

// The terminal side writes, the master side reads; raw, so that line feeds
// arrive as they were written.
Channel terminalChannel() {
  serial::testing::PtyPair pty = serial::testing::openPty();
  termios t{};
  EXPECT_EQ(tcgetattr(pty.slave.get(), &t), 0);
  cfmakeraw(&t);
  EXPECT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &t), 0);
  Channel c{std::move(pty.master), std::move(pty.slave)};
  EXPECT_EQ(fcntl(c.r.get(), F_SETFL, O_NONBLOCK), 0);
  return c;
}

// The master side writes, the terminal side reads. Nobody can open the master
// anew, so the logger writes it from a thread of its own.
Channel ptyMasterChannel() {
  Channel c = terminalChannel();
  std::swap(c.r, c.w);
  c.ptyMaster = true;
  EXPECT_EQ(fcntl(c.w.get(), F_SETFL, 0), 0);
  EXPECT_EQ(fcntl(c.r.get(), F_SETFL, O_NONBLOCK), 0);
  return c;
}

// Everything that arrives until `end` has come at the end, or kPatience has
// passed.
std::string readThrough(const Channel& c, std::string_view end) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    const std::string more = c.read(1);
    if (more.empty() || std::chrono::steady_clock::now() > deadline) break;
    got += more;
  }
  return got;
}

// Runs `body` on a thread of its own and tells whether it returned within
// kPatience. When it did not, the output is read until it does, so that a
// record stuck in its write ends and the test goes on to fail.
bool returnsInTime(const Channel& c, const std::function<void()>& body) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread t([&] {
    body();
    done.set_value();
  });
  const bool inTime = returned.wait_for(kPatience) == std::future_status::ready;
  char buf[4096];
  while (returned.wait_for(10ms) != std::future_status::ready) (void)!::read(c.r.get(), buf, sizeof buf);
  t.join();
  return inTime;
}

std::string recordLine(std::string_view msg, int i) {
  return "time=1970-01-01T00:00:00.000Z level=INFO msg=" + std::string(msg) + " i=" + std::to_string(i) + "\n";
}

// The line of a record with attributes i and pad.
std::string recordLine(std::string_view msg, int i, std::string_view pad) {
  std::string line = recordLine(msg, i);
  line.insert(line.size() - 1, " pad=" + std::string(pad));
  return line;
}

TEST(StalledOutputTest, OnlyTheFirstRecordWaitsAndNoPartOfADroppedLineIsLeft) {
  ZoneGuard zone("UTC");
  // Waiting out the bound in each record would take far longer than
  // kPatience: so a test that passes shows that they did not all wait.
  constexpr auto kBound = 500ms;
  constexpr int kWhileStalled = 100;
  static_assert(kBound * kWhileStalled > 2 * kPatience);
  struct Case {
    const char* name;
    Channel (*open)();
  };
  const Case cases[] = {{"pipe", pipeChannel}, {"socket", socketChannel}, {"terminal", terminalChannel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Channel out = c.open();
    const std::size_t filled = out.fill();
    Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, kBound);
    EXPECT_TRUE(returnsInTime(out, [&] {
      for (int i = 0; i < kWhileStalled; ++i) lg.info("Dropped", {Attr::integer("i", i)});
    }));

    // What was there before, and nothing of the dropped lines.
    EXPECT_EQ(out.read(filled), std::string(filled, 'x'));
    EXPECT_TRUE(out.empty());

    // Once there is room, the next line goes out and ends the stall.
    std::string want;
    for (int i = 0; i < 3; ++i) {
      lg.info("Written", {Attr::integer("i", i)});
      want += recordLine("Written", i);
    }
    EXPECT_EQ(out.read(want.size()), want);
  }
}

TEST(StalledOutputTest, ALineCutShortIsFinishedAheadOfTheNextOne) {
  ZoneGuard zone("UTC");
  const Channel out = pipeChannel();
  const std::size_t filled = out.fill();
  // One page of room: a line longer than a page goes out in part.
  EXPECT_EQ(out.read(4096).size(), 4096u);
  const std::string pad(6000, 'y');
  Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, 200ms);
  EXPECT_TRUE(returnsInTime(out, [&] {
    lg.info("Long", {Attr::text("pad", pad)});
    lg.info("Dropped", {Attr::integer("i", 0)});  // the rest of the long line cannot go out yet
  }));

  EXPECT_EQ(out.read(filled - 4096), std::string(filled - 4096, 'x'));
  lg.info("Next", {Attr::integer("i", 1)});
  const std::string want = "time=1970-01-01T00:00:00.000Z level=INFO msg=Long pad=" + pad + "\n" + recordLine("Next", 1);
  EXPECT_EQ(out.read(want.size()), want);
  EXPECT_TRUE(out.empty());
}

// A supervisor that makes the pipe and then runs the bridge as another user
// leaves it a pipe that it cannot open anew: the logger's own thread writes
// it then. Records do not wait while it is stalled (the first one aside), the
// thread holds a page of them at most, and what arrives once the reader
// resumes is whole lines in order, the last text after all of them.
TEST(StalledOutputTest, APipeOfAnotherUserIsWrittenByTheLoggersThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a pipe and hand it to another user";
  ZoneGuard zone("UTC");
  const Channel out = pipeChannel();
  const std::size_t filled = out.fill();
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  const fd::UniqueFd goRead(toChild[0]), goWrite(toChild[1]), stalledRead(fromChild[0]), stalledWrite(fromChild[1]);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, 500ms);
    for (int i = 0; i < 100; ++i) lg.info("Dropped", {Attr::integer("i", i)});
    char b = 0;
    if (write(stalledWrite.get(), &b, 1) != 1 || read(goRead.get(), &b, 1) != 1) _exit(3);
    for (int i = 0; i < 3; ++i) lg.info("Written", {Attr::integer("i", i)});
    lg.writeLast("End\n", fd::deadlineAfter(kPatience));
    _exit(0);
  }

  // 100 records that each waited out the bound would take 50 s.
  pollfd p{stalledRead.get(), POLLIN, 0};
  const bool stalledInTime = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
  EXPECT_TRUE(stalledInTime) << "records waited for room that never came";
  if (!stalledInTime) kill(child, SIGKILL);
  EXPECT_EQ(out.read(filled), std::string(filled, 'x'));

  char b = 0;
  EXPECT_EQ(write(goWrite.get(), &b, 1), 1);
  if (stalledInTime) {
    const std::string got = readThrough(out, "End\n");
    std::vector<std::string> lines = splitLines(got);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "End");
    lines.pop_back();
    int dropped = 0, written = 0;
    for (const std::string& line : lines) {
      if (line + "\n" == recordLine("Dropped", dropped)) {
        ++dropped;
      } else {
        EXPECT_EQ(line + "\n", recordLine("Written", written));
        ++written;
      }
    }
    EXPECT_GE(dropped, 1);
    EXPECT_LT(dropped, 100) << "the thread held more than a page of a stalled output";
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (stalledInTime) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// After a stall no record waits for room again until the output has kept up:
// a reader that makes room just within the bound each time would otherwise
// set the writers' pace. Without a time to keep up, the first line that goes
// out at once ends the stall; with an hour, nothing in this test does.
TEST(StalledOutputTest, NoRecordWaitsAgainUntilTheOutputHasKeptUp) {
  ZoneGuard zone("UTC");
  constexpr auto kBound = 300ms;
  constexpr int kWhileStalled = 100;
  static_assert(kBound * kWhileStalled > kPatience);
  struct Output {
    const char* name;
    Channel (*open)();
  };
  const Output outputs[] = {
      {"pipe", pipeChannel}, {"socket", socketChannel}, {"terminal", terminalChannel}, {"pty master", ptyMasterChannel}};
  struct Case {
    const char* name;
    std::chrono::nanoseconds keepUp;
    bool waitsAgain;
  };
  const Case cases[] = {{"kept up", 0s, true}, {"not kept up yet", 1h, false}};
  for (const Output& o : outputs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(o.name) + ", " + c.name);
      const Channel out = o.open();
      const std::size_t filled = out.fill();
      Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, kBound, c.keepUp);
      EXPECT_TRUE(returnsInTime(out, [&] { lg.info("Stalled"); }));
      // Room again: the next line goes out at once.
      EXPECT_EQ(out.read(filled), std::string(filled, 'x'));
      lg.info("Written");
      (void)out.fill();
      if (c.waitsAgain) {
        const auto start = std::chrono::steady_clock::now();
        lg.info("Waits");
        EXPECT_GE(std::chrono::steady_clock::now() - start, kBound);
      } else {
        EXPECT_TRUE(returnsInTime(out, [&] {
          for (int i = 0; i < kWhileStalled; ++i) lg.info("Dropped", {Attr::integer("i", i)});
        }));
      }
    }
  }
}

// The last text before the process ends comes after the rest of a line that
// the bound cut short, waiting for room although the output is stalled; when
// that rest cannot go out in time, the text is dropped, never joined to it.
TEST(StalledOutputTest, TheLastTextFollowsTheRestOfALineCutShort) {
  ZoneGuard zone("UTC");
  const std::string pad(6000, 'y');
  const std::string longLine = "time=1970-01-01T00:00:00.000Z level=INFO msg=Long pad=" + pad + "\n";
  const std::string last = "Error: " + pad + "\n";
  for (const bool readerResumes : {true, false}) {
    SCOPED_TRACE(readerResumes ? "the reader resumes" : "the reader stays away");
    const Channel out = pipeChannel();
    const std::size_t filled = out.fill();
    EXPECT_EQ(out.read(4096).size(), 4096u);  // one page of room: the long line goes out in part
    Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, 200ms);
    lg.info("Long", {Attr::text("pad", pad)});
    std::string got;
    if (readerResumes) {
      std::thread reader([&] { got = out.read(filled - 4096 + longLine.size() + last.size()); });
      lg.writeLast(last, fd::deadlineAfter(kPatience));
      reader.join();
      EXPECT_EQ(got, std::string(filled - 4096, 'x') + longLine + last);
    } else {
      lg.writeLast(last, fd::deadlineAfter(200ms));
      got = out.read(filled);
      EXPECT_EQ(got.substr(filled - 4096), longLine.substr(0, 4096));
      EXPECT_TRUE(out.empty());
    }
  }
}

// A stalled output whose lines a writer thread takes (a pseudo-terminal
// master): a record hands its line over without waiting, and only flush
// waits until the thread has written it, since the end of the process would
// take the line with the thread. A flush that the reader leaves waiting gives
// up at its deadline.
TEST(StalledOutputTest, FlushWaitsUntilTheWriterThreadHasWrittenEveryLine) {
  ZoneGuard zone("UTC");
  const std::string lines = recordLine("Stalled", 0) + recordLine("Handed", 1);
  for (const bool readerResumes : {true, false}) {
    SCOPED_TRACE(readerResumes ? "the reader resumes" : "the reader stays away");
    const Channel out = ptyMasterChannel();
    const std::size_t filled = out.fill();
    Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, 100ms, 1h);
    // The first record gives up on the thread, stuck in its write; the second
    // is handed over at once.
    lg.info("Stalled", {Attr::integer("i", 0)});
    EXPECT_TRUE(returnsInTime(out, [&] { lg.info("Handed", {Attr::integer("i", 1)}); }));
    if (readerResumes) {
      std::string got;
      std::thread reader([&] { got = out.read(filled + lines.size()); });
      EXPECT_TRUE(lg.flush(fd::deadlineAfter(kPatience)));
      reader.join();
      EXPECT_EQ(got, std::string(filled, 'x') + lines);
    } else {
      EXPECT_FALSE(lg.flush(fd::deadlineAfter(100ms)));
      EXPECT_EQ(out.read(filled + lines.size()).substr(0, filled), std::string(filled, 'x'));
    }
  }
}

// Standard error after 2>&1 reaches the logger's output; another pipe or
// another pseudo-terminal does not, although every master is /dev/ptmx.
TEST(LoggerTest, WritesToTellsTheOutputApart) {
  const Channel pipe = pipeChannel();
  const Channel otherPipe = pipeChannel();
  const Channel master = ptyMasterChannel();
  const Channel otherMaster = ptyMasterChannel();
  const Channel terminal = terminalChannel();
  struct Case {
    const char* name;
    int output;
    int fd;
    bool same;
  };
  const fd::UniqueFd pipeDup(dup(pipe.w.get())), masterDup(dup(master.w.get()));
  const Case cases[] = {
      {"a pipe and its duplicate", pipe.w.get(), pipeDup.get(), true},
      {"two pipes", pipe.w.get(), otherPipe.w.get(), false},
      {"a master and its duplicate", master.w.get(), masterDup.get(), true},
      {"two masters", master.w.get(), otherMaster.w.get(), false},
      {"a terminal and another", terminal.w.get(), master.r.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Logger lg(c.output, Level::Info, fixedClock<0, 0>);
    EXPECT_EQ(lg.writesTo(c.fd), c.same);
  }
}

TEST(StalledOutputTest, AReaderThatResumesSlowlyLosesNoLine) {
  ZoneGuard zone("UTC");
  constexpr int kThreads = 2;
  constexpr int kPerThread = 300;
  const Channel out = pipeChannel();
  const std::size_t filled = out.fill();
  // Without a time to keep up, the first line that goes out at once ends the
  // stall, and from then on every record waits for room again; and only a
  // line that gets none within the bound counts as lagging, however long a
  // loaded machine holds the reader off between its reads.
  Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, 1s, 0s, 1s);
  EXPECT_TRUE(returnsInTime(out, [&] { lg.info("Dropped", {Attr::integer("i", 0)}); }));
  EXPECT_EQ(out.read(filled), std::string(filled, 'x'));

  // A reader that takes a little at a time with pauses, so the pipe fills
  // again and the records wait for the room that it makes, many times over.
  std::string received;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      // Once the writers are done, everything they wrote is in the pipe.
      const bool done = !writing.load();
      const ssize_t n = ::read(out.r.get(), buf, sizeof buf);
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      if (n <= 0 && done) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string pad(200, 'z');
  const PadOf padOf = [&pad](int) { return std::string_view(pad); };
  logFromThreads(lg, kThreads, kPerThread, padOf);
  writing = false;
  reader.join();
  expectRecordsWholeAndInOrder(received, kThreads, kPerThread, padOf);
}

// A reader that makes room for one record at a time, each time long before
// one record would count as lagging, wherever it reads: a stream socket read
// 150 bytes at a time (as a journal reads a service's output), a datagram
// socket read a datagram at a time, a pipe read a page at a time, a terminal
// that the writer thread writes. Every record would wait for it, so that it
// set the writers' pace; once their waits have added up, no record waits
// any more.
TEST(StalledOutputTest, AReaderThatMakesRoomForOneRecordAtATimeDoesNotSetThePace) {
  ZoneGuard zone("UTC");
  constexpr auto kPause = 45ms;
  // Records that each waited for the reader would take twice kPatience and
  // more, even if some went out two at a time.
  constexpr int kRecords = 2000;
  static_assert(kPause * kRecords > 4 * kPatience);
  struct Case {
    const char* name;
    Channel (*open)();
    std::size_t record;   // bytes in each record's line
    std::size_t portion;  // taken at each read
  };
  const Case cases[] = {
      {"stream socket", socketChannel, 150, 150},
      {"datagram socket", datagramChannel, 150, 4096},
      {"pipe", pipeChannel, 4096, 4096},
      {"pty master", ptyMasterChannel, 150, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Channel out = c.open();
    // In pieces of a record, so that what the reader takes makes room for
    // about one record, and not for many at once.
    const std::size_t filled = out.fill(c.record);
    const std::string pad(c.record - recordLine("Record", kRecords - 1, "").size(), 'z');
    // Slow until the records are logged, then as fast as it can until the
    // logger has flushed what it holds, then it takes the rest.
    enum Pace { kSlow, kFast, kLast };
    std::atomic<Pace> pace{kSlow};
    std::string received;
    std::thread reader([&] {
      std::string buf(c.portion, '\0');
      for (Pace p = kSlow; p != kLast;) {
        p = pace.load();
        for (ssize_t n; (n = ::read(out.r.get(), buf.data(), buf.size())) > 0;) {
          received.append(buf.data(), static_cast<std::size_t>(n));
          if (p == kSlow) break;
        }
        if (p == kSlow) std::this_thread::sleep_for(kPause);
        if (p == kFast) std::this_thread::sleep_for(1ms);  // a non-blocking reader that need not spin
      }
    });
    {
      // Four times a reader's pause, so that no record counts as lagging
      // alone: only their waits added up do.
      Logger lg(out.w.get(), Level::Info, fixedClock<0, 0>, kWriteBound, kKeepUpTime, 4 * kPause);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRecords; ++i) lg.info("Record", {Attr::integer("i", i), Attr::text("pad", pad)});
      EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
      pace = kFast;
      EXPECT_TRUE(lg.flush(fd::deadlineAfter(kPatience)));  // the rest of a line cut short
    }
    pace = kLast;
    reader.join();

    // Whatever went out is whole records, in order.
    ASSERT_GE(received.size(), filled);
    EXPECT_EQ(received.substr(0, filled), std::string(filled, 'x'));
    int next = 0;
    for (const std::string& line : splitLines(received.substr(filled))) {
      int i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "time=1970-01-01T00:00:00.000Z level=INFO msg=Record i=%d", &i), 1) << line;
      EXPECT_GE(i, next);
      EXPECT_EQ(line + "\n", recordLine("Record", i, pad));
      next = i + 1;
    }
  }
}

// Waits add up, and the sum forgets the budget once per window: a reader
// whose waits come faster than that runs over it, whatever each one is.
TEST(WaitAccountTest, RunsOverOnceWaitsOutpaceWhatItForgets) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds every;   // between the ends of two waits
    std::chrono::nanoseconds waited;  // each wait
    int overAt;                       // the first wait that runs over, or -1
  };
  // Against a budget of 50 ms.
  const Case cases[] = {
      {"each wait just within the budget", 10s, 45ms, 45ms, 1},
      // 1 ms every 10 ms, 0.05 ms of it forgotten: 1 + 0.95 k ms after k.
      {"short waits that come often", 10s, 10ms, 1ms, 52},
      {"short waits that come seldom", 10s, 1s, 4ms, -1},
      {"one wait over the budget", 10s, 1s, 51ms, 0},
      {"no window: only a wait over the budget", 0s, 1ms, 45ms, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitAccount account(50ms, c.window);
    auto now = std::chrono::steady_clock::now();
    int over = -1;
    for (int k = 0; k < 1000 && over < 0; ++k, now += c.every) {
      if (account.add(now, c.waited)) over = k;
    }
    EXPECT_EQ(over, c.overAt);
    // Cleared, it starts again from nothing.
    account.clear();
    EXPECT_FALSE(account.add(now, 50ms));
  }
}

// The writer thread hands over many lines at once: a failed write keeps the
// rest of the one it cut, and nothing goes out before that rest.
TEST(CutLineTest, OnlyTheRestOfTheCutLineIsKeptAndNothingGoesOutBeforeIt) {
  // A write that takes `bytes` at most and then fails with `error`.
  struct Step {
    std::size_t bytes;
    int error;
  };
  constexpr Step kAll{std::numeric_limits<std::size_t>::max(), 0};
  struct Call {
    std::string_view text;
    std::vector<Step> steps;  // one for the rest of a cut line, if any, then one for the text
    int wantError;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::string wantOut;
    std::string wantRest;
  };
  const Case cases[] = {
      {"only the rest of the cut line is kept, and goes out ahead of the next text",
       {{"one\ntwo\nsix\n", {{6, ENOSPC}}, ENOSPC}, {"ten\n", {kAll, kAll}, 0}},
       "one\ntwo\nten\n",
       ""},
      {"nothing goes out while the rest cannot",
       {{"one\n", {{2, EIO}}, EIO}, {"two\n", {{1, EIO}}, EIO}},
       "one",
       "\n"},
      {"a cut between lines leaves nothing", {{"one\ntwo\n", {{4, EIO}}, EIO}, {"six\n", {kAll}, 0}}, "one\nsix\n", ""},
      {"a text not begun leaves nothing", {{"one\n", {{0, ENOSPC}}, ENOSPC}, {"two\n", {kAll}, 0}}, "two\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string rest;
    for (const Call& call : c.calls) {
      std::size_t next = 0;
      const fd::Written w = writeAfterRest(rest, call.text, [&](std::string_view t) {
        const Step step = next < call.steps.size() ? call.steps[next++] : Step{0, EBADF};
        const std::size_t n = std::min(t.size(), step.bytes);
        out.append(t.substr(0, n));
        return fd::Written{n, n == t.size() ? 0 : step.error};
      });
      EXPECT_EQ(w.error, call.wantError);
    }
    EXPECT_EQ(out, c.wantOut);
    EXPECT_EQ(rest, c.wantRest);
  }
}

// True once a thread of this process is blocked in write(2) (the writer
// thread: no other thread here writes), within kPatience.
bool aThreadIsBlockedInWrite() {
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      if (harness::awaitBlockedInSyscall(task.path().string(), SYS_write, 0ms)) return true;
    }
  }
  return false;
}

// The writer thread counts as waiting for the reader only the writes that
// found the output without room: handing it lines and its writes into room
// count for nothing, however many lines come. It tells whether the text it
// took last went out.
TEST(WriterThreadTest, CountsOnlyTheWritesThatWaitForTheReader) {
  const Channel out = pipeChannel();
  auto started = WriterThread::start(out.w.get());
  ASSERT_TRUE(started.ok()) << started.error().message();
  WriterThread& thread = *started.value();
  const std::string line = recordLine("Record", 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(thread.queue(line, fd::deadlineAfter(kPatience)));
    ASSERT_TRUE(thread.waitWritten(fd::deadlineAfter(kPatience)));
  }
  EXPECT_TRUE(thread.lastOut());
  EXPECT_EQ(thread.blockedTime(), std::chrono::nanoseconds::zero());
  EXPECT_EQ(out.read(200 * line.size()).size(), 200 * line.size());

  // Full: the write waits until the reader takes a page.
  const std::size_t filled = out.fill();
  ASSERT_TRUE(thread.queue(line, fd::deadlineAfter(kPatience)));
  ASSERT_TRUE(aThreadIsBlockedInWrite());
  const auto blockedSince = std::chrono::steady_clock::now();
  EXPECT_EQ(out.read(4096), std::string(4096, 'x'));
  ASSERT_TRUE(thread.waitWritten(fd::deadlineAfter(kPatience)));
  EXPECT_GE(thread.blockedTime(), std::chrono::steady_clock::now() - blockedSince - 1ms);
  EXPECT_GT(thread.blockedTime(), std::chrono::nanoseconds::zero());
  EXPECT_TRUE(thread.lastOut());
  EXPECT_EQ(out.read(filled - 4096 + line.size()), std::string(filled - 4096, 'x') + line);

  // A write that fails drops the text.
  const fd::UniqueFd readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto failing = WriterThread::start(readOnly.get());
  ASSERT_TRUE(failing.ok()) << failing.error().message();
  ASSERT_TRUE(failing.value()->queue(line, fd::deadlineAfter(kPatience)));
  ASSERT_TRUE(failing.value()->waitWritten(fd::deadlineAfter(kPatience)));
  EXPECT_FALSE(failing.value()->lastOut());
}

// Holds the regular files that this process writes below `bytes`, with
// SIGXFSZ ignored, so that a write crossing the limit takes what fits and
// the next one fails with EFBIG, as a file system that fills up makes
// writes fail with ENOSPC; lift() gives the room back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : oldAction_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    lift();
    std::signal(SIGXFSZ, oldAction_);
  }
  void lift() { EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0); }

 private:
  void (*oldAction_)(int);
  rlimit saved_{};
};

// A write error that cuts a line leaves the rest of it to go out first, once
// the output takes writes again; until then nothing else goes out, neither a
// record nor the last text, since it would continue the cut line.
TEST(LoggerTest, ALineCutByAWriteErrorIsFinishedBeforeAnythingElse) {
  ZoneGuard zone("UTC");
  char path[] = "/tmp/tervane-logger-XXXXXX";
  const fd::UniqueFd file(mkstemp(path));
  ASSERT_TRUE(file.valid());
  unlink(path);
  const std::string pad(200, 'y');
  const std::string first = recordLine("First", 0);
  const std::string cut = "time=1970-01-01T00:00:00.000Z level=INFO msg=Cut pad=" + pad + "\n";
  {
    FileSizeLimit limit(first.size() + cut.size() / 2);
    Logger lg(file.get(), Level::Info, fixedClock<0, 0>);
    lg.info("First", {Attr::integer("i", 0)});
    lg.info("Cut", {Attr::text("pad", pad)});
    lg.info("Lost", {Attr::integer("i", 1)});
    EXPECT_FALSE(lg.writeLast("Error: lost\n", fd::deadlineAfter(kPatience)));
    limit.lift();
    lg.info("Next", {Attr::integer("i", 2)});
    EXPECT_TRUE(lg.writeLast("Error: last\n", fd::deadlineAfter(kPatience)));
  }
  std::string got(4096, '\0');
  got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(file.get(), got.data(), got.size(), 0))));
  EXPECT_EQ(got, first + cut + recordLine("Next", 2) + "Error: last\n");
}

TEST(ParseLogLevelTest, ExactNamesOnly) {
  struct Good {
    std::string_view text;
    Level want;
  };
  const Good good[] = {
      {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn}, {"error", Level::Error}};
  for (const Good& c : good) {
    auto got = parseLogLevel(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got.value(), c.want);
  }
  for (std::string_view bad : {"INFO", "Info", " info", "info ", "", "warning", "\xc4\xb1nfo"}) {
    SCOPED_TRACE(bad);
    auto got = parseLogLevel(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "invalid log level: " + std::string(bad) + " (expected: debug, info, warn, error)");
  }
}

TEST(NewTest, BadLevelInstallsNothing) {
  DefaultGuard guard;
  Pipe p;
  Logger previous(p.w.get(), Level::Info, fixedClock<0, 0>);
  setDefault(&previous);
  auto got = New("Info");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid log level: Info (expected: debug, info, warn, error)");
  EXPECT_EQ(Default(), &previous);
}

TEST(NewTest, InstallsALoggerOnStandardOutput) {
  // Standard output is swapped for a pipe while the new logger writes.
  Pipe p;
  fd::UniqueFd savedStdout(dup(STDOUT_FILENO));
  ASSERT_TRUE(savedStdout.valid());
  ASSERT_EQ(dup2(p.w.get(), STDOUT_FILENO), STDOUT_FILENO);
  struct timespec before {};
  clock_gettime(CLOCK_REALTIME, &before);

  auto got = New("warn");
  ASSERT_TRUE(got.ok()) << got.error().message();
  Logger* lg = got.value();
  EXPECT_EQ(Default(), lg);
  lg->info("dropped");
  lg->warn("Written");
  ASSERT_EQ(dup2(savedStdout.get(), STDOUT_FILENO), STDOUT_FILENO);
  // The logger made by New is never destroyed and stays installed.

  const std::vector<std::string> lines = splitLines(p.drain());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=WARN msg=Written"), std::string::npos) << lines[0];
  // Stamped from the wall clock: the same local date and time as a reading
  // taken just before, give or take the seconds that may have passed.
  const std::string stamp = timestamp(before);
  EXPECT_EQ(lines[0].substr(0, 5 + 16), "time=" + stamp.substr(0, 16)) << lines[0];
}

}  // namespace
}  // namespace tervane::logger
