// The bridge under hostile conditions from outside: started without its
// standard descriptors, a serial line that goes away under it, a descriptor
// limit it only just fits in, and registers as far apart as a request can
// address them. Each case runs the built binary against a pseudo-terminal
// and, unless it needs a device, a TCP port that refuses connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <optional>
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
