// Test helper: a pseudo-terminal pair standing for a serial line. The tests
// give the slave's path to the code under test and play the other end of the
// line on the master, reading it with readBytes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/fd/unique_fd.h"

namespace tervane::serial::testing {

struct PtyPair {
  fd::UniqueFd master;
  fd::UniqueFd slave;  // held by the test, so the line stays up between opens
  std::string path;    // the slave's path
};

inline PtyPair openPty() {
  int m = -1;
  int s = -1;
  char name[256] = {};
  EXPECT_EQ(::openpty(&m, &s, name, nullptr, nullptr), 0);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  return PtyPair{fd::UniqueFd(m), fd::UniqueFd(s), name};
}

// Reads exactly `n` bytes from `fd`, or what came within `patience`.
inline std::vector<std::uint8_t> readBytes(int fd, std::size_t n,
                                           std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buf[512];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

}  // namespace tervane::serial::testing
