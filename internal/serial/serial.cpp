// No <termios.h> here: line.h brings the kernel's termios2, which clashes with it.
#include "internal/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "internal/fd/poll_until.h"
#include "internal/fd/write_until.h"
#include "internal/serial/line.h"

namespace tervane::serial {
namespace {

using Clock = std::chrono::steady_clock;

errors::Error portClosed() { return errors::New("port closed"); }

errors::Error writeTimedOut(std::size_t written, std::size_t total) {
  return errors::Error("write timed out: " + std::to_string(written) + " of " + std::to_string(total) +
                           " bytes written",
                       ETIMEDOUT);
}

std::uint64_t bitsPerCharacter(const Mode& mode) {
  const std::uint64_t parity = mode.Parity == ParityMode::None ? 0 : 1;
  const std::uint64_t stop = mode.StopBits == StopBitsMode::Two ? 2 : 1;
  return 1 + 8 + parity + stop;
}

}  // namespace

std::chrono::nanoseconds wireTime(const Mode& mode, std::size_t bytes) {
  const std::uint64_t rate = mode.BaudRate > 0 ? static_cast<std::uint64_t>(mode.BaudRate) : 9600;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * bitsPerCharacter(mode);
  return std::chrono::nanoseconds(bits * 1'000'000'000 / rate);
}

Port Port::Adopt(fd::UniqueFd fd) { return Port(std::move(fd), false, Mode{}); }

Port::Port(Port&& other) noexcept
    : fd_(std::move(other.fd_)), exclusive_(other.exclusive_), mode_(other.mode_), timeout_(other.timeout_) {}

Port& Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    (void)Close();
    std::lock_guard lock(mutex_);
    fd_ = std::move(other.fd_);
    exclusive_ = other.exclusive_;
    mode_ = other.mode_;
    timeout_ = other.timeout_;
  }
  return *this;
}

errors::Result<void> Port::SetReadTimeout(std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero() && timeout != kNoTimeout) {
    return errors::New("invalid read timeout: " + std::to_string(timeout.count()) + "ns");
  }
  timeout_ = timeout;
  return errors::Ok();
}

errors::Result<std::size_t> Port::Read(std::span<std::uint8_t> buf) {
  if (!fd_.valid()) return portClosed();
  // read(2) of 0 bytes returns 0, which would read as a vanished device.
  if (buf.empty()) return std::size_t{0};
  const bool bounded = timeout_ != kNoTimeout;
  const Clock::time_point deadline = bounded ? fd::deadlineAfter(timeout_) : Clock::time_point{};
  for (;;) {
    // A hang-up also wakes the wait; the read then reports it.
    struct pollfd p {fd_.get(), POLLIN, 0};
    auto ready = fd::pollUntil(std::span<pollfd>(&p, 1), bounded ? std::optional(deadline) : std::nullopt);
    if (!ready) return ready.error();
    if (ready.value() == 0) return std::size_t{0};
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return portClosed();
    // EAGAIN after readiness: someone else took the bytes; wait again within
    // the same deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    return errors::FromErrno("read", errno);
  }
}

errors::Result<void> Port::Write(std::span<const std::uint8_t> data, std::chrono::nanoseconds timeout) {
  if (!fd_.valid()) return portClosed();
  // Room first, then the write (writeWhenRoom): written at once, a
  // pseudo-terminal with a nearly full buffer takes the head of a frame and
  // refuses the rest.
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const fd::Written w = fd::writeUntil(fd_.get(), text, fd::deadlineAfter(timeout), fd::writeWhenRoom);
  if (w.error == 0) return errors::Ok();
  if (w.error == EAGAIN) return writeTimedOut(w.bytes, data.size());
  return errors::FromErrno("write", w.error);
}

void Port::ReleaseExclusive() {
  std::lock_guard lock(mutex_);
  if (!exclusive_ || !fd_.valid()) return;
  (void)::ioctl(fd_.get(), TIOCNXCL);
  exclusive_ = false;
}

errors::Result<void> Port::Close() {
  fd::UniqueFd closing;
  {
    std::lock_guard lock(mutex_);
    // Best effort: a failure here must not keep the descriptor open.
    if (exclusive_ && fd_.valid()) (void)::ioctl(fd_.get(), TIOCNXCL);
    exclusive_ = false;
    closing = std::move(fd_);
  }
  // Outside the lock: closing a terminal may wait for its output to drain
  // (up to the port's closing_wait, 30 s by default), and ReleaseExclusive
  // must never wait for that.
  if (closing.close() < 0) return errors::FromErrno("close", errno);
  return errors::Ok();
}

errors::Result<Port> Open(const std::string& path, const Mode& mode) {
  // open(2) reads the path as a C string, which ends at the first NUL: a path
  // that holds one would open the file named by the part before it, which
  // is not the one asked for.
  if (path.find('\0') != std::string::npos) return errors::FromErrno("open " + path, EINVAL);
  fd::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errors::FromErrno("open " + path, errno);
  if (auto r = configureLine(fd.get(), mode); !r) return r.error();
  // TIOCEXCL does not stop root (CAP_SYS_ADMIN): it keeps out only
  // unprivileged second openers.
  if (::ioctl(fd.get(), TIOCEXCL) < 0) return errors::FromErrno("set exclusive mode", errno);
  return Port(std::move(fd), true, mode);
}

bool isTimeout(const errors::Error& err) {
  return err.code() == EAGAIN || err.code() == EWOULDBLOCK || err.code() == ETIMEDOUT;
}

}  // namespace tervane::serial
