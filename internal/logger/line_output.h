// Where the logger's lines go, and how long one may wait for room there.
//
// The output is a borrowed descriptor: in the program, standard output, which
// is inherited and whose open file description is shared with other processes
// (a shell's terminal, a supervisor's pipe), so its flags are never changed.
// A write that gives up after a bounded wait comes instead from:
// - a pipe or FIFO, or a terminal: a description of its own, opened once
//   through /proc/self/fd with O_NONBLOCK, which reaches the same pipe or
//   terminal (never for a regular file, whose offset would then part from
//   the shared one, nor for a pseudo-terminal master, whose open would make
//   a new terminal);
// - a socket: send(2) with MSG_DONTWAIT;
// - a pipe, FIFO or terminal whose open is refused (a FIFO without a reader,
//   a terminal in exclusive use, a pipe or terminal of another user): write(2)
//   on the descriptor itself, made only when poll reports room
//   (fd::writeWhenRoom), which never waits on a pipe and waits on a terminal
//   only for a line longer than the room it reported;
// - anything else (a regular file, /dev/null, another device): write(2) on
//   the descriptor itself, which waits as long as the device makes it wait.
// A pipe or socket whose reader has gone raises SIGPIPE on every one of
// these paths, as a plain write does.
//
// Thread safety: none; the logger calls it under its lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/fd/unique_fd.h"
#include "internal/fd/write_until.h"

struct stat;

namespace tervane::logger {

class LineOutput {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Writes to `fd` (borrowed; it must stay open as long as this object).
  explicit LineOutput(int fd);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes one whole line, waiting for room until `deadline` at the latest.
  // - A line that gets no room by then is dropped, and the output counts as
  //   stalled: from then on each line is tried once, without waiting, and
  //   dropped when there is no room, until a line goes out whole.
  // - A line that a deadline cuts short keeps its unwritten rest, which goes
  //   out first, ahead of the next line, so lines stay whole and in order; the
  //   next line is dropped while that rest cannot be finished.
  // - A failed write loses the line (and an unfinished rest) and is otherwise
  //   ignored: the next line is written as usual.
  // Changes errno.
  void writeLine(std::string_view line, TimePoint deadline);

 private:
  // Opens a description of its own for the pipe or terminal behind `fd`,
  // whose status is `st`.
  void reopenNonBlocking(int fd, const struct stat& st);
  // Writes the rest of a cut line before `deadline`; true once it is out.
  bool finishCutLine(TimePoint deadline);

  int fd_;              // what is written: the borrowed descriptor or own_
  fd::UniqueFd own_;    // the description of our own, when one was opened
  fd::WriteCall call_ = fd::plainWrite;
  bool stalled_ = false;
  std::string unwritten_;  // the rest of a line cut short; only while stalled
};

}  // namespace tervane::logger
