// Waiting on descriptors against an absolute steady-clock deadline.
//
// The deadline is absolute, not a timeout that restarts, so interruptions
// never stretch the time a caller allowed.
//
// Thread safety: a function over the caller's descriptors; no shared state.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <span>

#include "internal/errors/errors.h"

namespace tervane::fd {

// Now plus `timeout`, held at the clock's largest time point instead of
// overflowing for a timeout too long to add.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::duration timeout) {
  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint now = std::chrono::steady_clock::now();
  if (timeout > TimePoint::max() - now) return TimePoint::max();
  return now + timeout;
}

// Waits until one of `fds` has an event or `deadline` passes (no deadline:
// without limit), restarting after EINTR. Returns the number of descriptors
// with events (0: the deadline passed), or the ppoll error.
inline errors::Result<int> pollUntil(std::span<pollfd> fds,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    struct timespec left {};
    if (deadline) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now())
                          .count();
      if (ns > 0) left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    const int n = ::ppoll(fds.data(), fds.size(), deadline ? &left : nullptr, nullptr);
    if (n >= 0) return n;
    if (errno != EINTR) return errors::FromErrno("poll", errno);
  }
}

}  // namespace tervane::fd
