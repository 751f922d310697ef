// Keeping lines whole across a write that gives up part-way. A write that
// stops inside a line (no room by its deadline, a full file system, a
// terminal hung up) leaves the output in the middle of that line, and
// whatever is written next would continue it. So what the write left of
// that line is kept and goes out first, whole, before anything else; while
// it cannot, nothing else does.
//
// Thread safety: none; each writer keeps its own rest.
#pragma once

#include <string>
#include <string_view>

#include "internal/fd/write_until.h"

namespace tervane::logger {

// What remains of the line that a write stopped in after `written` bytes of
// `text`: from there through the line's end. Empty when the write stopped
// between lines.
inline std::string_view restOfLine(std::string_view text, std::size_t written) {
  if (written == 0 || written >= text.size() || text[written - 1] == '\n') return {};
  const std::size_t end = text.find('\n', written);
  return text.substr(written, end == std::string_view::npos ? std::string_view::npos : end - written + 1);
}

// Writes `rest` (what an earlier write left of a line), then `text`, each
// with `write`, a bounded write (fd::Written write(std::string_view)). What
// a write that stops leaves of its line is kept in `rest` for the next call.
// When the rest cannot be finished, `text` is not written at all. Returns
// what became of `text`: error 0 when it is out whole, else how much of it
// went out (0 when the rest failed) and the error.
template <class Write>
fd::Written writeAfterRest(std::string& rest, std::string_view text, Write write) {
  if (!rest.empty()) {
    const fd::Written w = write(std::string_view(rest));
    rest.erase(0, w.bytes);
    if (w.error != 0) return fd::Written{0, w.error};
  }
  const fd::Written w = write(text);
  if (w.error != 0) rest.assign(restOfLine(text, w.bytes));
  return w;
}

}  // namespace tervane::logger
