// Where the logger's lines go, and how long one may wait for room there.
//
// The output is a borrowed descriptor: in the program, standard output, which
// is inherited and whose open file description is shared with other processes
// (a shell's terminal, a supervisor's pipe), so its flags are never changed.
// Each kind of output gets a write that gives up at a deadline:
// - a socket: send(2) with MSG_DONTWAIT;
// - a pipe, FIFO or terminal: a description of its own, opened once through
//   /proc/self/fd with O_NONBLOCK, when that open reaches the same pipe or
//   terminal: the same file by fstat and, for a terminal, the same device by
//   TIOCGDEV, since /dev/tty and /dev/console open whichever terminal they
//   stand for at that moment. Never for a pseudo-terminal master, whose open
//   makes a new terminal;
// - a pipe, FIFO or terminal without such a description (a pseudo-terminal
//   master, a pipe or terminal of another user, a terminal in exclusive use,
//   a FIFO without a reader, a process without /proc): a thread of its own
//   (writer_thread.h) makes the blocking write(2), and a line waits for that
//   thread until its deadline;
// - anything else (a regular file, /dev/null, another device): write(2) on the
//   descriptor itself, which waits as long as the device makes it wait. Only
//   these outputs can hold a line beyond its deadline.
// A pipe or socket whose reader has gone raises SIGPIPE on every one of these
// paths, as a plain write does.
//
// Stalls. A line that gets no room before its deadline is dropped, and the
// output counts as stalled; so does a line that the deadline cuts short (its
// rest goes out ahead of the next line) or that the thread has not written by
// then (the thread finishes it), and a line that went out only after waiting
// for room longer than a reader that keeps up ever makes it wait (50 ms),
// since a reader that makes room just within the deadline each time would
// otherwise set the writers' pace. While stalled, no line waits: each goes out if there
// is room at that moment (the thread takes it if its queue has room) and is
// dropped otherwise. The stall ends only once the output has kept up for
// `keepUp`: when a line goes out at once and none lagged for `keepUp` before
// it. So a reader that drains more slowly than lines come, or stops again and
// again, costs the writers one wait of the deadline per stall at most, as a
// reader that stops for good does. Lines that go out stay whole and in order.
//
// Thread safety: none; the logger calls it under its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/fd/unique_fd.h"
#include "internal/fd/write_until.h"
#include "internal/logger/writer_thread.h"

namespace tervane::logger {

class LineOutput {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Writes to `fd` (borrowed; it must stay open as long as this object). When
  // the output needs a writer thread and the system refuses it (or the
  // duplicate descriptor it writes), startError() tells why, and nothing is
  // written: the logger then refuses to start, and the last message finds
  // another way (logger.h).
  LineOutput(int fd, std::chrono::nanoseconds keepUp, std::chrono::nanoseconds prompt);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  const std::optional<errors::Error>& startError() const { return startError_; }

  // True when `fd` reaches the same pipe, socket, terminal or file as this
  // output (by fstat and, for terminals, TIOCGDEV), as after 2>&1.
  bool reaches(int fd) const;

  // Writes one whole line, waiting for room until `deadline` at the latest,
  // unless the output is stalled (above). A failed write loses the line (and
  // an unfinished rest of an earlier one) and is otherwise ignored. Changes
  // errno.
  void writeLine(std::string_view line, TimePoint deadline);

  // Writes `text` after every line so far, the rest of a line cut short
  // included, waiting until `deadline` also while the output is stalled:
  // for the last message before the process ends. When the rest of a cut
  // line cannot be finished by then, `text` is dropped rather than joined to
  // it. True when `text` and everything before it are out. Changes errno.
  bool writeLast(std::string_view text, TimePoint deadline);

 private:
  // Where a descriptor leads: its file, and for a terminal its device.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    unsigned int tty = 0;  // TIOCGDEV; 0 when not a terminal
    bool operator==(const Identity&) const = default;
  };
  static std::optional<Identity> identify(int fd);

  enum class Outcome {
    Out,     // went out whole promptly (with the thread: written, or queued when it may not wait)
    Late,    // went out whole, but only after waiting for room longer than that
    Missed,  // dropped for want of room, or not out by the deadline (cut short, or still with the thread)
    Failed,  // lost to a failed write
  };
  // A deadline that lets nothing wait: the line goes out now or misses.
  static constexpr TimePoint kNoWait = TimePoint::min();

  // Opens a description of its own for the pipe or terminal behind `fd`;
  // false when the open is refused or reaches something else.
  bool reopenNonBlocking(int fd);
  // Starts the writer thread, or records why it could not.
  void startThread(int fd);
  // Hands `text` to the output, the rest of a cut line first, waiting until
  // `deadline`: on the descriptor, or to the writer thread.
  Outcome put(std::string_view text, TimePoint deadline);
  Outcome putDirect(std::string_view text, TimePoint deadline);
  Outcome putToThread(std::string_view text, TimePoint deadline);
  // Writes `text` on the descriptor by `prompt`, or else by `deadline` and
  // then sets `late`.
  fd::Written writeBy(std::string_view text, TimePoint prompt, TimePoint deadline, bool& late);
  // When a line written now must be out to count as out at once.
  TimePoint promptBy(TimePoint deadline) const;

  int fd_;                  // what is written: the borrowed descriptor or own_
  fd::UniqueFd own_;        // the description of our own, when one was opened
  fd::WriteCall call_ = fd::plainWrite;
  std::unique_ptr<WriterThread> thread_;
  std::optional<errors::Error> startError_;
  std::optional<Identity> identity_;
  std::chrono::nanoseconds keepUp_;
  std::chrono::nanoseconds prompt_;  // a line out later than this lagged
  bool stalled_ = false;
  TimePoint lastLag_{};     // when a line last waited or missed; meaningful while stalled
  std::string unwritten_;   // the rest of a line cut short
};

}  // namespace tervane::logger
