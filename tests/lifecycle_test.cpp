// Start-up, the workers and the stop of the built bridge: start-up failures
// and how they are reported, the store's size, the start-up values, the
// orderly stop on SIGINT and SIGTERM, and a serial device that cannot be
// opened. Every case runs in a directory of its own, against a pseudo-terminal
// for the serial line and a TCP port that refuses connections unless a case
// needs a device.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testing/proc_fields.h"
#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Exit;
using harness::TempDir;
using logline::record;
using peers::kBound;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Options as name/value pairs, so that a case replaces a value instead of
// repeating an option.
using Flags = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> argv(Flags base, const Flags& overrides) {
  for (const auto& [name, value] : overrides) {
    bool replaced = false;
    for (auto& [n, v] : base) {
      if (n == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(name, value);
  }
  std::vector<std::string> args;
  for (const auto& [name, value] : base) args.push_back(name + "=" + value);
  return args;
}

// A bridge that polls a port without a listener once an hour, so that after
// its first, failed poll the poller only waits for its next tick.
Flags quietBridge(int tcpPort, const std::string& rtuPort) {
  return {{"-tcp-ip", "127.0.0.1"}, {"-tcp-port", std::to_string(tcpPort)},
          {"-tcp-registers", "1"},  {"-targets", "0"},
          {"-rtu-port", rtuPort},   {"-poll-interval", "1h"},
          {"-log-level", "debug"}};
}

// A complete configuration file; `server` holds the lines of its server
// section. `rtuPort` and `remoteIp` stand in the file as given, so a case
// may quote them.
std::string configFile(int tcpPort, const std::string& rtuPort, const std::string& server,
                       const std::string& remoteIp = "127.0.0.1") {
  return "tcp:\n  remote_ip: " + remoteIp + "\n  remote_port: " + std::to_string(tcpPort) +
         "\n  unit_id: 1\n  registers: [1]\n  poll_interval: 1h\n"
         "rtu:\n  port: " +
         rtuPort + "\n  baudrate: 9600\n  parity: N\n  stop_bits: 1\n  unit_id: 1\nserver:\n" + server;
}

class LifecycleTest : public peers::QuietBridgeTest {
 protected:
  harness::RunResult runToEnd(const std::vector<std::string>& args) {
    harness::Options o;
    o.cwd = dir.path();
    o.timeout = kBound;
    auto r = harness::run(harness::tervaneBinary(), args, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timedOut) << "stdout:\n" << r->out << "\nstderr:\n" << r->err;
    return r.value();
  }
};

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

TEST_F(LifecycleTest, StartUpFailuresAreReportedOnceAndNoWorkerStarts) {
  struct Case {
    const char* name;
    Flags flags;
    std::string serverSection;  // non-empty: a configuration file instead of options
    std::string err;            // the whole of standard error, or a text it contains
    bool exact;
    std::vector<std::pair<std::string, Attrs>> records;  // each present on standard output
    bool testDataWritten;                                // "Initialized test data in registers" present
  };
  const std::string dataErr = "Error: failed to initialize test data: failed to initialize test data at register ";
  const Case cases[] = {
      {"target equal to the store size",
       {{"-targets", "1000"}},
       "",
       dataErr + "1000\n",
       true,
       {{"Starting REV Ididiv Erirav", {}},
        {"Initialized register store", {{"size", "1000"}}},
        {"Register set failed: address out of bounds", {{"addr", "1000"}, {"store_size", "1000"}}}},
       false},
      {"second target outside the store",
       {{"-tcp-registers", "1,2"}, {"-targets", "999,1000"}},
       "",
       dataErr + "1000\n",
       true,
       {{"Register set successful", {{"addr", "999"}, {"value", "1000"}}},
        {"Register set failed: address out of bounds", {{"addr", "1000"}}}},
       false},
      {"negative target from the file",
       {},
       "  targets: [-3]\n  store_size: 1000\n  log_level: debug\n",
       dataErr + "-3\n",
       true,
       {{"Register set failed: address out of bounds", {{"addr", "-3"}}}},
       false},
      {"poll interval not a duration",
       {{"-poll-interval", "abc"}},
       "",
       "Error: invalid poll interval 'abc': time: invalid duration \"abc\"\n",
       true,
       {{"Starting REV Ididiv Erirav", {{"poll_interval", "abc"}}}},
       true},
      {"zero poll interval", {{"-poll-interval", "0s"}}, "", "'0s'", false, {}, true},
      {"negative poll interval", {{"-poll-interval", "-5s"}}, "", "'-5s'", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.serverSection.empty()) {
      args = argv(quietBridge(refusedPort, dir.file("tty")), c.flags);
    } else {
      dir.write("tervane.yaml", configFile(refusedPort, dir.file("tty"), c.serverSection));
    }
    harness::RunResult r = runToEnd(args);
    EXPECT_EQ(r.exit, (Exit{1, 0}));
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    std::vector<std::string> lines = linesOf(r.out);
    for (const auto& [msg, attrs] : c.records) {
      EXPECT_TRUE(logline::find(lines, msg, attrs).has_value()) << msg << " missing in:\n" << r.out;
    }
    EXPECT_EQ(logline::find(lines, "Initialized test data in registers").has_value(), c.testDataWritten) << r.out;
    for (const char* msg : {"Starting TCP poller", "RTU server started", "REV Ididiv Erirav started successfully"}) {
      EXPECT_FALSE(logline::find(lines, msg).has_value()) << msg << " in:\n" << r.out;
    }
    std::remove(dir.file("tervane.yaml").c_str());
  }
}

TEST_F(LifecycleTest, StoreSizeOfZeroOrLessHoldsAThousandRegisters) {
  struct Case {
    const char* name;
    Flags flags;
    std::string serverSection;  // non-empty: a configuration file instead of options
    const char* shownSize;
  };
  const Case cases[] = {
      {"option 0", {{"-store-size", "0"}}, "", "0"},
      {"option -5", {{"-store-size", "-5"}}, "", "-5"},
      {"file without store_size", {}, "  targets: [999]\n  log_level: debug\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    std::vector<std::string> args;
    if (c.serverSection.empty()) {
      Flags flags = c.flags;
      flags.emplace_back("-targets", "999");
      args = argv(quietBridge(refusedPort, pty->path()), flags);
    } else {
      dir.write("tervane.yaml", configFile(refusedPort, pty->path(), c.serverSection));
    }
    auto started = peers::startBridge(dir, args);
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();
    ASSERT_TRUE(bridge.waitForLine(record("RTU server started"), kBound)) << peers::dump(bridge);
    EXPECT_TRUE(logline::find(bridge.lines(), "Initialized register store", {{"size", c.shownSize}}))
        << peers::dump(bridge);

    // Address 1000 reads index 999, the last register, which holds the
    // start-up value 1000; address 1001 lies past the end.
    ASSERT_TRUE(pty->send(peers::unhex("01 03 03 E8 00 01 04 7A")).ok());
    EXPECT_EQ(peers::hex(pty->receive(7)), "01 03 02 03 E8 B8 FA");
    ASSERT_TRUE(pty->send(peers::unhex("01 03 03 E9 00 01 55 BA")).ok());
    EXPECT_EQ(peers::hex(pty->receive(5)), "01 83 02 C0 F1");
    std::remove(dir.file("tervane.yaml").c_str());
  }
}

TEST_F(LifecycleTest, SignalStopsInOrderWithStatusZero) {
  struct Case {
    const char* name;
    int sig;
    int times;  // sent back to back
    const char* shownName;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, 1, "interrupt"},
      {"SIGTERM", SIGTERM, 1, "terminated"},
      {"two SIGINTs", SIGINT, 2, "interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    auto started = peers::startBridge(dir, argv(quietBridge(refusedPort, pty->path()), {}));
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();
    // The poller waits for its next tick, the RTU server is inside a read.
    ASSERT_TRUE(peers::awaitQuietBridgeRunning(bridge)) << peers::dump(bridge);

    for (int i = 0; i < c.times; ++i) ASSERT_TRUE(bridge.signal(c.sig));
    EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << peers::dump(bridge);

    const std::vector<std::string>& lines = bridge.lines();
    EXPECT_EQ(logline::count(lines, "Received shutdown signal"), 1u) << peers::dump(bridge);
    auto received = logline::find(lines, "Received shutdown signal", {{"signal", c.shownName}});
    ASSERT_TRUE(received) << peers::dump(bridge);
    auto stopped = logline::find(lines, "REV Ididiv Erirav stopped", {}, *received);
    ASSERT_TRUE(stopped) << peers::dump(bridge);
    // run's own record of the first worker to end, without attributes.
    std::size_t runRecords = 0;
    for (std::size_t i = *received; i < *stopped; ++i) {
      auto rec = logline::parse(lines[i]);
      ASSERT_TRUE(rec.ok()) << rec.error().message();
      if (!rec->attrs.empty()) continue;
      if (rec->msg.text == "TCP poller stopped") {
        ++runRecords;
        // The poller's own record comes first.
        auto own = logline::find(lines, "TCP poller stopped", {{"reason", "context canceled"}}, *received);
        EXPECT_TRUE(own && *own < i) << peers::dump(bridge);
      } else if (rec->msg.text == "RTU server stopped") {
        ++runRecords;
      }
    }
    EXPECT_EQ(runRecords, 1u) << peers::dump(bridge);
    EXPECT_EQ(bridge.err(), "");
  }
}

// The live threads of process `pid` that do not block SIGINT or SIGTERM, as
// "TID NAME" lines ("" when none): a process-wide signal may be delivered to
// any of them and end the process by its default action. A thread that is
// ending shows an empty mask, but takes no signal: once the kernel has let go
// of its signal state, its status reads "Threads: 0" beside that mask, even
// while its state is still R, and after that it is a zombie until reaped.
std::string threadsTakingShutdownSignals(pid_t pid) {
  const std::uint64_t shutdown = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  std::string found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread reaped meanwhile leaves no status to read.
    const testing::ProcFields status(task.path() / "status");
    const std::string state = status.text("State");
    const bool live = !state.empty() && state[0] != 'X' && state[0] != 'Z';
    const bool hasSignalState = status.number("Threads") > 0;
    const std::uint64_t blocked = status.number("SigBlk", 16);
    if (live && hasSignalState && (blocked & shutdown) != shutdown) {
      found += task.path().filename().string() + "\t" + status.text("Name") + "\n";
    }
  }
  return found;
}

// Bridges that look a host name up all the time (a refused port polled
// every millisecond), each signalled once it runs and a poll has failed,
// SIGINT and SIGTERM by turns. The signals must only ever reach the thread
// that subscribed to them, never a lookup's, so every run stops in order.
TEST_F(LifecycleTest, SignalsDuringHostNameLookupsStopInOrder) {
  constexpr int kRuns = 40;
  constexpr int kAtOnce = 8;
  struct Outcome {
    int sig = 0;
    std::string failure;  // what went wrong, with the bridge's output
  };
  std::vector<Outcome> outcomes(kRuns);
  auto oneRun = [&](Outcome& o) {
    auto pty = peers::Pty::open();
    if (!pty.ok()) {
      o.failure = pty.error().message();
      return;
    }
    const Flags lookups = {{"-tcp-ip", "localhost"}, {"-poll-interval", "1ms"}, {"-log-level", "info"}};
    auto started = peers::startBridge(dir, argv(quietBridge(refusedPort, pty->path()), lookups));
    if (!started.ok()) {
      o.failure = started.error().message();
      return;
    }
    harness::Process& bridge = started.value();
    auto pollFailed = [](std::string_view line) {
      return record("Initial poll failed")(line) || record("Poll cycle failed")(line);
    };
    if (!peers::awaitLines(bridge, {record("REV Ididiv Erirav started successfully"), pollFailed})) {
      o.failure = "never ran\n" + peers::dump(bridge);
      return;
    }
    // Lookups come and go meanwhile; look at the threads a few times.
    for (int i = 0; i < 20 && o.failure.empty(); ++i) {
      if (std::string open = threadsTakingShutdownSignals(bridge.pid()); !open.empty()) {
        o.failure = "threads without SIGINT and SIGTERM blocked:\n" + open;
      }
    }
    bridge.signal(o.sig);
    const std::optional<Exit> exit = bridge.wait(kBound);
    if (exit != Exit{0, 0} || !logline::find(bridge.lines(), "REV Ididiv Erirav stopped") || !bridge.err().empty()) {
      o.failure +=
          "exit " +
          (exit ? std::to_string(exit->code) + " signal " + std::to_string(exit->signal) : std::string("none")) +
          "\nstderr:\n" + bridge.err() +
          "\nlast record: " + (bridge.lines().empty() ? std::string() : bridge.lines().back());
    }
  };

  std::atomic<int> next{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < kAtOnce; ++t) {
    runners.emplace_back([&] {
      for (int i; (i = next++) < kRuns;) {
        outcomes[i].sig = i % 2 == 0 ? SIGINT : SIGTERM;
        oneRun(outcomes[i]);
      }
    });
  }
  for (std::thread& r : runners) r.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(outcomes[i].failure, "") << "run " << i << ", " << strsignal(outcomes[i].sig);
  }
}

TEST_F(LifecycleTest, SerialDeviceThatCannotBeOpenedEndsTheProgram) {
  const std::string missing = dir.file("nonexistent");
  harness::RunResult r = runToEnd(argv(quietBridge(refusedPort, missing), {}));
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  const std::string prefix =
      "Error: RTU server failed: failed to initialize RTU server: failed to open serial port " + missing + ": ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  std::vector<std::string> lines = linesOf(r.out);
  EXPECT_TRUE(logline::find(lines, "REV Ididiv Erirav started successfully")) << r.out;
  EXPECT_FALSE(logline::find(lines, "REV Ididiv Erirav stopped")) << r.out;
  EXPECT_FALSE(logline::find(lines, "RTU server started")) << r.out;
}

// A NUL byte in a double-quoted text of the file ("\0") stays in the text,
// which then names no file: the part before it, a working line here, is
// never opened.
TEST_F(LifecycleTest, SerialPathWithANulByteNamesNoDevice) {
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  dir.write("tervane.yaml", configFile(refusedPort, "\"" + pty->path() + "\\0garbage\"",
                                       "  targets: [0]\n  log_level: info\n"));
  harness::RunResult r = runToEnd({});
  const std::string path = pty->path() + std::string("\0garbage", 8);
  EXPECT_EQ(r.exit, (Exit{1, 0}));
  EXPECT_EQ(r.err, "Error: RTU server failed: failed to initialize RTU server: failed to open serial port " + path +
                       ": open " + path + ": invalid argument\n");
  std::vector<std::string> lines = linesOf(r.out);
  EXPECT_TRUE(logline::find(lines, "Starting REV Ididiv Erirav", {{"rtu_port", path}})) << r.out;
  EXPECT_FALSE(logline::find(lines, "RTU server started")) << r.out;
}

// Likewise a host: the bridge polls, and each poll fails as for a name that
// cannot be resolved, while a device listening at the address before the
// NUL is never reached.
TEST_F(LifecycleTest, HostWithANulByteIsNeverConnected) {
  auto device = peers::SilentDevice::open();
  ASSERT_TRUE(device.ok()) << device.error().message();
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  dir.write("tervane.yaml", configFile(device->port(), pty->path(), "  targets: [0]\n  log_level: debug\n",
                                       "\"127.0.0.1\\0.evil.example\""));
  auto started = peers::startBridge(dir, {"-poll-interval=20ms"});
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();

  const std::string host("127.0.0.1\0.evil.example", 23);
  const std::string addr = host + ":" + std::to_string(device->port());
  const std::string dialErr = "dial tcp " + addr + ": lookup " + host + ": Name or service not known";
  const std::string pollErr = "failed to read TCP registers 1-1: failed to connect to " + addr + ": " + dialErr;
  auto connect = bridge.waitForLine(
      [](std::string_view l) { return record("TCP connection failed")(l) || record("TCP connection established")(l); },
      kBound);
  ASSERT_TRUE(connect) << peers::dump(bridge);
  ASSERT_TRUE(record("TCP connection failed", {{"address", addr}, {"error", dialErr}})(*connect)) << *connect;
  ASSERT_TRUE(bridge.waitForLine(record("Initial poll failed", {{"error", pollErr}}), kBound)) << peers::dump(bridge);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bridge.waitForLine(record("Poll cycle failed", {{"error", pollErr}}), kBound)) << peers::dump(bridge);
  }
  ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid()));
  ASSERT_TRUE(bridge.signal(SIGTERM));
  EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << peers::dump(bridge);

  const std::vector<std::string>& lines = bridge.lines();
  EXPECT_TRUE(logline::find(lines, "Starting REV Ididiv Erirav", {{"tcp_ip", host}})) << peers::dump(bridge);
  EXPECT_FALSE(logline::find(lines, "TCP connection established")) << peers::dump(bridge);
  EXPECT_FALSE(device->reached());
}

TEST_F(LifecycleTest, OrderlyStopAtWarnLevelWritesNothing) {
  auto device = peers::TcpDevice::start({.values = "1=5", .trace = true});
  ASSERT_TRUE(device.ok()) << device.error().message();
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  // Polls once an hour: a stop that came during a cycle would fail that
  // cycle with "context canceled" at error level, which is not the point here.
  auto started = peers::startBridge(dir, argv(quietBridge(device->port(), pty->path()), {{"-log-level", "warn"}}));
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();

  // Both workers at work: a poll reached the device and an RTU request is
  // answered (with the start-up value or the polled one).
  ASSERT_TRUE(device->process().waitForLineContaining("REQUEST", kBound)) << peers::dump(device->process());
  ASSERT_TRUE(pty->send(peers::unhex("01 03 00 01 00 01 D5 CA")).ok());
  std::string reply = peers::hex(pty->receive(7));
  EXPECT_TRUE(reply == "01 03 02 03 E8 B8 FA" || reply == "01 03 02 00 05 78 47") << reply;
  // No record tells when the signals are subscribed at this level.
  ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid()));

  ASSERT_TRUE(bridge.signal(SIGTERM));
  EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0}));
  EXPECT_EQ(bridge.out(), "");
  EXPECT_EQ(bridge.err(), "");
}

}  // namespace
}  // namespace tervane
