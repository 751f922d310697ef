// Test helper: a logger whose lines the test reads back. Records go into a
// pipe, and lines() returns what has been written since the last call, each
// without its time stamp ("level=DEBUG msg=... key=value"). Optionally the
// logger is installed as the process-wide default for as long as the capture
// lives, for code that logs through it.
//
// The logger writes each record before its call returns, so a test reads
// lines() after the code under test has returned; the pipe holds 64 KiB,
// which a test must not exceed between two reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/fd/unique_fd.h"
#include "internal/logger/logger.h"

namespace tervane::logger::testing {

class LogCapture {
 public:
  enum class Install { No, AsDefault };

  explicit LogCapture(logger::Level level = logger::Level::Debug, Install install = Install::No)
      : installed_(install == Install::AsDefault) {
    int p[2] = {-1, -1};
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_.reset(p[0]);
      write_.reset(p[1]);
    }
    logger_ = std::make_unique<logger::Logger>(write_.get(), level, &epoch);
    if (installed_) logger::setDefault(logger_.get());
  }
  ~LogCapture() {
    if (installed_) logger::setDefault(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  logger::Logger* get() { return logger_.get(); }

  // The lines written since the last call, without "time=... ".
  std::vector<std::string> lines() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) pending_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending_.substr(start, nl - start);
      if (line.rfind("time=", 0) == 0 && line.find(' ') != std::string::npos) line.erase(0, line.find(' ') + 1);
      out.push_back(std::move(line));
    }
    pending_.erase(0, start);
    return out;
  }

 private:
  static struct timespec epoch() { return {0, 0}; }

  bool installed_;
  fd::UniqueFd read_, write_;
  std::unique_ptr<logger::Logger> logger_;
  std::string pending_;
};

}  // namespace tervane::logger::testing
