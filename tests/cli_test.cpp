// The command line of the built binary: usage text, the option parser's
// messages and exit statuses, -version, and configuration errors as the
// entry point prints them. Every case runs in a fresh directory, so no
// tervane.yaml is found there unless the case writes one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"
#include "version/version.h"

namespace tervane {
namespace {

using harness::Exit;
using harness::RunResult;
using harness::TempDir;

// The usage text for the program name `p` (the "%s" below), written out in
// full here so that the binary's text is compared byte for byte with an
// independent copy.
std::string usage(const std::string& p) {
  std::string u =
      "REV Ididiv Erirav (tervane) - Bridges Modbus TCP polling to RTU serial interface\n"
      "\n"
      "USAGE:\n"
      "  %s [OPTIONS]\n"
      "\n"
      "DESCRIPTION:\n"
      "  This program polls holding registers from a Modbus TCP device and makes the data\n"
      "  available via a Modbus RTU server on a serial interface. This allows legacy RTU\n"
      "  devices to access data from modern TCP devices.\n"
      "\n"
      "CONFIGURATION:\n"
      "  The application supports configuration via YAML file and command line arguments.\n"
      "  Command line arguments take priority over YAML configuration values.\n"
      "  Default config file: tervane.yaml (use -config to specify different path)\n"
      "\n"
      "TCP CONFIGURATION (Remote Device Polling):\n"
      "  These options configure the TCP client that polls a remote Modbus device.\n"
      "\n"
      "  -config string\n"
      "    \tPath to YAML configuration file (default \"tervane.yaml\")\n"
      "  -log-level string\n"
      "    \tLog level: 'debug', 'info', 'warn', 'error' (default \"info\")\n"
      "  -poll-interval string\n"
      "    \tHow often to poll TCP device (e.g., '5s', '1m', '30s') (default \"5s\")\n"
      "  -rtu-baudrate int\n"
      "    \tSerial baudrate (9600, 19200, 38400, 115200) (default 9600)\n"
      "  -rtu-parity string\n"
      "    \tSerial parity: 'N' (None), 'E' (Even), 'O' (Odd) (default \"N\")\n"
      "  -rtu-port string\n"
      "    \tSerial port for RTU server (e.g., '/dev/ttyUSB0', 'COM1')\n"
      "  -rtu-stopbits int\n"
      "    \tSerial stop bits (1 or 2) (default 1)\n"
      "  -rtu-unit int\n"
      "    \tModbus unit ID for RTU server (1-247) (default 1)\n"
      "  -store-size int\n"
      "    \tTotal number of registers in internal store (default 1000)\n"
      "  -targets string\n"
      "    \tComma-separated list of input register addresses where TCP data will be stored\n"
      "  -tcp-ip string\n"
      "    \tIP address of the Modbus TCP device to poll\n"
      "  -tcp-port int\n"
      "    \tTCP port of the Modbus TCP device (default 502)\n"
      "  -tcp-registers string\n"
      "    \tComma-separated list of holding register addresses to read from TCP device\n"
      "  -tcp-unit int\n"
      "    \tModbus unit ID for TCP requests (1-247) (default 1)\n"
      "  -version\n"
      "    \tShow version information and exit\n"
      "\n"
      "RTU CONFIGURATION (Local Serial Server):\n"
      "  These options configure the RTU server that provides data over serial.\n"
      "\n"
      "\n"
      "SERVER CONFIGURATION (General Settings):\n"
      "  General application settings and data mapping configuration.\n"
      "\n"
      "EXAMPLES:\n"
      "  # Using command line arguments only\n"
      "  %s -tcp-ip=192.168.1.100 -tcp-registers=100,101,102 -targets=0,1,2 -rtu-port=/dev/ttyUSB0\n"
      "\n"
      "  # Using YAML config file\n"
      "  %s -config=myconfig.yaml\n"
      "\n"
      "  # Using YAML config with command line overrides\n"
      "  %s -config=myconfig.yaml -tcp-ip=10.0.0.50 -poll-interval=10s\n"
      "\n";
  // Each "%s" is replaced in place and the search resumes just past the inserted name, so a name
  // that itself contains "%s" is not replaced again. The text has four placeholders: the USAGE
  // line and the three examples.
  for (std::size_t at = 0; (at = u.find("%s", at)) != std::string::npos; at += p.size()) u.replace(at, 2, p);
  return u;
}

// gtest builds a new fixture for each test, so each test gets its own TempDir. The cases inside
// one test share it, which is why later cases in a test overwrite the same tervane.yaml or add
// files beside it.
class CliTest : public ::testing::Test {
 protected:
  // Runs the binary as "tervane" in the case's own directory.
  RunResult run(const std::vector<std::string>& args) {
    harness::Options o;
    o.cwd = dir.path();
    o.argv0 = "tervane";
    // argv0 fixes the program name to "tervane", so the usage text does not depend on where the
    // binary was built. UsageNamesTheProgramAsInvoked leaves argv0 unset to see the other case.
    auto r = harness::run(harness::tervaneBinary(), args, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // If the launch itself failed, an empty RunResult comes back after the nonfatal failure is
    // recorded, so the caller's comparisons fail too rather than reading an error value.
    if (!r.ok()) return {};
    // A timed-out run still returns its result, so the case's assertions show whatever was printed
    // before the limit.
    EXPECT_FALSE(r->timedOut) << "tervane did not finish: " << r->err;
    return r.value();
  }

  TempDir dir;
};

// Labels the SCOPED_TRACE of each table case. The separator depends on s being non-empty, so an
// empty leading argument adds nothing and the next one starts the label.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST_F(CliTest, HelpPrintsTheUsageTextAndSucceeds) {
  // A help request ends parsing with status 0 and the usage on stderr, even after a valid option,
  // after -version, or given the value "=1". -version is therefore acted on only once the whole
  // command line has been parsed.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-tcp-port", "7", "-h"}, {"-version", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    RunResult r = run(args);
    // The second field of Exit is the signal; the FIFO test below expects Exit{-1, SIGTERM} for a
    // killed process.
    EXPECT_EQ(r.exit, (Exit{0, 0}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage("tervane"));
  }
}

TEST_F(CliTest, UsageNamesTheProgramAsInvoked) {
  harness::Options o;
  o.cwd = dir.path();
  // Options leaves argv0 unset here and the expected text names tervaneBinary(). This checks that
  // the name in all four places follows how the binary was invoked.
  auto r = harness::run(harness::tervaneBinary(), {"-h"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->err, usage(harness::tervaneBinary()));
}

TEST_F(CliTest, MalformedCommandLinesPrintTheMessageThenTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Every case ends with status 2, and the message comes before the usage text. A double-dash form
  // is reported with one dash. A number too large for the option reports range rather than parse.
  // An unknown option is reported even when -h or -version comes with it.
  const Case cases[] = {
      {{"-store-size"}, "flag needs an argument: -store-size"},
      {{"-tcp-port", "abc"}, "invalid value \"abc\" for flag -tcp-port: parse error"},
      {{"-tcp-port", "1.5"}, "invalid value \"1.5\" for flag -tcp-port: parse error"},
      {{"--tcp-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -tcp-port: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-version", "-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-nosuch", "-h"}, "flag provided but not defined: -nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit, (Exit{2, 0}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + usage("tervane"));
  }
}

TEST_F(CliTest, VersionPrintsTheVersionLine) {
  // A file that would fail to load and values that would fail validation do
  // not matter: -version is answered first.
  dir.write("tervane.yaml", "");
  // "-version false" still prints, because a boolean option does not take the next argument as its
  // value. "stray" ends parsing, so the "-h" after it is never seen. An invalid unit, an invalid
  // parity and a missing -config file are all passed over.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version=true"},
      {"-version", "false"},
      {"-version", "stray", "-h"},
      {"-tcp-unit", "999", "-rtu-parity", "x", "-version"},
      {"-config", "/nonexistent/x.yaml", "-version"},
  };
  // Pins only the shape of the line. Group 1 captures the timestamp, which is the one part the
  // test cannot predict.
  const std::regex line(
      R"([^ ]+ \([^)]*\) built on (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[[a-z]+\] with \S+ \S+ for linux/[a-z0-9]+\n)");
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    RunResult r = run(args);
    EXPECT_EQ(r.exit, (Exit{0, 0}));
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    // The date is the time at which the binary was linked, its own; every
    // other text is this test's too.
    version::Info want = version::Get();
    // Only the date comes from the output. Every other field comes from version::Get() and
    // String(), so a change in either shows up here as a mismatch.
    want.Date = m[1];
    EXPECT_EQ(r.out, want.String() + "\n");
#if defined(__x86_64__)
    // On x86-64 builds the architecture must be spelled amd64.
    EXPECT_NE(r.out.find(" for linux/amd64\n"), std::string::npos) << r.out;
#endif
  }
}

TEST_F(CliTest, ConfigurationErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // req holds the four settings that validation requires, so each with() case fails only on the
  // option it adds.
  const std::vector<std::string> req = {"-tcp-ip=10.0.0.1", "-tcp-registers=1,2", "-targets=3,4",
                                        "-rtu-port=/dev/null"};
  // Added options come after req, so they replace the earlier value. For example, "-targets 1"
  // replaces "3,4" and leaves two registers against one target.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = req;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // "-tcp-ip -rtu-port" makes "-rtu-port" the IP, so the next missing setting is the registers
  // list. In the "abc"/"xyz" case the registers are checked before the targets.
  const Case cases[] = {
      {{}, "TCP IP address is required (-tcp-ip or config file)"},
      {{"-version=0"}, "TCP IP address is required (-tcp-ip or config file)"},
      // Parsing ends at the first argument that is not an option, or after "--".
      {{"x", "-tcp-ip", "10.0.0.1"}, "TCP IP address is required (-tcp-ip or config file)"},
      {{"--", "-tcp-ip", "10.0.0.1"}, "TCP IP address is required (-tcp-ip or config file)"},
      {{"-tcp-ip", "-rtu-port"}, "TCP registers list is required (-tcp-registers or config file)"},
      {with({"-targets", "1"}), "number of TCP registers (2) must match number of targets (1)"},
      {with({"-tcp-unit", "300"}), "invalid TCP unit ID: 300 (must be 1-247)"},
      {with({"-rtu-unit", "-1"}), "invalid RTU unit ID: -1 (must be 1-247)"},
      {with({"-rtu-parity", "even"}), "invalid parity: even (expected 'N', 'E', or 'O')"},
      {with({"-rtu-stopbits", "0"}), "invalid stop bits: 0 (expected 1 or 2)"},
      {with({"-log-level", " info"}), "invalid log level:  info (expected 'debug', 'info', 'warn', or 'error')"},
      {with({"-tcp-registers", "abc", "-targets", "xyz"}), "invalid TCP registers: invalid int 'abc'"},
      {with({"-targets", " "}), "invalid target registers: empty list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    RunResult r = run(c.args);
    // Configuration errors exit with status 1 and print one "Error:" line to stderr with no usage
    // text, unlike the status 2 of command-line errors.
    EXPECT_EQ(r.exit, (Exit{1, 0}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to parse configuration: " + c.error + "\n");
  }
}

TEST_F(CliTest, FileErrors) {
  // The default file is looked for in the working directory.
  dir.write("tervane.yaml", "# nothing but a comment\n");
  // A file holding only a comment decodes as end of input, which is an error. A lone "---" further
  // down is not.
  RunResult r = run({});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err,
            "Error: failed to parse configuration: failed to load config from tervane.yaml: "
            "failed to decode YAML config: EOF\n");

  // Both type errors are reported in one message, one line each, with their YAML line numbers.
  const std::string bad = dir.write("bad.yaml", "tcp:\n  remote_port: '502'\n  unit_id: 300\n");
  r = run({"-config", bad});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err, "Error: failed to parse configuration: failed to load config from " + bad +
                       ": failed to decode YAML config: yaml: unmarshal errors:\n"
                       "  line 2: cannot unmarshal !!str `502` into int64\n"
                       "  line 3: cannot unmarshal !!int `300` into uint8\n");

  // A merge key takes only mappings.
  const std::string merge = dir.write("merge.yaml", "rtu:\n  port: p\n  <<: 9600\n");
  r = run({"-config", merge});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err, "Error: failed to parse configuration: failed to load config from " + merge +
                       ": failed to decode YAML config: yaml: line 3: cannot merge !!int `9600` into a mapping\n");

  // Only the prefix up to "line " is compared; the rest of the syntax message is not pinned.
  const std::string syntax = dir.write("syntax.yaml", "tcp:\n  remote_port: [1\n");
  r = run({"-config=" + syntax});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err.rfind("Error: failed to parse configuration: failed to load config from " + syntax +
                            ": failed to decode YAML config: yaml: line ",
                        0),
            0u)
      << r.err;

  // A directory opens but fails when read, so the error comes from the decoder rather than from
  // opening the file.
  r = run({"-config", dir.path()});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err, "Error: failed to parse configuration: failed to load config from " + dir.path() +
                       ": failed to decode YAML config: read " + dir.path() + ": is a directory\n");

  // A socket has a status but cannot be opened, even by root.
  const std::string sock = dir.file("sock");
  // s must stay open while tervane runs, so that the socket exists at the path and the open fails
  // on it instead of finding nothing there.
  fd::UniqueFd s = dir.bindSocket("sock");
  ASSERT_TRUE(s.valid());
  r = run({"-config", sock});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err, "Error: failed to parse configuration: failed to load config from " + sock +
                       ": failed to open config file " + sock + ": open " + sock + ": no such device or address\n");

  // A lone document start marker gives an all-zero record.
  dir.write("zero.yaml", "---\n");
  // The relative path resolves against dir, the working directory. The all-zero record loads, so
  // the first validation rule reports the missing IP.
  r = run({"-config", "zero.yaml"});
  EXPECT_EQ(r.err, "Error: failed to parse configuration: TCP IP address is required (-tcp-ip or config file)\n");
}

TEST_F(CliTest, RegistersFromTheFileOutside16BitsAreRefusedAsTheOptionRefusesThem) {
  // A request's start address has 16 bits: such a register would be read as
  // another one (65636 as 100, -1 as 65535), so nothing may start.
  struct Case {
    const char* registers;
    const char* targets;
    const char* shown;
  };
  const Case cases[] = {
      {"[65636]", "[0]", "65636"},
      {"[-1, 0]", "[0, 1]", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registers);
    // The file supplies every required setting, so only the register range can fail. Validation
    // stops start-up before the absent tty is ever opened.
    dir.write("tervane.yaml", std::string("tcp:\n  remote_ip: 127.0.0.1\n  unit_id: 1\n  registers: ") +
                                  c.registers + "\n  poll_interval: 1s\nrtu:\n  port: " + dir.file("no-such-tty") +
                                  "\n  parity: N\n  stop_bits: 1\n  unit_id: 1\nserver:\n  targets: " + c.targets +
                                  "\n  log_level: debug\n");
    RunResult r = run({});
    EXPECT_EQ(r.exit, (Exit{1, 0}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              std::string("Error: failed to parse configuration: invalid TCP registers: value out of 16-bit range: ") +
                  c.shown + "\n");
  }
}

TEST_F(CliTest, NoFileMeansDefaultsWithoutAMessage) {
  // An empty -config and a missing file both mean defaults. The empty tervane.yaml would fail with
  // EOF if it were read, so the stop-bits error shows that neither run read it.
  for (const char* config : {"-config=", "-config=absent.yaml"}) {
    SCOPED_TRACE(config);
    dir.write("tervane.yaml", "");  // would fail if it were read
    // Stop bits 3 is a validation error, which ends the run before any serial line is needed.
    RunResult r = run({config, "-tcp-ip=h", "-tcp-registers=1", "-targets=0", "-rtu-port=p", "-rtu-stopbits=3"});
    EXPECT_EQ(r.exit, (Exit{1, 0}));
    EXPECT_EQ(r.err, "Error: failed to parse configuration: invalid stop bits: 3 (expected 1 or 2)\n");
  }
}

TEST_F(CliTest, LoggerRefusesTheDotlessInfo) {
  // The level passes validation (it upper-cases to INFO) but is no level the
  // logger knows.
  RunResult r = run({"-tcp-ip=h", "-tcp-registers=1", "-targets=0", "-rtu-port=p", "-log-level=\xc4\xb1nfo"});
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: failed to setup logger: ", 0), 0u) << r.err;
}

TEST_F(CliTest, FileAndOptionsReachStartUp) {
  // What comes after the start record needs a serial line; only the record
  // that follows a successful parse is looked at here.
  dir.write("tervane.yaml",
            "tcp:\n  remote_ip: 10.9.8.7\n  remote_port: 1502\n  unit_id: 1\n  registers: [1]\n"
            "  poll_interval: 1h\nrtu:\n  port: " +
                dir.file("no-such-tty") +
                "\n  baudrate: 19200\n  parity: e\n  stop_bits: 1\n  unit_id: 1\n"
                "server:\n  targets: [0]\n  store_size: 10\n  log_level: info\n");
  harness::Options o;
  o.cwd = dir.path();
  // The expected record shows that "-tcp-port 502" leaves the file's 1502 in place, since 502 is
  // the option's default, while "-rtu-baudrate 4800" differs from its default of 9600 and replaces
  // the file's 19200.
  auto started = harness::Process::start(harness::tervaneBinary(), {"-tcp-port", "502", "-rtu-baudrate", "4800"}, o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process p = std::move(started).value();
  auto line = p.waitForLineContaining("msg=\"Starting REV Ididiv Erirav\"", std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value()) << "stdout:\n" << p.out() << "\nstderr:\n" << p.err();
  EXPECT_NE(line->find(" tcp_ip=10.9.8.7 tcp_port=1502 "), std::string::npos) << *line;
  EXPECT_NE(line->find(" rtu_baudrate=4800 "), std::string::npos) << *line;
  // The serial port does not exist, and only the start record matters, so the process is killed.
  // The test checks only that it ended, not how.
  p.signal(SIGKILL);
  EXPECT_TRUE(p.wait(std::chrono::seconds(10)).has_value());
}

TEST_F(CliTest, MergeKeysOfTheFileReachStartUp) {
  // Every setting of the line comes through merges: without them the parity
  // would stay empty and start-up would end at validation.
  auto pty = peers::Pty::open();
  // A real pseudo-terminal end lets the RTU server start. The free port has no listener, so the
  // initial poll fails, as the awaited records expect.
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto refused = peers::freePort();
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  const std::string port = std::to_string(refused.value());
  // Keys written in a mapping win over merged ones (rtu unit_id 3, not 9). In a merged list the
  // earlier mapping wins (parity O, not E). A merge at the top level supplies the whole server
  // section.
  dir.write("tervane.yaml",
            "device: &device {remote_ip: 127.0.0.1, remote_port: " + port + ", unit_id: 1}\n"
            "line: &line {baudrate: 19200, parity: E, stop_bits: 2, unit_id: 9}\n"
            "tcp:\n  registers: [1]\n  <<: *device\n  poll_interval: 1h\n"
            "rtu:\n  unit_id: 3\n  <<: [{port: " + pty->path() + ", parity: O}, *line]\n"
            "<<: {server: {targets: [0], log_level: info}}\n");
  // No options are given, so every setting comes from the tervane.yaml in dir.
  auto started = peers::startBridge(dir, {});
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();
  EXPECT_TRUE(peers::awaitLines(
      bridge, {logline::record("Starting REV Ididiv Erirav", {{"tcp_ip", "127.0.0.1"},
                                                              {"tcp_port", port},
                                                              {"rtu_port", pty->path()},
                                                              {"rtu_baudrate", "19200"},
                                                              {"poll_interval", "1h"}}),
               logline::record("RTU server started", {{"baudrate", "19200"},
                                                      {"parity", "O"},
                                                      {"stop_bits", "2"},
                                                      {"unit_id", "3"}}),
               logline::record("Initial poll failed"), logline::record("REV Ididiv Erirav started successfully")}))
      << peers::dump(bridge);
  // Once running, SIGTERM is handled: exit status 0 and empty stderr. Compare the default action
  // while the process is still waiting on the FIFO, below.
  ASSERT_TRUE(bridge.signal(SIGTERM));
  EXPECT_EQ(bridge.wait(peers::kBound), (Exit{0, 0})) << peers::dump(bridge);
  EXPECT_EQ(bridge.err(), "");
}

TEST_F(CliTest, ConfigFromAFifoIsReadOnceItsWriterComes) {
  // The writer opens the FIFO only once the bridge waits in its open: a
  // bridge that opened without waiting would find no writer and take the
  // FIFO for an empty file.
  const std::string fifo = dir.file("config.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  harness::Options o;
  o.cwd = dir.path();
  auto started = harness::Process::start(harness::tervaneBinary(), {"-config", fifo}, o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process p = std::move(started).value();
  // Start-up is one thread until the configuration is read.
  const bool waited = harness::awaitBlockedInSyscall("/proc/" + std::to_string(p.pid()), SYS_openat,
                                                     std::chrono::seconds(20));
  // A reader waiting in its open counts, so this open does not wait for one.
  fd::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (w.valid()) {
    const std::string text = "tcp:\n  remote_ip: 10.9.8.6\n  unit_id: 1\n  registers: [1]\n  poll_interval: 1h\n"
                             "rtu:\n  port: " + dir.file("no-such-tty") +
                             "\n  parity: N\n  stop_bits: 1\n  unit_id: 1\n"
                             "server:\n  targets: [0]\n  log_level: info\n";
    EXPECT_EQ(::write(w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the writer gives the bridge end of file after the text, which ends its read of the
    // configuration.
    w.reset();
  }
  // This is checked only after the write, so that the process is released before the test fails.
  if (!waited) {
    // Waiting for the process first means the failure message shows its complete output.
    p.wait(std::chrono::seconds(10));
    FAIL() << "the bridge did not wait for the FIFO's writer\nstdout:\n" << p.out() << "\nstderr:\n" << p.err();
  }
  auto line = p.waitForLineContaining("msg=\"Starting REV Ididiv Erirav\"", std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value()) << "stdout:\n" << p.out() << "\nstderr:\n" << p.err();
  EXPECT_NE(line->find(" tcp_ip=10.9.8.6 "), std::string::npos) << *line;
  p.signal(SIGKILL);
  EXPECT_TRUE(p.wait(std::chrono::seconds(10)).has_value());

  // While it waits, the signals are not yet subscribed: their default action
  // ends the bridge.
  started = harness::Process::start(harness::tervaneBinary(), {"-config", fifo}, o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process waiting = std::move(started).value();
  ASSERT_TRUE(harness::awaitBlockedInSyscall("/proc/" + std::to_string(waiting.pid()), SYS_openat,
                                             std::chrono::seconds(20)));
  waiting.signal(SIGTERM);
  // The process was ended by SIGTERM itself rather than exiting with a status, and it printed
  // nothing on either stream.
  EXPECT_EQ(waiting.wait(std::chrono::seconds(10)), (Exit{-1, SIGTERM}));
  EXPECT_EQ(waiting.out(), "");
  EXPECT_EQ(waiting.err(), "");
}

}  // namespace
}  // namespace tervane
