// Test support: the fields of a /proc file made of "Name: value" lines
// (/proc/PID/status, /proc/PID/task/TID/status, /proc/PID/task/TID/io), read
// at once, so that the fields a test looks at all come from one moment of
// the process or thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "internal/fd/unique_fd.h"

namespace tervane::testing {

class ProcFields {
 public:
  // Reads `file`; a file that cannot be read (a process or thread that has
  // ended meanwhile) has no fields.
  explicit ProcFields(const std::filesystem::path& file) {
    // read(2), not a stream: a read that fails (ESRCH once the thread has
    // gone) makes libstdc++'s file buffer throw.
    const fd::UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    for (ssize_t n; f.valid() && (n = ::read(f.get(), buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    parse(text);
  }

  // The fields of `text`, read already (a file kept open and read again).
  static ProcFields fromText(std::string_view text) {
    ProcFields f;
    f.parse(text);
    return f;
  }

  // The field's text after its colon and blanks ("S (sleeping)", "0\t0\t0\t0");
  // empty when there is no such field.
  std::string text(std::string_view name) const {
    const auto it = fields_.find(std::string(name));
    return it == fields_.end() ? std::string() : it->second;
  }

  // The number at the start of the field's text, in `base` (16 for the
  // signal masks); 0 when there is no such field. The first of several
  // (Uid: real, effective, saved, file system).
  std::uint64_t number(std::string_view name, int base = 10) const {
    return std::strtoull(text(name).c_str(), nullptr, base);
  }

 private:
  ProcFields() = default;

  void parse(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      fields_.emplace(line.substr(0, colon), value == std::string_view::npos ? "" : line.substr(value));
    }
  }

  std::map<std::string, std::string> fields_;
};

}  // namespace tervane::testing
