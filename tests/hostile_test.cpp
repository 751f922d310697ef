// The bridge under hostile conditions from outside: started without its
// standard descriptors, a serial line that goes away under it, a descriptor
// limit it only just fits in, a thread limit that leaves no room for a host
// name's lookup, and registers as far apart as a request can address them.
// Each case runs the built binary against a pseudo-terminal and, unless it
// needs a device, a TCP port that refuses connections.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/proc_fields.h"
#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Exit;
using logline::record;
using peers::kBound;

class HostileTest : public peers::QuietBridgeTest {
 protected:
  std::vector<std::string> quietArgs(const peers::Pty& rtuPort) const {
    return peers::quietBridgeArgs(refusedPort, rtuPort.path());
  }
};

// Where descriptor `fd` of process `pid` points ("/dev/null",
// "anon_inode:[eventfd]", ...); empty when it is closed.
std::string fdTarget(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char buf[256];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(HostileTest, ClosedStandardDescriptorsAreNeverTakenByTheBridgesOwn) {
  const std::vector<std::vector<int>> cases = {{STDOUT_FILENO}, {STDIN_FILENO}, {STDERR_FILENO}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    // A line of its own for each bridge: one stopped in its read keeps a
    // pty's exclusive mode while the test holds the other end.
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    harness::Options o;
    o.closedStdFds = closed;
    auto started = peers::startBridgeWith(dir, quietArgs(pty.value()), o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();
    ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid())) << peers::dump(bridge);
    for (int fd : closed) EXPECT_EQ(fdTarget(bridge.pid(), fd), "/dev/null") << "descriptor " << fd;

    ASSERT_TRUE(bridge.signal(SIGTERM));
    EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << peers::dump(bridge);
    EXPECT_EQ(bridge.err(), "");
  }
}

TEST_F(HostileTest, SerialLineThatGoesAwayGivesOneReadErrorPerReadTimeout) {
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto started = peers::startBridge(dir, quietArgs(pty.value()));
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();
  ASSERT_TRUE(
      peers::awaitLines(bridge, {record("RTU server started"), record("REV Ididiv Erirav started successfully")}))
      << peers::dump(bridge);

  pty->hangUp();
  // The loop goes on after a failed read: a second record comes, one read
  // timeout after the first.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(bridge.waitForLine(record("RTU read error"), kBound)) << peers::dump(bridge);
  ASSERT_TRUE(bridge.signal(SIGTERM));
  EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << peers::dump(bridge);
  EXPECT_EQ(bridge.err(), "");
  EXPECT_TRUE(logline::find(bridge.lines(), "REV Ididiv Erirav stopped")) << peers::dump(bridge);
  // The signal follows the second record at once, long before the next
  // read timeout; a loop without the pause writes thousands meanwhile.
  EXPECT_LE(logline::count(bridge.lines(), "RTU read error"), 3u);
}

// Under every descriptor limit from the lowest the program loads under, the
// bridge either refuses to start with an error and status 1, or runs and
// stops on SIGTERM with status 0; it never aborts, at start-up or in the stop.
TEST_F(HostileTest, LowDescriptorLimitsGiveAStartUpErrorOrAnOrderlyStop) {
#ifdef TERVANE_TYPE_CHECK_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "UBSan's type check fails for want of a descriptor under these limits";
#endif
  // The dynamic loader needs a descriptor of its own before main runs.
  rlim_t lowest = STDERR_FILENO + 1;
  for (;; ++lowest) {
    ASSERT_LT(lowest, 64u) << "the binary does not load under any low limit";
    harness::Options o;
    o.cwd = dir.path();
    o.fdLimit = lowest;
    auto r = harness::run(harness::tervaneBinary(), {"-version"}, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (r->exit == Exit{0, 0}) break;
  }

  bool refused = false;
  bool ran = false;
  for (rlim_t limit = lowest; !ran; ++limit) {
    ASSERT_LT(limit, lowest + 64) << "the bridge did not run under any low limit";
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    harness::Options o;
    o.fdLimit = limit;
    auto started = peers::startBridgeWith(dir, quietArgs(pty.value()), o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();
    ran = peers::awaitQuietBridgeRunning(bridge);
    if (ran) {
      ASSERT_TRUE(bridge.signal(SIGTERM));
    }
    const std::optional<Exit> exit = bridge.wait(kBound);
    if (ran) {
      EXPECT_EQ(exit, (Exit{0, 0})) << peers::dump(bridge);
      EXPECT_EQ(bridge.err(), "");
      EXPECT_TRUE(logline::find(bridge.lines(), "Received shutdown signal", {{"signal", "terminated"}}))
          << peers::dump(bridge);
      EXPECT_TRUE(logline::find(bridge.lines(), "REV Ididiv Erirav stopped")) << peers::dump(bridge);
    } else {
      refused = true;
      EXPECT_EQ(exit, (Exit{1, 0})) << peers::dump(bridge);
      EXPECT_EQ(bridge.err().rfind("Error: ", 0), 0u) << peers::dump(bridge);
      EXPECT_NE(bridge.err().find("too many open files"), std::string::npos) << peers::dump(bridge);
      EXPECT_EQ(bridge.err().find('\n'), bridge.err().size() - 1) << peers::dump(bridge);
    }
  }
  EXPECT_TRUE(refused) << "no limit was low enough to refuse a start-up descriptor";
}

// The tasks (threads) of all processes whose real user is `uid`: what the
// kernel holds against that user's RLIMIT_NPROC, as far as this process can
// see.
rlim_t tasksOfUser(uid_t uid) {
  rlim_t tasks = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const testing::ProcFields status(proc.path() / "status");
    if (!status.text("Uid").empty() && status.number("Uid") == uid) tasks += status.number("Threads");
  }
  return tasks;
}

// A user id that no process has, from the range Debian keeps unallocated
// (65000..65533), so that no other program (nor another test run as nobody)
// takes a share of that user's tasks; 0 when all are in use.
uid_t unusedUser() {
  constexpr uid_t kFirst = 65000, kCount = 534;
  for (uid_t i = 0; i < kCount; ++i) {
    const uid_t uid = kFirst + (static_cast<uid_t>(::getpid()) + i) % kCount;
    if (tasksOfUser(uid) == 0) return uid;
  }
  return 0;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

// Bridges run by an unprivileged user of their own under a limit on that
// user's tasks (RLIMIT_NPROC, which counts every thread of every process of
// the user, and binds only users without privileges), polling a host name
// every 20 ms.
class ThreadLimitTest : public HostileTest {
 protected:
  static constexpr const char* kPrlimit = "/usr/bin/prlimit";
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    for (const char* tool : {kPrlimit, kSetpriv}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    }
    user = unusedUser();
    ASSERT_NE(user, 0u) << "no unused user id";
    HostileTest::SetUp();
  }

  // Starts the bridge under `limit` on a line of its own. Sets `bridge` once
  // the bridge runs; leaves it empty when the limit refused the bridge or one
  // of its workers at start-up.
  void startUnder(rlim_t limit, std::optional<harness::Process>& bridge) {
    auto opened = peers::Pty::open();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    pty.emplace(std::move(opened).value());
    ASSERT_EQ(::chmod(pty->path().c_str(), 0666), 0);
    // prlimit sets the limit and setpriv becomes the user, each then
    // executing the next program in the same process: the child's pid is the
    // bridge's.
    const std::string id = std::to_string(user);
    const std::vector<std::string> limited = {"--nproc=" + std::to_string(limit), "--",
                                              kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    const std::vector<std::string> bridgeArgs = {
        "-tcp-ip=localhost", "-tcp-port=" + std::to_string(refusedPort), "-tcp-registers=1", "-targets=0",
        "-rtu-port=" + pty->path(), "-poll-interval=20ms"};
    std::vector<std::string> args = limited;
    args.push_back(harness::tervaneBinary());
    args.insert(args.end(), bridgeArgs.begin(), bridgeArgs.end());
    harness::Options o;
    o.cwd = dir.path();
    auto started = harness::Process::start(kPrlimit, args, o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    if (started->waitForLine(record("REV Ididiv Erirav started successfully"), kBound)) {
      bridge.emplace(std::move(started).value());
    } else {
      ASSERT_TRUE(started->wait(kBound)) << peers::dump(started.value());
    }
  }

  uid_t user = 0;
  std::optional<peers::Pty> pty;
};

// Under the lowest limit that the bridge's own threads fit in, a poll of a
// host name cannot get a thread for its lookup; with room for one more, a
// lookup may get it or find it still taken by the last one. Either way each
// poll fails at once (one that waited for its lookup would take the dial's
// whole 10 s), says why, and leaves no descriptor behind.
TEST_F(ThreadLimitTest, HostNameLookupsWithoutRoomForTheirThreadFailAtOnce) {
  const std::string address = "localhost:" + std::to_string(refusedPort);
  const std::string prefix = "failed to read TCP registers 1-1: failed to connect to " + address + ": dial tcp ";
  const std::string noThread =
      prefix + address + ": lookup localhost: pthread_create: resource temporarily unavailable";
  const std::string refusedEnd = ": connect: connection refused";
  struct Case {
    const char* name;
    rlim_t room;  // tasks allowed beyond the bridge's own threads
  };
  const Case cases[] = {{"no room for a lookup thread", 0}, {"room for one lookup thread", 1}};

  // The lowest limit under which the bridge starts both workers; lower ones
  // refuse the bridge itself or a worker at start-up.
  std::optional<harness::Process> bridge;
  const rlim_t others = tasksOfUser(user);
  rlim_t lowest = others;
  while (!bridge) {
    ASSERT_LT(++lowest, others + 16) << "the bridge did not start under any low thread limit";
    ASSERT_NO_FATAL_FAILURE(startUnder(lowest, bridge));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!bridge) {
      ASSERT_NO_FATAL_FAILURE(startUnder(lowest + c.room, bridge));
    }
    ASSERT_TRUE(bridge) << "the bridge did not start under limit " << lowest + c.room;
    auto failsAsExpected = [&](const std::string& line) {
      const std::string err = logline::parse(line)->attr("error").value_or("");
      const bool refused = c.room > 0 && err.rfind(prefix, 0) == 0 && err.size() > refusedEnd.size() &&
                           err.compare(err.size() - refusedEnd.size(), refusedEnd.size(), refusedEnd) == 0;
      return ::testing::AssertionResult(err == noThread || refused) << err;
    };

    std::optional<std::string> initial = bridge->waitForLine(record("Initial poll failed"), kBound);
    ASSERT_TRUE(initial) << peers::dump(*bridge);
    EXPECT_TRUE(failsAsExpected(*initial));
    std::size_t descriptors = 0;
    const harness::Clock::time_point deadline = harness::Clock::now() + std::chrono::seconds(8);
    for (int polls = 1; polls <= 40; ++polls) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - harness::Clock::now());
      std::optional<std::string> failed =
          bridge->waitForLine(record("Poll cycle failed"), std::max(left, std::chrono::milliseconds(0)));
      ASSERT_TRUE(failed) << "poll " << polls << "\n" << peers::dump(*bridge);
      ASSERT_TRUE(failsAsExpected(*failed));
      if (polls == 5) descriptors = openDescriptors(bridge->pid());
    }
    EXPECT_EQ(openDescriptors(bridge->pid()), descriptors);

    ASSERT_TRUE(bridge->signal(SIGTERM));
    EXPECT_EQ(bridge->wait(kBound), (Exit{0, 0})) << peers::dump(*bridge);
    EXPECT_TRUE(logline::find(bridge->lines(), "REV Ididiv Erirav stopped")) << peers::dump(*bridge);
    EXPECT_EQ(bridge->err(), "");
    bridge.reset();
  }
}

TEST_F(HostileTest, TooWideWindowNamesTheHighestRegisterInItsError) {
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  dir.write("tervane.yaml", "tcp:\n  remote_ip: 127.0.0.1\n  remote_port: " + std::to_string(refusedPort) +
                                "\n  unit_id: 1\n  registers: [65535, 0]\n"
                                "  poll_interval: 1h\n"
                                "rtu:\n  port: " +
                                pty->path() +
                                "\n  baudrate: 9600\n  parity: N\n  stop_bits: 1\n  unit_id: 1\n"
                                "server:\n  targets: [0, 1]\n  log_level: info\n");
  auto started = peers::startBridge(dir, {});
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();
  std::optional<std::string> failed = bridge.waitForLine(record("Initial poll failed"), kBound);
  ASSERT_TRUE(failed) << peers::dump(bridge);
  EXPECT_EQ(logline::parse(*failed)->attr("error"),
            "failed to read TCP registers 0-65535: quantity out of range: 65536 (must be 1-125)");
}

}  // namespace
}  // namespace tervane
