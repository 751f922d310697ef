// The configuration file loader on any file contents.
//
// The file is the one input a user writes by hand and the loader reads before
// anything else exists, so no content may crash it, hang it or make it grow
// beyond the file's size. The input is written to a memory file and loaded
// through its /proc path, as the loader opens any path. Opening cannot fail
// here, so every failure must be a decoding failure.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "yaml_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

struct MemoryFile {
  int fd = -1;
  std::string path;

  MemoryFile() {
    fd = memfd_create("yaml_fuzz", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create", std::strerror(errno));
    path = "/proc/self/fd/" + std::to_string(fd);
  }

  void replace(const std::uint8_t* data, std::size_t size) const {
    if (ftruncate(fd, 0) != 0) fail("ftruncate", std::strerror(errno));
    for (std::size_t off = 0; off < size;) {
      const ssize_t n = pwrite(fd, data + off, size - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("pwrite", std::strerror(errno));
      off += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  file.replace(data, size);

  auto cfg = tervane::config::LoadFromYAML(file.path);
  if (!cfg) {
    const std::string& msg = cfg.error().message();
    constexpr std::string_view kPrefix = "failed to decode YAML config: ";
    if (msg.compare(0, kPrefix.size(), kPrefix) != 0 || msg.size() == kPrefix.size()) {
      fail("failure that is not a decoding failure", msg);
    }
  }
  return 0;
}
