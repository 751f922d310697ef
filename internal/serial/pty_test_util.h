// Test helper: a pseudo-terminal pair standing for a serial line. The tests
// give the slave's path to the code under test and play the other end of the
// line on the master, reading it with readBytes. openAsNobody tries the line
// as an unprivileged user, the only opener that exclusive use keeps out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// errno of an open of `path` by user and group nobody (0 when it succeeds),
// made in a forked child, since exclusive use (TIOCEXCL) does not stop root.
// Needs root, and a device that nobody may open otherwise (chmod 0666).
inline int openAsNobody(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(250);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tervane::serial::testing
