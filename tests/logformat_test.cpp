// The log line format as a reader sees it: the whole standard output of a
// debug run with polls, a failed poll, RTU requests of every kind (a valid
// read, exceptions, a bad CRC, a foreign unit, a short read) and a stop on
// SIGTERM must read back as records, with every value quoted exactly when it
// has to be, each kind of value in its own form, and timestamps in the local
// zone that name the moment they were made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Exit;
using logline::record;
using peers::kBound;
using std::chrono::system_clock;

// True when an ASCII text must be quoted: empty, or holding a space, '=', a
// double quote or a control byte.
bool needsQuoting(const std::string& text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
  }
  return false;
}

bool isAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The form of each value kind, by the keys the system uses for it.
const std::map<std::string, std::regex>& valueForms() {
  static const std::regex integer(R"(-?(0|[1-9][0-9]*))");
  static const std::regex list(R"(\[(-?[0-9]+( -?[0-9]+)*)?\])");
  static const std::regex frame(R"(([0-9A-F]{2}( [0-9A-F]{2})*)?)");
  static const std::regex code(R"(0x[0-9A-F]{2})");
  static const std::regex duration(R"([0-9]+(h[0-9]+m[0-9]+s|m[0-9]+s|s|ms))");
  static const std::map<std::string, std::regex> forms = [] {
    std::map<std::string, std::regex> m;
    for (const char* k :
         {"size",         "count",      "tcp_port",    "rtu_baudrate", "unit_id",       "min_register",
          "max_register", "quantity",   "start",       "values_count", "tcp_register",  "target_register",
          "value",        "addr",       "store_size",  "bytes",        "expected_unit", "received_unit",
          "start_addr",   "array_addr", "data_length", "baudrate",     "stop_bits"}) {
      m.emplace(k, integer);
    }
    m.emplace("values", list);
    m.emplace("targets", list);
    m.emplace("frame", frame);
    m.emplace("function", code);
    m.emplace("exception", code);
    m.emplace("interval", duration);
    return m;
  }();
  return forms;
}

// Seconds since the epoch named by a timestamp such as
// 2025-03-01T10:15:30.042+05:30, with its milliseconds.
std::chrono::milliseconds instant(const std::string& ts) {
  std::tm tm{};
  tm.tm_year = std::stoi(ts.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(ts.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(ts.substr(8, 2));
  tm.tm_hour = std::stoi(ts.substr(11, 2));
  tm.tm_min = std::stoi(ts.substr(14, 2));
  tm.tm_sec = std::stoi(ts.substr(17, 2));
  long long ms = static_cast<long long>(::timegm(&tm)) * 1000 + std::stoi(ts.substr(20, 3));
  if (ts[23] != 'Z') {
    long long offset = (std::stoi(ts.substr(24, 2)) * 60 + std::stoi(ts.substr(27, 2))) * 60 * 1000;
    ms -= ts[23] == '+' ? offset : -offset;
  }
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch());
}

// Checks every line of `out` against the format; `zones` are the zone
// suffixes allowed; every timestamp lies between `from` and `to`.
void checkOutput(const std::string& out, const std::vector<std::string>& zones, std::chrono::milliseconds from,
                 std::chrono::milliseconds to) {
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n') << "a partial last line";
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    auto rec = logline::parse(line);
    ASSERT_TRUE(rec.ok()) << rec.error().message();

    std::string zone = rec->time.substr(23);
    EXPECT_TRUE(std::find(zones.begin(), zones.end(), zone) != zones.end()) << "zone " << zone << " in " << line;
    // A wrong offset or a rounded-up fraction moves a stamp out of the run.
    auto at = instant(rec->time);
    EXPECT_GE(at, from) << line;
    EXPECT_LE(at, to) << line;

    std::vector<std::pair<std::string, logline::Value>> values{{"msg", rec->msg}};
    values.insert(values.end(), rec->attrs.begin(), rec->attrs.end());
    for (const auto& [key, value] : values) {
      if (isAscii(value.text)) {
        EXPECT_EQ(value.quoted, needsQuoting(value.text)) << key << " in " << line;
      }
      auto form = valueForms().find(key);
      if (form != valueForms().end()) {
        EXPECT_TRUE(std::regex_match(value.text, form->second)) << key << " in " << line;
      }
    }
  }
}

// One line per record that the activity below must have produced, with its
// level: proof that the run went through every path whose lines are checked.
const std::vector<std::pair<std::string, std::string>> kExpected = {
    {"Starting REV Ididiv Erirav", "INFO"},
    {"Starting TCP poller", "INFO"},
    {"TCP read successful", "DEBUG"},
    {"Register mapped successfully", "DEBUG"},
    {"RTU received frame", "DEBUG"},
    {"FC03 response", "DEBUG"},
    {"Creating exception response", "DEBUG"},
    {"FC03 invalid quantity", "ERROR"},
    {"RTU decode error", "ERROR"},
    {"RTU frame not for this unit", "DEBUG"},
    {"RTU frame too short", "DEBUG"},
    {"TCP connection failed", "ERROR"},
    {"Poll cycle failed", "ERROR"},
    {"Received shutdown signal", "INFO"},
    {"REV Ididiv Erirav stopped", "INFO"},
};

TEST(LogFormat, AWholeDebugRunReadsBackAsRecords) {
  struct Case {
    const char* tz;
    std::vector<std::string> zones;
  };
  const Case cases[] = {{"UTC", {"Z"}}, {"Asia/Kolkata", {"+05:30"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    harness::TempDir dir;
    auto device = peers::TcpDevice::start({.values = "100=17,101=18,105=22"});
    ASSERT_TRUE(device.ok()) << device.error().message();
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    auto from = now();
    auto started = peers::startBridge(
        dir,
        {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(device->port()), "-tcp-registers=105,100,101",
         "-targets=0,1,2", "-rtu-port=" + pty->path(), "-poll-interval=100ms", "-log-level=debug"},
        {std::string("TZ=") + c.tz});
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();
    ASSERT_TRUE(peers::awaitLines(
        bridge, {record("RTU server started"), record("REV Ididiv Erirav started successfully"),
                 record("Register mapped successfully", {{"target_register", "2"}, {"value", "18"}})}))
        << peers::dump(bridge);

    // Requests that are answered: reads of three registers and of one (a
    // list of one value is not quoted), an unsupported function, a quantity
    // of 0.
    const std::pair<const char*, std::string> answered[] = {
        {"01 03 00 01 00 03 54 0B", peers::hex(peers::withCrc(peers::unhex("01 03 06 00 16 00 11 00 12")))},
        {"01 04 00 01 00 01 60 0A", peers::hex(peers::withCrc(peers::unhex("01 04 02 00 16")))},
        {"01 06 00 0A 00 01 68 08", "01 86 01 83 A0"},
        {"01 03 00 00 00 00 45 CA", "01 83 03 01 31"},
    };
    for (const auto& [request, reply] : answered) {
      ASSERT_TRUE(pty->send(peers::unhex(request)).ok());
      EXPECT_EQ(peers::hex(pty->receive(peers::unhex(reply).size())), reply) << request;
    }
    // Frames dropped without a reply, each awaited by its record.
    const std::pair<const char*, std::function<bool(std::string_view)>> dropped[] = {
        {"01 03 00 00 00 01 84 0B", record("RTU decode error")},
        {"02 03 00 00 00 01 84 39", record("RTU frame not for this unit", {{"received_unit", "2"}})},
        {"01 03 00", record("RTU frame too short", {{"bytes", "3"}})},
    };
    for (const auto& [request, seen] : dropped) {
      ASSERT_TRUE(pty->send(peers::unhex(request)).ok());
      ASSERT_TRUE(bridge.waitForLine(seen, kBound)) << request << "\n" << peers::dump(bridge);
    }

    ASSERT_TRUE(device->stop().ok());
    // A poll already connected when the device stopped fails in its exchange
    // instead; wait for a cycle that fails at the connect.
    ASSERT_TRUE(bridge.waitForLine(record("TCP connection failed"), kBound)) << peers::dump(bridge);
    ASSERT_TRUE(bridge.waitForLine(record("Poll cycle failed"), kBound)) << peers::dump(bridge);
    ASSERT_TRUE(bridge.signal(SIGTERM));
    EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << peers::dump(bridge);
    auto to = now();

    for (const auto& [msg, level] : kExpected) {
      auto at = logline::find(bridge.lines(), msg);
      ASSERT_TRUE(at) << msg << " missing\n" << peers::dump(bridge);
      EXPECT_EQ(logline::parse(bridge.lines()[*at])->level, level) << msg;
    }
    checkOutput(bridge.out(), c.zones, from, to);
  }
}

TEST(LogFormat, TimestampsFollowTheLocalZone) {
  // A start-up that ends at once writes a few records; enough for the zone.
  struct Case {
    const char* tz;
    std::vector<std::string> zones;
  };
  const Case cases[] = {
      {"", {"Z"}},  // an empty TZ means UTC
      {"America/St_Johns", {"-03:30", "-02:30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    harness::TempDir dir;
    harness::Options o;
    o.cwd = dir.path();
    o.env = {std::string("TZ=") + c.tz};
    o.timeout = kBound;
    auto from = now();
    auto r = harness::run(harness::tervaneBinary(),
                          {"-tcp-ip=127.0.0.1", "-tcp-registers=1", "-targets=0", "-rtu-port=" + dir.file("tty"),
                           "-poll-interval=abc", "-log-level=debug"},
                          o);
    auto to = now();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit, (Exit{1, 0})) << r->err;
    checkOutput(r->out, c.zones, from, to);
  }
}

TEST(LogFormat, TheFormatCheckRefusesNearMisses) {
  // The reader that the checks above rely on: the example line of the
  // format, then lines that differ from a valid one by one detail.
  const std::string head = "time=2025-03-01T10:15:30.042+01:00 level=INFO msg=";
  auto good =
      logline::parse(head + "\"Starting REV Ididiv Erirav\" tcp_ip=192.168.1.100 k=\"a\\\"b\\\\c\\x7f\\u00a0\"");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->msg.text, "Starting REV Ididiv Erirav");
  EXPECT_EQ(good->attr("tcp_ip"), "192.168.1.100");
  EXPECT_EQ(good->attr("k"), "a\"b\\c\x7f\xc2\xa0");

  const std::string bad[] = {
      "time=2025-03-01T10:15:30.04+01:00 level=INFO msg=x",  // two fraction digits
      "time=2025-03-01T10:15:30.042 level=INFO msg=x",       // no zone
      "time=2025-03-01T10:15:30.042+0100 level=INFO msg=x",  // offset without a colon
      "time=2025-03-01T10:15:30.042Z level=info msg=x",      // level in lower case
      "level=INFO time=2025-03-01T10:15:30.042Z msg=x",      // keys out of order
      head + "two words",                                    // a space in a bare value
      head + "x Key=1",                                      // a key with a capital
      head + "x k=a\"b",                                     // a double quote in a bare value
      head + "x k=",                                         // an empty bare value
      head + "x k=\"a",                                      // unterminated quotes
      head + "x k=\"a\\qb\"",                                // an unknown escape
      head + "x k=\"\\x7F\"",                                // upper-case hex in an escape
      head + "x k=\"a\tb\"",                                 // a raw control byte inside quotes
      head + "x  k=1",                                       // two spaces
      head + "x k=1 ",                                       // a trailing space
  };
  for (const std::string& line : bad) EXPECT_FALSE(logline::parse(line).ok()) << line;
}

}  // namespace
}  // namespace tervane
