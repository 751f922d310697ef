// Test support: the fields of a /proc status file (/proc/PID/status,
// /proc/PID/task/TID/status), read once, so that the fields a test looks at
// all come from one moment of the process or thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace tervane::testing {

class ProcStatus {
 public:
  // Reads `file`; a file that cannot be read (a process or thread that has
  // ended meanwhile) has no fields.
  explicit ProcStatus(const std::filesystem::path& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      fields_.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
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
  std::map<std::string, std::string> fields_;
};

}  // namespace tervane::testing
