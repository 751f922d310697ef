// The built bridge with a standard output that nobody reads: a pipe that is
// full before the bridge starts and is never drained, as behind a log reader
// that has stalled. The bridge still starts, its RTU side still answers (also
// after frames that it logs), its poller still refreshes the registers, and
// SIGTERM still ends it with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "internal/fd/unique_fd.h"
#include "tests/harness.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Clock;
using harness::Exit;
using peers::kBound;
using std::chrono::milliseconds;

constexpr std::size_t kPage = 4096;

// A pipe of one page that holds a full page already, so that not one more
// byte fits until someone reads it.
struct FullPipe {
  fd::UniqueFd r, w;
};

FullPipe fullPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FullPipe p{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
  EXPECT_EQ(::fcntl(p.w.get(), F_SETPIPE_SZ, static_cast<int>(kPage)), static_cast<int>(kPage));
  const std::string page(kPage, 'x');
  EXPECT_EQ(::write(p.w.get(), page.data(), page.size()), static_cast<ssize_t>(kPage));
  return p;
}

// Everything in the pipe, once its last writer has gone.
std::string readAll(const FullPipe& p) {
  std::string out;
  char buf[kPage];
  for (ssize_t n; (n = ::read(p.r.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A frame whose CRC does not match: the bridge logs "RTU decode error" at
// ERROR and does not answer.
const std::string kDamaged = peers::unhex("01 03 00 00 00 01 84 0B");

// Sends a damaged frame, then reads holding register 0 until the reply shows
// `value`. The damaged frame and the first read may reach the bridge as one
// frame, which gets no answer; the read is then sent again.
bool answersAfterADamagedFrame(peers::Pty& pty, int value) {
  const std::string request = peers::withCrc(peers::unhex("01 03 00 00 00 01"));
  std::string reply = peers::unhex("01 03 02");
  reply += static_cast<char>(value >> 8);
  reply += static_cast<char>(value & 0xFF);
  reply = peers::withCrc(reply);
  if (!pty.send(kDamaged).ok()) return false;
  const Clock::time_point deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    if (!pty.send(request).ok()) return false;
    // A reply shows an older value until the poll that brings `value`; a
    // request that joined the damaged frame gets none, so the wait is short.
    if (pty.receive(reply.size(), milliseconds(250)) == reply) return true;
  }
  return false;
}

TEST(OutputStallTest, TheBridgeAnswersAndStopsWhileStandardOutputIsNeverRead) {
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    harness::TempDir dir;
    auto device = peers::TcpDevice::start({.values = "1=5", .control = true});
    ASSERT_TRUE(device.ok()) << device.error().message();
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    FullPipe out = fullPipe();

    harness::Options o;
    o.cwd = dir.path();
    o.stdoutFd = out.w.get();
    auto started = harness::Process::start(
        harness::tervaneBinary(),
        {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(device->port()), "-tcp-registers=1", "-targets=0",
         "-rtu-port=" + pty->path(), "-poll-interval=100ms", std::string("-log-level=") + level},
        o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();

    // Past every start-up record: SIGTERM now stops the bridge in order.
    ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid())) << "stderr:\n" << bridge.err();
    // The RTU side answers after logging, and the poller keeps the register
    // up to date with the device.
    EXPECT_TRUE(answersAfterADamagedFrame(pty.value(), 5));
    ASSERT_TRUE(device->set(1, 6).ok());
    EXPECT_TRUE(answersAfterADamagedFrame(pty.value(), 6));

    ASSERT_TRUE(bridge.signal(SIGTERM));
    const std::optional<Exit> exit = bridge.wait(kBound);
    EXPECT_EQ(exit, (Exit{0, 0})) << "stderr:\n" << bridge.err();
    EXPECT_EQ(bridge.err(), "");
    if (!exit) continue;
    // Not one byte of a record got into the full pipe, not even part of a line.
    out.w.reset();
    EXPECT_EQ(readAll(out), std::string(kPage, 'x'));
  }
}

// A worker that fails ends the bridge with "Error: ..." on standard error,
// after the main thread has taken SIGINT and SIGTERM into its own hands;
// standard error shared with the stalled log pipe (2>&1) must not hold it.
TEST(OutputStallTest, AFailedWorkerEndsTheBridgeWhileBothOutputsAreNeverRead) {
  harness::TempDir dir;
  FullPipe out = fullPipe();
  harness::Options o;
  o.cwd = dir.path();
  o.stdoutFd = out.w.get();
  o.stderrToStdout = true;
  auto started = harness::Process::start(harness::tervaneBinary(),
                                         {"-tcp-ip=127.0.0.1", "-tcp-port=1", "-tcp-registers=1", "-targets=0",
                                          "-rtu-port=" + dir.path() + "/no-such-tty"},
                                         o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(started->wait(kBound), (Exit{1, 0}));
}

}  // namespace
}  // namespace tervane
