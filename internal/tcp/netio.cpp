/*
 * Implements writeAll and readFull as loops that, before each non-blocking send or recv, wait for
 * readiness with one poll against the caller's fixed deadline, so retries after EINTR, EAGAIN or a
 * partial transfer all share that one deadline. Each stops at its first error and returns it
 * wrapped with `op`. An empty buffer returns success at once, without waiting, even when the
 * deadline has passed.
 */
#include "internal/tcp/netio.h"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tervane::tcp {

namespace {

// ETIMEDOUT is kept as the error's code, so callers can tell a time-out from other failures.
errors::Error timeoutError(std::string_view op) {
  std::string msg(op);
  msg.append(": i/o timeout");
  return errors::Error(std::move(msg), ETIMEDOUT);
}

// Waits for `events` on one socket; a timeout is an error here.
errors::Result<void> waitFor(int fd, short events, Clock::time_point deadline, std::string_view op) {
  pollfd p{fd, events, 0};
  auto n = pollUntil(std::span<pollfd>(&p, 1), deadline);
  if (!n) return errors::Wrap(op, n.error());
  // Zero ready descriptors means pollUntil returned because the deadline passed.
  if (n.value() == 0) return timeoutError(op);
  return errors::Ok();
}

}  // namespace

errors::Result<void> writeAll(int fd, std::span<const std::uint8_t> data, Clock::time_point deadline,
                              std::string_view op) {
  while (!data.empty()) {
    if (auto ready = waitFor(fd, POLLOUT, deadline, op); !ready) return ready;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // Both go back to waitFor, which re-checks the same deadline, so a spurious wake-up cannot
      // extend the time allowed.
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::FromErrno(op, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return errors::Ok();
}

errors::Result<void> readFull(int fd, std::span<std::uint8_t> buf, Clock::time_point deadline, std::string_view op) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (auto ready = waitFor(fd, POLLIN, deadline, op); !ready) return ready;
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::FromErrno(op, errno);
    }
    // A zero-byte recv on a stream socket is the peer's orderly close; the message counts the
    // bytes that did arrive.
    if (n == 0) {
      return errors::New(std::string(op) + ": connection closed by peer after " + std::to_string(got) + " of " +
                         std::to_string(buf.size()) + " bytes");
    }
    got += static_cast<std::size_t>(n);
  }
  return errors::Ok();
}

}  // namespace tervane::tcp
