// Test helper: a pseudo-terminal pair standing for a serial line. The tests
// give the slave's path to the code under test and play the other end of the
// line on the master.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>

#include <string>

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

}  // namespace tervane::serial::testing
