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
// - anything else (a regular file, /dev/null, another device): write(2) on
//   the descriptor itself, which waits as long as the device makes it wait.
//   Only these outputs can hold a line beyond its deadline.
// A pipe or socket whose reader has gone raises SIGPIPE on every one of these
// paths, as a plain write does.
//
// Cut lines. A write that stops inside a line, at its deadline or on an
// error (a full file system, EIO), leaves the rest of that line to go out
// first, ahead of the next line or last text; while that rest cannot be
// finished, nothing else is written (cut_line.h).
//
// Stalls. The time that lines spend waiting for room is added up, and the
// sum forgets `waitBudget` every `keepUp`, so it stays within `waitBudget`
// while the output makes lines wait less than that per `keepUp` on the whole
// (a reader that keeps up, with its pauses), and runs over it soon after it
// makes them wait more: a reader slower than the lines come, whatever its
// pace, since one that always makes room just in time would otherwise set
// the writers' pace. The waits counted are those on the descriptor after it
// first had no room, and, on the thread, those of its writes that began
// without room (writer_thread.h): handing a line over and writing it into
// room cost the same on an output that keeps up, so they count for nothing.
// The output counts as stalled once that sum runs over `waitBudget`, or a
// line is dropped for want of room or cut short by its deadline, or the
// thread has not written it by then (the thread finishes it). While
// stalled, no line waits: each goes out if there is room at that moment
// (the thread takes it if its queue has room) and is dropped otherwise. The
// stall ends only once the output has kept up for `keepUp`: when a line
// goes out at once, `keepUp` after the stall began and after the last line
// dropped. So every stall, of a slow reader or of one that stops, costs the
// writers `waitBudget` plus one line's deadline at most, and a new stall
// begins only after `keepUp` without one, in which lines wait `waitBudget`
// at most beyond what the sum forgets meanwhile. Lines that go out stay
// whole and in order.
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

// The time that lines waited for room, added up so that it forgets `budget`
// every `window`: within the budget as long as lines wait no more than that
// per window on the whole. A pure account, kept apart for its tests.
class WaitAccount {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  WaitAccount(std::chrono::nanoseconds budget, std::chrono::nanoseconds window)
      : budget_(budget), window_(window) {}

  // Adds `waited`, which ended at `now`, after forgetting what the time since
  // the last call lets go; true when the sum has run over the budget.
  bool add(TimePoint now, std::chrono::nanoseconds waited);
  // Forgets every wait.
  void clear() { sum_ = std::chrono::nanoseconds::zero(); }

 private:
  std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds window_;
  std::chrono::nanoseconds sum_{0};
  TimePoint last_{};  // when add was last called
};

class LineOutput {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Writes to `fd` (borrowed; it must stay open as long as this object). When
  // the output needs a writer thread and the system refuses it (or the
  // duplicate descriptor it writes), startError() tells why, and nothing is
  // written: the logger then refuses to start, and the last message finds
  // another way (logger.h).
  LineOutput(int fd, std::chrono::nanoseconds keepUp, std::chrono::nanoseconds waitBudget);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  const std::optional<errors::Error>& startError() const { return startError_; }

  // True when `fd` reaches the same pipe, socket, terminal or file as this
  // output (by fstat and, for terminals, TIOCGDEV), as after 2>&1.
  bool reaches(int fd) const;

  // Writes one whole line, waiting for room until `deadline` at the latest,
  // unless the output is stalled (above). A failed write loses the line, or
  // what it did not take of it when it cut it (cut lines, above), and is
  // otherwise ignored. Changes errno.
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

  // Out: went out whole (with the thread: written, or taken when it may not
  // wait). Missed: dropped for want of room, or not out by the deadline (cut
  // short, or still with the thread). Failed: lost to a failed write.
  enum class Outcome { Out, Missed, Failed };
  // What handing one text to the output came to, and how long it waited for
  // room on the way.
  struct Put {
    Outcome outcome;
    std::chrono::nanoseconds waited;
  };
  // A deadline that lets nothing wait: the line goes out now or misses.
  static constexpr TimePoint kNoWait = TimePoint::min();

  // Opens a description of its own for the pipe or terminal behind `fd`;
  // false when the open is refused or reaches something else.
  bool reopenNonBlocking(int fd);
  // Starts the writer thread, or records why it could not.
  void startThread(int fd);
  // A line while stalled: out now or dropped; ends the stall once the output
  // has kept up.
  void writeWhileStalled(std::string_view line);
  // Hands `text` to the output, the rest of a cut line first, waiting until
  // `deadline`: on the descriptor, or to the writer thread.
  Put put(std::string_view text, TimePoint deadline);
  Put putDirect(std::string_view text, TimePoint deadline);
  Put putToThread(std::string_view text, TimePoint deadline);
  // Writes `text` on the descriptor, waiting for room until `deadline` once
  // it has none, and adds that wait to `waited`.
  fd::Written writeBy(std::string_view text, TimePoint deadline, std::chrono::nanoseconds& waited);

  int fd_;                  // what is written: the borrowed descriptor or own_
  fd::UniqueFd own_;        // the description of our own, when one was opened
  fd::WriteCall call_ = fd::plainWrite;
  std::unique_ptr<WriterThread> thread_;
  std::optional<errors::Error> startError_;
  std::optional<Identity> identity_;
  std::chrono::nanoseconds keepUp_;
  WaitAccount waits_;
  bool stalled_ = false;
  TimePoint lastLag_{};     // when the stall began or a line was last dropped
  std::string unwritten_;   // the rest of a line cut short
};

}  // namespace tervane::logger
