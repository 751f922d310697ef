// No <termios.h> here: line.h brings the kernel's termios2, which clashes with it.
#include "internal/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/fd/poll_until.h"
#include "internal/serial/line.h"

namespace tervane::serial {
namespace {

using Clock = std::chrono::steady_clock;

errors::Error portClosed() { return errors::New("port closed"); }

}  // namespace

Port Port::Adopt(fd::UniqueFd fd) { return Port(std::move(fd), false); }

Port& Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::move(other.fd_);
    exclusive_ = other.exclusive_;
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
  const Clock::time_point deadline = bounded ? Clock::now() + timeout_ : Clock::time_point{};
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

errors::Result<std::size_t> Port::Write(std::span<const std::uint8_t> data) {
  if (!fd_.valid()) return portClosed();
  ssize_t n = ::write(fd_.get(), data.data(), data.size());
  if (n < 0) return errors::FromErrno("write", errno);
  return static_cast<std::size_t>(n);
}

errors::Result<void> Port::Close() {
  if (!fd_.valid()) return errors::Ok();
  // Best effort: a failure here must not keep the descriptor open.
  if (exclusive_) (void)::ioctl(fd_.get(), TIOCNXCL);
  if (fd_.close() < 0) return errors::FromErrno("close", errno);
  return errors::Ok();
}

errors::Result<Port> Open(const std::string& path, const Mode& mode) {
  fd::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errors::FromErrno("open " + path, errno);
  if (auto r = configureLine(fd.get(), mode); !r) return r.error();
  // TIOCEXCL does not stop root (CAP_SYS_ADMIN): it keeps out only
  // unprivileged second openers.
  if (::ioctl(fd.get(), TIOCEXCL) < 0) return errors::FromErrno("set exclusive mode", errno);
  return Port(std::move(fd), true);
}

bool isTimeout(const errors::Error& err) {
  return err.code() == EAGAIN || err.code() == EWOULDBLOCK || err.code() == ETIMEDOUT;
}

}  // namespace tervane::serial
