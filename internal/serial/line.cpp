// Only kernel headers here: <asm/termbits.h> and glibc's <termios.h> define the
// same names differently.
#include "internal/serial/line.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tervane::serial {
namespace {

struct RateCode {
  std::int64_t rate;
  unsigned int code;
};

constexpr RateCode kRateCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The CBAUD code for `rate`: its fixed code when there is one, BOTHER otherwise.
unsigned int rateCode(std::int64_t rate) {
  for (const RateCode& rc : kRateCodes) {
    if (rc.rate == rate) return rc.code;
  }
  return BOTHER;
}

void makeRaw(struct termios2& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY |
                 IXOFF | IMAXBEL | IUTF8);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // With O_NONBLOCK and VMIN 0 an empty read returns 0, which would look
  // like a vanished device; VMIN 1 makes it EAGAIN.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace

errors::Result<struct termios2> makeTermios(const struct termios2& current, const Mode& mode) {
  std::int64_t rate = mode.BaudRate == 0 ? 9600 : mode.BaudRate;
  if (rate < 0 || rate > std::int64_t{UINT32_MAX}) {
    return errors::New("invalid baud rate: " + std::to_string(mode.BaudRate));
  }
  struct termios2 t = current;
  makeRaw(t);
  if (mode.Parity != ParityMode::None) {
    t.c_cflag |= PARENB;
    if (mode.Parity == ParityMode::Odd) t.c_cflag |= PARODD;
    t.c_iflag |= INPCK;
  }
  if (mode.StopBits == StopBitsMode::Two) t.c_cflag |= CSTOPB;
  // CIBAUD cleared: the input rate follows the output rate.
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= rateCode(rate);
  t.c_ispeed = static_cast<speed_t>(rate);
  t.c_ospeed = static_cast<speed_t>(rate);
  return t;
}

errors::Result<void> configureLine(int fd, const Mode& mode) {
  struct termios2 current {};
  if (::ioctl(fd, TCGETS2, &current) < 0) return errors::FromErrno("get line settings", errno);
  auto wanted = makeTermios(current, mode);
  if (!wanted) return wanted.error();
  if (::ioctl(fd, TCSETS2, &wanted.value()) < 0) return errors::FromErrno("set line settings", errno);
  return errors::Ok();
}

}  // namespace tervane::serial
