// UniqueFd: the one owner of a file descriptor.
//
// Adoption is explicit, copies are impossible, and there is no implicit
// conversion to int: a plain int elsewhere means a borrowed descriptor.
// The destructor closes without retrying EINTR (on Linux the descriptor is
// released even when close reports EINTR, so a retry could close a descriptor
// that another thread has just been given).
//
// Thread safety: none; one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace tervane::fd {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the held descriptor (if any) and adopts `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the held descriptor and reports close's result: 0, or -1 with errno.
  int close() {
    int result = 0;
    if (fd_ >= 0) result = ::close(std::exchange(fd_, -1));
    return result;
  }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace tervane::fd
