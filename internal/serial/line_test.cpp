// Kernel termios2 only: no <termios.h> (nor <pty.h>, which includes it) here.
#include "internal/serial/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/fd/unique_fd.h"

namespace tervane::serial {
namespace {

// A cooked line as a terminal leaves it, with settings that must not survive.
struct termios2 cookedLine() {
  // Every flag set here that makeTermios must clear is checked in the test below; HUPCL is the one
  // setting meant to survive.
  struct termios2 t {};
  t.c_iflag = BRKINT | ICRNL | IXON | IXOFF | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
  // B38400 shifted by IBSHIFT puts a separate input rate into CIBAUD, so the test can see
  // makeTermios clear it; CS7 shows CSIZE being replaced by CS8.
  t.c_cflag = B38400 | (B38400 << IBSHIFT) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  // VMIN 0 with VTIME 5 is a timed read, which makeTermios must turn into VMIN 1, VTIME 0.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  return t;
}

TEST(MakeTermios, BuildsRawLineWithModeSettings) {
  struct Case {
    const char* name;
    Mode mode;
    unsigned int code;
    speed_t speed;
    // 0 for no parity, which also means INPCK must be off.
    tcflag_t parity;  // PARENB/PARODD expected
    bool twoStop;
  };
  // 250000 and 1 have no fixed code, so CBAUD holds BOTHER and the rate goes only into c_ispeed
  // and c_ospeed. Rate 0 is replaced by 9600 before the lookup, so it gets B9600. 50 and 4000000
  // are the ends of the code table.
  const Case cases[] = {
      {"9600 8N1", {9600, ParityMode::None, StopBitsMode::One}, B9600, 9600, 0, false},
      {"19200 8E2", {19200, ParityMode::Even, StopBitsMode::Two}, B19200, 19200, PARENB, true},
      {"9600 8O1", {9600, ParityMode::Odd, StopBitsMode::One}, B9600, 9600, PARENB | PARODD, false},
      {"250000 arbitrary", {250000, ParityMode::None, StopBitsMode::One}, BOTHER, 250000, 0, false},
      {"0 means 9600", {0, ParityMode::None, StopBitsMode::One}, B9600, 9600, 0, false},
      {"50 lowest code", {50, ParityMode::None, StopBitsMode::One}, B50, 50, 0, false},
      {"4000000 highest code", {4000000, ParityMode::None, StopBitsMode::One}, B4000000, 4000000, 0, false},
      {"1 arbitrary", {1, ParityMode::Even, StopBitsMode::One}, BOTHER, 1, PARENB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh cooked line, so no case inherits another's bits.
    auto r = makeTermios(cookedLine(), c.mode);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const struct termios2& t = r.value();
    EXPECT_EQ(t.c_cflag & CBAUD, c.code);
    EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << "input rate must follow the output rate";
    EXPECT_EQ(t.c_ispeed, c.speed);
    EXPECT_EQ(t.c_ospeed, c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0) << "parity is checked on input exactly when it is used";
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // HUPCL is outside the mask that makeRaw clears, so the cooked value passes through unchanged.
    EXPECT_EQ(t.c_cflag & HUPCL, static_cast<tcflag_t>(HUPCL)) << "modem lines are left to the driver";
    EXPECT_EQ(t.c_iflag & (BRKINT | ICRNL | IXON | IXOFF | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(MakeTermios, RefusesRatesOutsideThirtyTwoBits) {
  struct Case {
    std::int64_t rate;
    const char* message;
  };
  // 1 << 32 is UINT32_MAX + 1, the first rate beyond 32 bits. The message prints the rate exactly
  // as given.
  const Case cases[] = {
      {-1, "invalid baud rate: -1"},
      {-9600, "invalid baud rate: -9600"},
      {std::int64_t{1} << 32, "invalid baud rate: 4294967296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto r = makeTermios(cookedLine(), Mode{c.rate, ParityMode::None, StopBitsMode::One});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A pseudo-terminal keeps the rate, an arbitrary one included; parity and
// character size it does not keep, so those are tested on the structure above.
TEST(ConfigureLine, PseudoTerminalKeepsArbitraryRate) {
  // The pair is opened with posix_openpt rather than openpty, because <pty.h> includes
  // <termios.h>, which clashes with termios2 here.
  fd::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  std::string path = ::ptsname(master.get());
  fd::UniqueFd slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave.valid());

  ASSERT_TRUE(configureLine(slave.get(), Mode{250000, ParityMode::None, StopBitsMode::One}).ok());
  struct termios2 t {};
  ASSERT_EQ(::ioctl(slave.get(), TCGETS2, &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
  EXPECT_EQ(t.c_ospeed, 250000u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);

  // After BOTHER from the previous call, rate 0 must give B9600. This shows CBAUD is cleared
  // before the new code is set.
  ASSERT_TRUE(configureLine(slave.get(), Mode{0, ParityMode::None, StopBitsMode::One}).ok());
  ASSERT_EQ(::ioctl(slave.get(), TCGETS2, &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
}

TEST(ConfigureLine, FailsOnNonTerminal) {
  fd::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(devnull.valid());
  // The failure comes from TCGETS2, before makeTermios sees the default Mode.
  auto r = configureLine(devnull.get(), Mode{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "get line settings: inappropriate ioctl for device");
  // The errno from the failed ioctl becomes the error's code.
  EXPECT_EQ(r.error().code(), ENOTTY);
}

}  // namespace
}  // namespace tervane::serial
