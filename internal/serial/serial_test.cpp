#include "internal/serial/serial.h"
#include "internal/serial/pty_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace tervane::serial {
namespace {

using namespace std::chrono_literals;

using serial::testing::openAsNobody;
using serial::testing::openPty;
using serial::testing::PtyPair;
using serial::testing::readBytes;

int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

void writeAll(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string asText(std::span<const std::uint8_t> b, std::size_t n) { return std::string(b.begin(), b.begin() + n); }

TEST(Open, SetsRawModeAndRate) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{19200, ParityMode::None, StopBitsMode::Two});
  ASSERT_TRUE(port.ok()) << port.error().message();
  struct termios t {};
  ASSERT_EQ(::tcgetattr(pty.slave.get(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
  EXPECT_EQ(::fcntl(port->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(Open, FailuresLeaveNothingOpen) {
  PtyPair pty = openPty();
  struct Case {
    std::string path;
    Mode mode;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB0", Mode{}, "open /nonexistent/ttyUSB0: no such file or directory"},
      {"/dev/null", Mode{}, "get line settings: inappropriate ioctl for device"},
      {pty.path, Mode{-5, ParityMode::None, StopBitsMode::One}, "invalid baud rate: -5"},
      // Names no file, although the part before the NUL is a working line.
      {pty.path + std::string("\0garbage", 8), Mode{},
       "open " + pty.path + std::string("\0garbage", 8) + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int before = openFdCount();
    auto port = Open(c.path, c.mode);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(), c.message);
    EXPECT_EQ(openFdCount(), before);
  }
}

TEST(Port, ReadTimesOutWithZeroBytes) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(port->SetReadTimeout(20ms).ok());
  std::array<std::uint8_t, 16> buf{};
  auto n = port->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n.value(), 0u);
  ASSERT_TRUE(port->SetReadTimeout(0ns).ok());
  n = port->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
}

// One Read is one read(2): it returns what is there and never waits for more
// to fill the buffer, and never takes more than the buffer holds.
TEST(Port, ReadReturnsWhatOneReadGives) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(port->SetReadTimeout(10s).ok());
  std::array<std::uint8_t, 256> buf{};

  writeAll(pty.master.get(), "abc");
  auto n = port->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(asText(buf, n.value()), "abc");

  writeAll(pty.master.get(), "0123456789");
  std::span<std::uint8_t> small(buf.data(), 4);
  for (std::string_view want : {"0123", "4567", "89"}) {
    n = port->Read(small);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(asText(buf, n.value()), want);
  }
}

// The deadline of the longest timeout lies past the clock's end: it is held
// there, not wrapped into the past (signed overflow, which the sanitizer
// build traps).
TEST(Port, ReadWithTheLongestTimeout) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(port->SetReadTimeout(std::chrono::nanoseconds::max()).ok());
  std::array<std::uint8_t, 16> buf{};
  writeAll(pty.master.get(), "abc");
  auto n = port->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(asText(buf, n.value()), "abc");
}

TEST(Port, ReadAndWriteFailWhenTheOtherSideHasGone) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(port->SetReadTimeout(10s).ok());
  pty.master.reset();
  std::array<std::uint8_t, 16> buf{};
  // Linux reports a hung-up pty slave as EIO; other devices give 0 bytes.
  for (int i = 0; i < 3; ++i) {
    auto n = port->Read(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_FALSE(isTimeout(n.error()));
    EXPECT_TRUE(n.error().message() == "read: input/output error" || n.error().message() == "port closed")
        << n.error().message();
  }
  // The hang-up ends the wait for room at once: the system's error, not a
  // time-out after 10 s.
  auto w = port->Write(buf, 10s);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "write: input/output error");
  EXPECT_EQ(w.error().code(), EIO);
}

TEST(Port, AdoptedPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  Port reader = Port::Adopt(fd::UniqueFd(p[0]));
  Port writer = Port::Adopt(fd::UniqueFd(p[1]));
  ASSERT_TRUE(reader.SetReadTimeout(10s).ok());

  const std::uint8_t frame[] = {1, 3, 0, 0};
  ASSERT_TRUE(writer.Write(frame, 10s).ok());
  std::array<std::uint8_t, 8> buf{};
  auto n = reader.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 4u);

  ASSERT_TRUE(writer.Close().ok());
  n = reader.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "port closed");
}

// Data larger than the room on the line goes out in several short writes,
// each after a wait for room, while the other side drains it.
TEST(Port, WriteFinishesAfterShortWrites) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  fd::UniqueFd readEnd(p[0]);
  ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  Port writer = Port::Adopt(fd::UniqueFd(p[1]));

  std::vector<std::uint8_t> data(5 * 4096 + 17);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t buf[1000];
    for (ssize_t n; got.size() < data.size() && (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) {
      got.insert(got.end(), buf, buf + n);
    }
  });
  auto w = writer.Write(data, 10s);
  EXPECT_TRUE(writer.Close().ok());  // the reader's end of file, also after a failure
  reader.join();
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(got, data);
}

// A line whose other side has stopped reading: each frame goes out whole
// until the room runs out, then the next one fails without a byte written, so
// the other side finds only whole frames once it reads again.
TEST(Port, WriteIsWholeOrNothingWhenTheLineFills) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  auto frame = [](std::size_t k) { return std::vector<std::uint8_t>(255, static_cast<std::uint8_t>(k)); };
  auto readFrame = [&pty] { return readBytes(pty.master.get(), 255); };

  std::size_t whole = 0;
  errors::Result<void> w = errors::Ok();
  // A pseudo-terminal takes some 20 KB before its buffer is full.
  while (whole < 1000 && (w = port->Write(frame(whole), 0ns)).ok()) ++whole;
  ASSERT_FALSE(w.ok()) << "the line never filled";
  EXPECT_EQ(w.error().message(), "write timed out: 0 of 255 bytes written");
  EXPECT_EQ(w.error().code(), ETIMEDOUT);
  EXPECT_TRUE(isTimeout(w.error()));

  for (std::size_t k = 0; k < whole; ++k) ASSERT_EQ(readFrame(), frame(k)) << "frame " << k;
  // Nothing of the failed frame went out: the next frame follows at once.
  ASSERT_TRUE(port->Write(frame(0xEE), 10s).ok());
  EXPECT_EQ(readFrame(), frame(0xEE));
}

TEST(WireTime, CountsStartParityAndStopBits) {
  struct Case {
    Mode mode;
    std::size_t bytes;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {Mode{9600, ParityMode::None, StopBitsMode::One}, 255, 265'625'000ns},
      {Mode{0, ParityMode::None, StopBitsMode::One}, 255, 265'625'000ns},
      {Mode{19200, ParityMode::Even, StopBitsMode::Two}, 8, 5ms},
      {Mode{115200, ParityMode::Odd, StopBitsMode::One}, 255, 24'348'958ns},
      {Mode{50, ParityMode::None, StopBitsMode::Two}, 256, 56'320ms},
      {Mode{4'294'967'295, ParityMode::None, StopBitsMode::One}, 0, 0ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.BaudRate);
    EXPECT_EQ(wireTime(c.mode, c.bytes), c.want);
  }
}

TEST(Port, CloseTwiceAndUseAfterClose) {
  PtyPair pty = openPty();
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(port->Close().ok());
  EXPECT_TRUE(port->Close().ok());
  EXPECT_EQ(port->fd(), -1);
  std::array<std::uint8_t, 4> buf{};
  auto n = port->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "port closed");
  auto w = port->Write(buf, 0s);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "port closed");
}

TEST(Port, SetReadTimeoutRefusesNegative) {
  Port port = Port::Adopt(fd::UniqueFd());
  auto r = port.SetReadTimeout(-5ns);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid read timeout: -5ns");
  EXPECT_TRUE(port.SetReadTimeout(kNoTimeout).ok());
  EXPECT_TRUE(port.SetReadTimeout(2s).ok());
}

TEST(IsTimeout, TellsTimeoutsFromFailures) {
  EXPECT_TRUE(isTimeout(errors::FromErrno("read", EAGAIN)));
  EXPECT_TRUE(isTimeout(errors::FromErrno("read", ETIMEDOUT)));
  EXPECT_FALSE(isTimeout(errors::FromErrno("read", EIO)));
  EXPECT_FALSE(isTimeout(errors::New("port closed")));
}

// TIOCEXCL does not stop root, so the second opener drops to nobody.
TEST(Open, HoldsTheDeviceExclusively) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  PtyPair pty = openPty();
  ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
  ASSERT_EQ(openAsNobody(pty.path), 0) << "the line must be open to nobody before the port holds it";

  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(openAsNobody(pty.path), EBUSY);
  ASSERT_TRUE(port->Close().ok());
  EXPECT_EQ(openAsNobody(pty.path), 0);

  // The test's own descriptor keeps the terminal open, so only the release on
  // destruction (not the close) ends the exclusive mode here.
  {
    auto held = Open(pty.path, Mode{});
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(openAsNobody(pty.path), EBUSY);
  }
  EXPECT_EQ(openAsNobody(pty.path), 0);
}

// The release from another thread while the port stays open and in use, as a
// process makes it when it ends before the port's own thread has closed it.
// The test's descriptors keep the terminal alive, so nothing else would end
// the exclusive mode.
TEST(Port, ReleaseExclusiveKeepsThePortOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  PtyPair pty = openPty();
  ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
  auto port = Open(pty.path, Mode{});
  ASSERT_TRUE(port.ok());
  ASSERT_EQ(openAsNobody(pty.path), EBUSY);

  std::thread([&port] { port->ReleaseExclusive(); }).join();
  EXPECT_EQ(openAsNobody(pty.path), 0);
  const std::uint8_t byte[] = {0x42};
  ASSERT_TRUE(port->Write(byte, 10s).ok());
  char got = 0;
  EXPECT_EQ(::read(pty.master.get(), &got, 1), 1);
  EXPECT_EQ(got, 0x42);
  port->ReleaseExclusive();
  EXPECT_TRUE(port->Close().ok());
  EXPECT_EQ(openAsNobody(pty.path), 0);
}

// Close and ReleaseExclusive on two threads at once: the release must never
// reach a descriptor number that Close has given back (a thread-sanitizer
// build of this test sees an unguarded descriptor).
TEST(Port, ReleaseExclusiveBesideClose) {
  PtyPair pty = openPty();
  for (int i = 0; i < 50; ++i) {
    auto port = Open(pty.path, Mode{});
    ASSERT_TRUE(port.ok());
    std::thread releaser([&port] { port->ReleaseExclusive(); });
    EXPECT_TRUE(port->Close().ok());
    releaser.join();
    EXPECT_EQ(port->fd(), -1);
  }
}

}  // namespace
}  // namespace tervane::serial
