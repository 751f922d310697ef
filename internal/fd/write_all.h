// Writing a whole text to a descriptor with write(2), for the messages the
// program prints outside the logger (usage text, version line, fatal error).
//
// write(2) rather than stdio: nothing waits in a buffer when the process ends
// through _Exit.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tervane::fd {

// Writes all of `text` to `fd` (borrowed), retrying after EINTR and short
// writes. Any other failure drops the rest: there is nowhere left to report it.
inline void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tervane::fd
