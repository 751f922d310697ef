// The serial line as the built bridge leaves it to others: its exclusive use
// after the process has ended, and the reply frames on a line whose reader
// stops reading. Every case runs the bridge on a pseudo-terminal whose master
// side the test plays, against a TCP port that refuses connections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "internal/serial/pty_test_util.h"
#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Exit;
using logline::record;
using peers::kBound;

class SerialLineTest : public peers::QuietBridgeTest {
 protected:
  // A quiet bridge (peers::quietBridgeArgs) on `rtuPort`; returns once both
  // workers run and the signals are subscribed.
  std::optional<harness::Process> startBridge(const std::string& rtuPort, const std::string& level) {
    std::vector<std::string> args = peers::quietBridgeArgs(refusedPort, rtuPort);
    args.push_back("-log-level=" + level);
    auto started = peers::startBridge(dir, args);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return std::nullopt;
    harness::Process bridge = std::move(started).value();
    bool ready = peers::awaitQuietBridgeRunning(bridge);
    EXPECT_TRUE(ready) << peers::dump(bridge);
    if (!ready) return std::nullopt;
    return bridge;
  }
};

// After an orderly stop while the RTU server is still inside its read (the
// poller, waiting for its tick, reports first), the test still holds the
// pty's master, which keeps the slave's terminal, and any exclusive mode set
// on it, alive. The line must be free for an unprivileged opener.
TEST_F(SerialLineTest, ExclusiveUseEndsWithTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  ASSERT_EQ(::chmod(pty->path().c_str(), 0666), 0);
  ASSERT_EQ(serial::testing::openAsNobody(pty->path()), 0) << "the line must be open to nobody before the bridge";

  std::optional<harness::Process> bridge = startBridge(pty->path(), "info");
  ASSERT_TRUE(bridge);
  ASSERT_EQ(serial::testing::openAsNobody(pty->path()), EBUSY) << "the running bridge holds the line";

  ASSERT_TRUE(bridge->signal(SIGTERM));
  ASSERT_EQ(bridge->wait(kBound), (Exit{0, 0})) << peers::dump(*bridge);
  EXPECT_EQ(serial::testing::openAsNobody(pty->path()), 0) << peers::dump(*bridge);
}

// A master that sends 125-register reads (255-byte replies) without reading
// the replies, one request at a time, until the pty's buffer is full and a
// reply is dropped, then reads everything: the line holds only whole replies,
// one for every request but the dropped ones, and the next request is
// answered as usual.
TEST_F(SerialLineTest, RepliesGoOutWholeOrNotAtAll) {
  // Debug level gives a record for each request read, which paces the
  // requests: two in one read would be one bad frame.
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  std::optional<harness::Process> bridge = startBridge(pty->path(), "debug");
  ASSERT_TRUE(bridge);
  const std::string request = peers::withCrc(peers::unhex("01 03 00 00 00 7D"));
  // Index 0 holds the start-up value 1000, the other 124 registers 0.
  const std::string reply = peers::withCrc(peers::unhex("01 03 FA 03 E8") + std::string(248, '\0'));
  const std::string dropped = "write timed out: 0 of 255 bytes written";

  // Each drop is logged before the next request is read, so the first one is
  // seen after the request that follows it.
  std::size_t sent = 0;
  while (logline::count(bridge->lines(), "RTU write error") == 0) {
    ASSERT_LT(sent, 1000u) << "the line never filled";
    ASSERT_TRUE(pty->send(request).ok());
    ++sent;
    ASSERT_TRUE(bridge->waitForLine(record("RTU received frame"), kBound)) << peers::dump(*bridge);
  }
  // The reply to the last request is dropped as well.
  ASSERT_TRUE(bridge->waitForLine(record("RTU write error"), kBound)) << peers::dump(*bridge);
  ASSERT_GE(sent, 3u);
  for (const std::string& line : bridge->lines()) {
    auto rec = logline::parse(line);
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    if (rec->msg.text == "RTU write error") {
      EXPECT_EQ(rec->attr("error"), dropped) << line;
    }
  }
  EXPECT_EQ(logline::count(bridge->lines(), "RTU write error"), 2u) << peers::dump(*bridge);

  std::string wire = pty->receive((sent - 2) * reply.size());
  ASSERT_EQ(wire.size(), (sent - 2) * reply.size());
  for (std::size_t at = 0; at < wire.size(); at += reply.size()) {
    ASSERT_EQ(peers::hex(wire.substr(at, reply.size())), peers::hex(reply)) << "reply " << at / reply.size();
  }
  // Nothing of the dropped replies comes before the next one.
  ASSERT_TRUE(pty->send(request).ok());
  EXPECT_EQ(peers::hex(pty->receive(reply.size())), peers::hex(reply));

  ASSERT_TRUE(bridge->signal(SIGTERM));
  EXPECT_EQ(bridge->wait(kBound), (Exit{0, 0})) << peers::dump(*bridge);
}

}  // namespace
}  // namespace tervane
