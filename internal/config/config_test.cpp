/*
 * Tests the configuration builder at two levels. parseCSVInts is called directly with tables of
 * list texts. Whole records are built in-process through newFlagSet, the parser's parse and
 * fromOptions, with a configuration file, or a path with none, in a temporary directory owned by
 * each test. fullFile and withValue produce a file with every key, with one key left out, or with
 * one value replaced, so each case differs from a known base in one place. A final test checks how
 * the usage text places the program name and the option listing.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace tervane::config {
namespace {

using Ints = std::vector<std::int64_t>;

// An item keeps only its optional sign and the digits right after it, so "1.9" and "1_000" stop at
// the first non-digit, and "3 4", trimmed only at its ends, gives 3. Repeated values are kept in
// order.
TEST(ParseCSVInts, Items) {
  struct Case {
    const char* text;
    Ints want;
  };
  const Case cases[] = {
      {"100,101,102", {100, 101, 102}},
      {"0, 1 ,2", {0, 1, 2}},
      {"12abc", {12}},
      {"0x10", {0}},
      {"1.9", {1}},
      {"1_000", {1}},
      {"+7", {7}},
      {"-0", {0}},
      {"3 4", {3}},
      {"65535,0", {65535, 0}},
      {"5,5,5", {5, 5, 5}},
      {"\xc2\xa0"
       "7\xe3\x80\x80,\t8\n",
       {7, 8}},  // U+00A0 and U+3000 are white space too
  };
  // SCOPED_TRACE labels any failure with the input text, since the table gives the cases no names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseCSVInts(c.text);
    // A fatal assertion returns from the test body, so the first case that fails to parse ends the
    // whole table instead of reading value() of a failure.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.want);
  }
}

// The message quotes the item after trimming. "9223372036854775808" is one more than the largest
// 64-bit value, so it fails as an integer, while the largest value itself parses and then fails
// the range test. An empty item, including one after a trailing comma, is an error and is never
// skipped.
TEST(ParseCSVInts, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {" ", "empty list"},
      {"\t\xe2\x80\xa8", "empty list"},
      {"abc", "invalid int 'abc'"},
      {"-", "invalid int '-'"},
      {"+ 1", "invalid int '+ 1'"},
      {"1,,2", "invalid int ''"},
      {"1,2,", "invalid int ''"},
      {",1", "invalid int ''"},
      {"1, x y ,2", "invalid int 'x y'"},
      {"9223372036854775808", "invalid int '9223372036854775808'"},
      {"-5", "value out of 16-bit range: -5"},
      {"70000", "value out of 16-bit range: 70000"},
      {"65536", "value out of 16-bit range: 65536"},
      {"9223372036854775807", "value out of 16-bit range: 9223372036854775807"},
      {"-9223372036854775808", "value out of 16-bit range: -9223372036854775808"},
      {"1,abc,70000", "invalid int 'abc'"},  // the first bad item is the one reported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseCSVInts(c.text);
    // Checked before error() is read, so a text that parses stops the run instead of reading the
    // error of a success.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Runs the option parser and the record's construction in-process, with a
// configuration file (or none) in a directory of the test's own.
class BuildTest : public ::testing::Test {
 protected:
  // fromOptions is used instead of Parse so that nothing ends the test process. The parse check is
  // non-fatal, so a rejected command line is reported and the record is still built from what was
  // parsed.
  errors::Result<Config> build(std::vector<std::string> args) {
    flags::FlagSet options = newFlagSet("tervane");
    flags::Outcome out = options.parse(args);
    EXPECT_EQ(out.status, flags::Outcome::Status::Ok) << out.message;
    return fromOptions(options);
  }
  // With the file `content`.
  errors::Result<Config> withFile(const std::string& content, std::vector<std::string> args) {
    // The -config option goes in front of the case's own arguments and names the file that write
    // has just created.
    args.insert(args.begin(), "-config=" + dir.write("c.yaml", content));
    return build(std::move(args));
  }
  // Without any file.
  errors::Result<Config> noFile(std::vector<std::string> args) {
    // This name is never written, so its status cannot be read and the base record is defaults().
    args.insert(args.begin(), "-config=" + dir.file("absent.yaml"));
    return build(std::move(args));
  }
  // Success maps to the text "(success)" so that a single string column can hold every expected
  // outcome.
  static std::string error(const errors::Result<Config>& r) { return r.ok() ? "(success)" : r.error().message(); }

  harness::TempDir dir;
};

// The four values with no built-in default. With these and no file, every validation test passes.
const std::vector<std::string> kRequired = {"-tcp-ip",  "10.0.0.1", "-tcp-registers", "100,101,102",
                                            "-targets", "0,1,2",    "-rtu-port",      "/dev/ttyUSB0"};

// When `more` repeats an option from kRequired, the later value counts: in Validation, "-targets
// 0,1" gives two targets against the three registers.
std::vector<std::string> required(std::vector<std::string> more) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every key but the one named; `skip` empty gives every key.
std::string fullFile(std::string_view skip = "") {
  // unit_id is in both sections, so its keys carry the section name. Section headers have an empty
  // key and are never left out, so a file without a key stays well formed.
  const std::pair<const char*, const char*> lines[] = {
      {"", "tcp:\n"},
      {"remote_ip", "  remote_ip: 192.168.1.5\n"},
      {"remote_port", "  remote_port: 1502\n"},
      {"tcp.unit_id", "  unit_id: 3\n"},
      {"registers", "  registers: [7, 8]\n"},
      {"poll_interval", "  poll_interval: 2s\n"},
      {"", "rtu:\n"},
      {"port", "  port: /dev/ttyS1\n"},
      {"baudrate", "  baudrate: 19200\n"},
      {"parity", "  parity: E\n"},
      {"stop_bits", "  stop_bits: 2\n"},
      {"rtu.unit_id", "  unit_id: 4\n"},
      {"", "server:\n"},
      {"targets", "  targets: [10, 11]\n"},
      {"store_size", "  store_size: 500\n"},
      {"log_level", "  log_level: debug\n"},
  };
  std::string out;
  // key != skip compares text, because the pointer converts to a string_view.
  for (auto [key, line] : lines) {
    if (skip.empty() || key != skip) out += line;
  }
  return out;
}

// `file` with the value of its line for `key` replaced.
std::string withValue(std::string file, const std::string& key, const std::string& value) {
  // The pattern's two-space indent and ": " match one key line; for unit_id the tcp line comes
  // first. Only the text up to the newline is replaced, so "  registers: [7, 8]\n" becomes "
  // registers: [1, 2]\n". A key absent from `file` makes replace throw std::out_of_range.
  const std::string line = "  " + key + ": ";
  const std::size_t at = file.find(line);
  return file.replace(at, file.find('\n', at) - at, line + value);
}

// The default record has no remote address, and its test is the first one validation runs.
TEST_F(BuildTest, NoFileNoOptionsNeedsAnAddress) {
  EXPECT_EQ(error(noFile({})), "TCP IP address is required (-tcp-ip or config file)");
}

// Apart from the four required values, each field comes from defaults().
TEST_F(BuildTest, NoFileGivesTheBuiltInDefaults) {
  auto r = noFile(kRequired);
  ASSERT_TRUE(r.ok()) << error(r);
  const Config& c = r.value();
  EXPECT_EQ(c.TCP.RemoteIP, "10.0.0.1");
  EXPECT_EQ(c.TCP.RemotePort, 502);
  EXPECT_EQ(c.TCP.UnitID, 1);
  EXPECT_EQ(c.TCP.Registers, (Ints{100, 101, 102}));
  EXPECT_EQ(c.TCP.PollInterval, "5s");
  EXPECT_EQ(c.RTU.Port, "/dev/ttyUSB0");
  EXPECT_EQ(c.RTU.Baudrate, 9600);
  EXPECT_EQ(c.RTU.Parity, "N");
  EXPECT_EQ(c.RTU.StopBits, 1);
  EXPECT_EQ(c.RTU.UnitID, 1);
  EXPECT_EQ(c.Server.Targets, (Ints{0, 1, 2}));
  EXPECT_EQ(c.Server.StoreSize, 1000);
  EXPECT_EQ(c.Server.LogLevel, "info");
}

// A fallback to defaults is shown by the poll interval of "5s". The last path fails because its
// parent directory does not exist.
TEST_F(BuildTest, UnreadableStatusMeansDefaults) {
  // An empty path, a missing file and a dangling link have no status.
  dir.write("target", "");
  // The link points to a name that is never created, so following it fails.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  for (const std::string& path :
       {std::string(), dir.file("absent.yaml"), dir.file("dangling"), dir.file("absent/x.yaml")}) {
    SCOPED_TRACE(path);
    auto r = build(required({"-config", path}));
    ASSERT_TRUE(r.ok()) << error(r);
    EXPECT_EQ(r->TCP.PollInterval, "5s");
  }
}

// With no options beyond -config, each field is the file's value, with nothing filled in from
// defaults().
TEST_F(BuildTest, FileGivesEveryValue) {
  auto r = withFile(fullFile(), {});
  ASSERT_TRUE(r.ok()) << error(r);
  const Config& c = r.value();
  EXPECT_EQ(c.TCP.RemoteIP, "192.168.1.5");
  EXPECT_EQ(c.TCP.RemotePort, 1502);
  EXPECT_EQ(c.TCP.UnitID, 3);
  EXPECT_EQ(c.TCP.Registers, (Ints{7, 8}));
  EXPECT_EQ(c.TCP.PollInterval, "2s");
  EXPECT_EQ(c.RTU.Port, "/dev/ttyS1");
  EXPECT_EQ(c.RTU.Baudrate, 19200);
  EXPECT_EQ(c.RTU.Parity, "E");
  EXPECT_EQ(c.RTU.StopBits, 2);
  EXPECT_EQ(c.RTU.UnitID, 4);
  EXPECT_EQ(c.Server.Targets, (Ints{10, 11}));
  EXPECT_EQ(c.Server.StoreSize, 500);
  EXPECT_EQ(c.Server.LogLevel, "debug");
}

TEST_F(BuildTest, OptionsOverTheFile) {
  // An option given with its default value leaves the file's value; any
  // other value, also one equal after normalisation, replaces it.
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Config&)> check;
  };
  // Options are compared with their defaults as parsed numbers: 0x1f6 is hex for 502, so the
  // file's 1502 stays, while the leading zero of "0502" makes it octal 5*64+2 = 322. An empty
  // -tcp-ip or -rtu-port equals its default and is dropped. "-poll-interval=" differs from "5s",
  // and validation lets the empty text through.
  const Case cases[] = {
      {{"-tcp-port", "502"}, [](const Config& c) { EXPECT_EQ(c.TCP.RemotePort, 1502); }},
      {{"-tcp-port", "0x1f6"}, [](const Config& c) { EXPECT_EQ(c.TCP.RemotePort, 1502); }},
      {{"-tcp-port", "0502"}, [](const Config& c) { EXPECT_EQ(c.TCP.RemotePort, 322); }},
      {{"-tcp-port", "503"}, [](const Config& c) { EXPECT_EQ(c.TCP.RemotePort, 503); }},
      {{"-tcp-unit", "1"}, [](const Config& c) { EXPECT_EQ(c.TCP.UnitID, 3); }},
      {{"-tcp-unit", "2"}, [](const Config& c) { EXPECT_EQ(c.TCP.UnitID, 2); }},
      {{"-rtu-unit", "247"}, [](const Config& c) { EXPECT_EQ(c.RTU.UnitID, 247); }},
      {{"-log-level", "info"}, [](const Config& c) { EXPECT_EQ(c.Server.LogLevel, "debug"); }},
      {{"-log-level", "INFO"}, [](const Config& c) { EXPECT_EQ(c.Server.LogLevel, "info"); }},
      {{"-rtu-parity", "N"}, [](const Config& c) { EXPECT_EQ(c.RTU.Parity, "E"); }},
      {{"-rtu-parity", "n"}, [](const Config& c) { EXPECT_EQ(c.RTU.Parity, "N"); }},
      {{"-rtu-parity", " o\t"}, [](const Config& c) { EXPECT_EQ(c.RTU.Parity, "O"); }},
      {{"-poll-interval", "5s"}, [](const Config& c) { EXPECT_EQ(c.TCP.PollInterval, "2s"); }},
      {{"-poll-interval="}, [](const Config& c) { EXPECT_EQ(c.TCP.PollInterval, ""); }},
      {{"-rtu-baudrate", "9600"}, [](const Config& c) { EXPECT_EQ(c.RTU.Baudrate, 19200); }},
      {{"-rtu-baudrate", "1"}, [](const Config& c) { EXPECT_EQ(c.RTU.Baudrate, 1); }},
      {{"-rtu-stopbits", "1"}, [](const Config& c) { EXPECT_EQ(c.RTU.StopBits, 2); }},
      {{"-store-size", "1000"}, [](const Config& c) { EXPECT_EQ(c.Server.StoreSize, 500); }},
      {{"-store-size", "-5"}, [](const Config& c) { EXPECT_EQ(c.Server.StoreSize, -5); }},
      {{"-tcp-ip", ""}, [](const Config& c) { EXPECT_EQ(c.TCP.RemoteIP, "192.168.1.5"); }},
      {{"-tcp-ip", "h"}, [](const Config& c) { EXPECT_EQ(c.TCP.RemoteIP, "h"); }},
      {{"-rtu-port", ""}, [](const Config& c) { EXPECT_EQ(c.RTU.Port, "/dev/ttyS1"); }},
      {{"-tcp-registers", "1,2", "-targets", "3,4"},
       [](const Config& c) {
         EXPECT_EQ(c.TCP.Registers, (Ints{1, 2}));
         EXPECT_EQ(c.Server.Targets, (Ints{3, 4}));
       }},
  };
  // Each case starts from the full file, whose values all differ from the option defaults, so a
  // kept value shows that the option was ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = withFile(fullFile(), c.args);
    ASSERT_TRUE(r.ok()) << error(r);
    c.check(r.value());
  }
}

// A key missing from the file leaves its field zero or empty, because defaults() is not the base
// when a file loads. "-tcp-unit 1" equals the option's default and is not applied, so the zero
// stays and fails, whereas 2 replaces it.
TEST_F(BuildTest, KeysMissingFromTheFileStayZero) {
  struct Case {
    const char* missing;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"remote_ip", {}, "TCP IP address is required (-tcp-ip or config file)"},
      {"registers", {}, "TCP registers list is required (-tcp-registers or config file)"},
      {"targets", {}, "target registers list is required (-targets or config file)"},
      {"port", {}, "RTU serial port is required (-rtu-port or config file)"},
      {"tcp.unit_id", {}, "invalid TCP unit ID: 0 (must be 1-247)"},
      {"tcp.unit_id", {"-tcp-unit", "1"}, "invalid TCP unit ID: 0 (must be 1-247)"},
      {"tcp.unit_id", {"-tcp-unit", "2"}, "(success)"},
      {"rtu.unit_id", {}, "invalid RTU unit ID: 0 (must be 1-247)"},
      {"parity", {}, "invalid parity:  (expected 'N', 'E', or 'O')"},
      {"stop_bits", {}, "invalid stop bits: 0 (expected 1 or 2)"},
      {"log_level", {}, "invalid log level:  (expected 'debug', 'info', 'warn', or 'error')"},
      {"remote_port", {}, "(success)"},
      {"poll_interval", {}, "(success)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    EXPECT_EQ(error(withFile(fullFile(c.missing), c.args)), c.error);
  }
  // The missing port stays 0, since validation has no port test, and the rest of the file still
  // applies.
  auto r = withFile(fullFile("remote_port"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TCP.RemotePort, 0);
  EXPECT_EQ(r->TCP.PollInterval, "2s");
}

TEST_F(BuildTest, TCPRegistersFromTheFileMustFit16Bits) {
  // The file's lists decode to any 64-bit value; validation holds the TCP
  // registers to what a request can address, as the option is held.
  struct Case {
    const char* registers;  // the file's tcp.registers, two elements to pair with the targets
    const char* targets;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"[0, 65535]", "[10, 11]", {}, "(success)"},
      {"[65636, 7]", "[10, 11]", {}, "invalid TCP registers: value out of 16-bit range: 65636"},
      {"[-1, 0]", "[10, 11]", {}, "invalid TCP registers: value out of 16-bit range: -1"},
      {"[400001, 7]", "[10, 11]", {}, "invalid TCP registers: value out of 16-bit range: 400001"},
      {"[7, 65536]", "[10, 11]", {}, "invalid TCP registers: value out of 16-bit range: 65536"},
      // The first one in configured order is named.
      {"[70000, -5]", "[10, 11]", {}, "invalid TCP registers: value out of 16-bit range: 70000"},
      {"[9223372036854775807, 0]", "[10, 11]", {},
       "invalid TCP registers: value out of 16-bit range: 9223372036854775807"},
      {"[-9223372036854775808, 0]", "[10, 11]", {},
       "invalid TCP registers: value out of 16-bit range: -9223372036854775808"},
      // Right after the test that the list is there: before the targets'
      // tests and the count test.
      {"[65636, 7]", "[]", {}, "invalid TCP registers: value out of 16-bit range: 65636"},
      {"[65636, 7]", "[10]", {}, "invalid TCP registers: value out of 16-bit range: 65636"},
      {"[65636, 7]", "[10, 11]", {"-rtu-stopbits", "3"}, "invalid TCP registers: value out of 16-bit range: 65636"},
      // An option's list replaces the file's before validation.
      {"[65636, 7]", "[10, 11]", {"-tcp-registers", "1,2"}, "(success)"},
      // Targets are the start-up values step's to check against the store.
      {"[1, 2]", "[70000, -1]", {}, "(success)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.registers) + " " + c.targets);
    // Starts from the full file, whose two targets are replaced too so that the list lengths can
    // be chosen per case.
    EXPECT_EQ(error(withFile(withValue(withValue(fullFile(), "registers", c.registers), "targets", c.targets), c.args)),
              c.error);
  }
}

// The shown order of tests is address, TCP registers, targets and serial port, then the unit IDs,
// parity, stop bits and log level. The presence tests only refuse empty text, so " " passes. Unit
// IDs are checked as 64-bit numbers before any cut, so 257 fails.
TEST_F(BuildTest, Validation) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"-tcp-ip", "x"}, "TCP registers list is required (-tcp-registers or config file)"},
      {{"-tcp-ip", "x", "-tcp-registers", "1"}, "target registers list is required (-targets or config file)"},
      {{"-tcp-ip", "x", "-tcp-registers", "1", "-targets", "1"},
       "RTU serial port is required (-rtu-port or config file)"},
      {{"-tcp-ip", " ", "-tcp-registers", "1", "-targets", "1", "-rtu-port", " "}, "(success)"},
      {{"-targets", "0,1"}, "number of TCP registers (3) must match number of targets (2)"},
      {{"-tcp-unit", "300"}, "invalid TCP unit ID: 300 (must be 1-247)"},
      {{"-tcp-unit", "256"}, "invalid TCP unit ID: 256 (must be 1-247)"},
      {{"-tcp-unit", "-1"}, "invalid TCP unit ID: -1 (must be 1-247)"},
      {{"-tcp-unit", "0"}, "invalid TCP unit ID: 0 (must be 1-247)"},
      {{"-tcp-unit", "257"}, "invalid TCP unit ID: 257 (must be 1-247)"},  // 1 once cut to 8 bits
      {{"-rtu-unit", "247"}, "(success)"},
      {{"-rtu-unit", "248"}, "invalid RTU unit ID: 248 (must be 1-247)"},
      {{"-rtu-unit", "-9223372036854775808"}, "invalid RTU unit ID: -9223372036854775808 (must be 1-247)"},
      {{"-rtu-parity", "even"}, "invalid parity: even (expected 'N', 'E', or 'O')"},
      {{"-rtu-parity", " e "}, "(success)"},
      {{"-rtu-parity", ""}, "invalid parity:  (expected 'N', 'E', or 'O')"},
      {{"-rtu-stopbits", "0"}, "invalid stop bits: 0 (expected 1 or 2)"},
      {{"-rtu-stopbits", "3"}, "invalid stop bits: 3 (expected 1 or 2)"},
      {{"-log-level", "Debug"}, "(success)"},
      {{"-log-level", " info"}, "invalid log level:  info (expected 'debug', 'info', 'warn', or 'error')"},
      {{"-log-level", "verbose"}, "invalid log level: verbose (expected 'debug', 'info', 'warn', or 'error')"},
      {{"-log-level", "\xc4\xb1nfo"}, "(success)"},  // info with a dotless i
      // The first failing test wins.
      {{"-tcp-unit", "0", "-rtu-unit", "0", "-rtu-parity", "x", "-rtu-stopbits", "9"},
       "invalid TCP unit ID: 0 (must be 1-247)"},
      {{"-rtu-parity", "x", "-rtu-stopbits", "9", "-log-level", "x"}, "invalid parity: x (expected 'N', 'E', or 'O')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::vector<std::string> args = c.args;
    // A case that starts with -tcp-ip brings its own required values; any other is appended to
    // kRequired.
    if (c.args[0] != "-tcp-ip") args = required(c.args);
    EXPECT_EQ(error(noFile(args)), c.error);
  }
}

// Parity is trimmed and upper-cased, and the log level is lower-cased but not trimmed, which is
// why " info" fails in Validation.
TEST_F(BuildTest, Normalisation) {
  struct Case {
    std::vector<std::string> args;
    const char* parity;
    const char* level;
  };
  const Case cases[] = {
      {{"-rtu-parity", " e "}, "E", "info"},
      {{"-rtu-parity", "\xe3\x80\x80o\xc2\x85"}, "O", "info"},  // U+3000 and U+0085 are trimmed
      {{"-log-level", "WARN"}, "N", "warn"},
      {{"-log-level", "Warn"}, "N", "warn"},
      {{"-log-level", "Debug"}, "N", "debug"},
      {{"-log-level", "eRRoR"}, "N", "error"},
      // Upper-cases to INFO, but its own lower case keeps the dotless i.
      {{"-log-level", "\xc4\xb1nfo"}, "N", "\xc4\xb1nfo"},
      {{"-log-level", "\xc4\xb1NFO"}, "N", "\xc4\xb1nfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = noFile(required(c.args));
    ASSERT_TRUE(r.ok()) << error(r);
    EXPECT_EQ(r->RTU.Parity, c.parity);
    EXPECT_EQ(r->Server.LogLevel, c.level);
  }
}

// Each list's error carries the option's prefix. The TCP list is parsed first, so its error is
// reported when both lists are bad.
TEST_F(BuildTest, ListOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"-tcp-ip=x", "-rtu-port=p", "-tcp-registers", "5,6,7", "-targets", "0, 1 ,2"}, "(success)"},
      {{"-tcp-ip=x", "-rtu-port=p", "-tcp-registers", "5,6,7", "-targets", "1,,2"},
       "invalid target registers: invalid int ''"},
      {{"-tcp-ip=x", "-rtu-port=p", "-tcp-registers", "5", "-targets", "70000"},
       "invalid target registers: value out of 16-bit range: 70000"},
      {{"-tcp-ip=x", "-rtu-port=p", "-tcp-registers", "5", "-targets", " "}, "invalid target registers: empty list"},
      {{"-tcp-registers", "abc", "-targets", "xyz"}, "invalid TCP registers: invalid int 'abc'"},
      // A bad list is reported before validation looks at anything.
      {{"-tcp-unit", "0", "-tcp-registers", "-1"}, "invalid TCP registers: value out of 16-bit range: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(error(noFile(c.args)), c.error);
  }
  // Spaces around the items of the targets list do not end up in the stored values.
  auto r = noFile(required({"-targets", "0, 1 ,2"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Server.Targets, (Ints{0, 1, 2}));
}

TEST_F(BuildTest, FileErrorsAreWrappedWithThePath) {
  const std::string empty = dir.write("empty.yaml", "");
  EXPECT_EQ(error(build(required({"-config", empty}))),
            "failed to load config from " + empty + ": failed to decode YAML config: EOF");
  // The options do not rescue a file that fails.
  const std::string bad = dir.write("bad.yaml", "tcp:\n  unit_id: 300\n");
  // The file fails as it is decoded, because 300 does not fit the uint8 field, so -tcp-unit never
  // gets a chance to replace it.
  EXPECT_EQ(error(build(required({"-config", bad, "-tcp-unit", "5"}))),
            "failed to load config from " + bad +
                ": failed to decode YAML config: yaml: unmarshal errors:\n"
                "  line 2: cannot unmarshal !!int `300` into uint8");
  // A directory has a status, so it is loaded, and reading it fails.
  EXPECT_EQ(error(build(required({"-config", dir.path()}))), "failed to load config from " + dir.path() +
                                                                 ": failed to decode YAML config: read " + dir.path() +
                                                                 ": is a directory");
  // A lone document start marker gives an all-zero record.
  EXPECT_EQ(error(withFile("---\n", {})), "TCP IP address is required (-tcp-ip or config file)");
  // 250 fits in 8 bits and decodes, so this one fails in validation and not in loading.
  EXPECT_EQ(error(withFile("tcp:\n  unit_id: 250\n", required({}))), "invalid TCP unit ID: 250 (must be 1-247)");
}

// rfind(..., 0) == 0 is a prefix test: the text must start with the heading and a USAGE line that
// uses the name as passed.
TEST(Usage, ListingFollowsTheTcpHeadingAndUsesTheProgramName) {
  flags::FlagSet options = newFlagSet("./x");
  std::string u = usageText("./x", options);
  EXPECT_EQ(u.rfind("REV Ididiv Erirav (tervane) - Bridges Modbus TCP polling to RTU serial interface\n\nUSAGE:\n"
                    "  ./x [OPTIONS]\n\n",
                    0),
            0u);
  // The option listing from the FlagSet must sit between the TCP section's sentence and the RTU
  // heading.
  EXPECT_NE(u.find("  These options configure the TCP client that polls a remote Modbus device.\n\n" +
                   options.defaults() + "\nRTU CONFIGURATION (Local Serial Server):\n"),
            std::string::npos);
  // The example lines also use the program name as passed.
  EXPECT_NE(u.find("  ./x -config=myconfig.yaml -tcp-ip=10.0.0.50 -poll-interval=10s\n\n"), std::string::npos);
  // The text must end with an "s" and a blank line, so nothing may follow the last line of text.
  EXPECT_EQ(u.substr(u.size() - 3), "s\n\n");
}

}  // namespace
}  // namespace tervane::config
