// Test support: the fields of a /proc file made of "Name: value" lines
// (/proc/PID/status, /proc/PID/task/TID/status, /proc/PID/task/TID/io), read
// at once, so that the fields a test looks at all come from one moment of
// the process or thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/harness.h"

namespace tervane::testing {

class ProcFields {
 public:
  // Reads `file`; a file that cannot be read (a process or thread that has
  // ended meanwhile) has no fields.
  explicit ProcFields(const std::string& file) : text_(harness::readFile(file)) {}

  // The fields of `text`, read already (a file kept open and read again).
  static ProcFields fromText(std::string_view text) {
    ProcFields f;
    f.text_ = text;
    return f;
  }

  // The field's text after its colon and blanks ("S (sleeping)", "0\t0\t0\t0");
  // empty when there is no such field.
  std::string text(std::string_view name) const {
    for (std::size_t at = 0; at < text_.size();) {
      std::size_t end = text_.find('\n', at);
      if (end == std::string::npos) end = text_.size();
      const std::string_view line(text_.data() + at, end - at);
      at = end + 1;
      if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != ':') continue;
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string_view::npos ? std::string() : std::string(line.substr(value));
    }
    return {};
  }

  // The number at the start of the field's text, in `base` (16 for the
  // signal masks); 0 when there is no such field. The first of several
  // (Uid: real, effective, saved, file system).
  std::uint64_t number(std::string_view name, int base = 10) const {
    return std::strtoull(text(name).c_str(), nullptr, base);
  }

 private:
  ProcFields() = default;

  std::string text_;
};

}  // namespace tervane::testing
