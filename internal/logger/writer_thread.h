// A thread of the logger's own that writes to an output which offers no
// write that gives up: a terminal or pipe that the logger cannot open anew
// with O_NONBLOCK (line_output.h tells which). Its write(2) blocks for as
// long as the reader makes it; a caller waits for it only as long as it
// chooses, and goes on while the thread is still inside that write.
//
// Why a thread and not poll(2) before each write: on a terminal, poll reports
// room once the smallest part of a buffer is free, and a blocking write that
// then finds less room than the text waits for the reader; a pseudo-terminal
// even refuses the byte after one it took while poll kept reporting room.
// Setting O_NONBLOCK on the shared description is no way out either: the
// shell or supervisor that shares it would get EAGAIN in its own writes.
//
// Text handed over is written whole and in the order handed, with blocking
// write(2) calls on a duplicate of the descriptor, so the thread never writes
// to a descriptor number that its owner has closed and that names another
// file by then. A failed write drops what the thread holds at that moment
// but the rest of the line it cut, which goes out ahead of the next text.
// The thread starts with SIGINT and SIGTERM blocked (context::startWorker),
// so it never takes a shutdown signal meant for the signalfd, and SIGPIPE
// reaches it as it reaches any writer.
//
// Thread safety: every operation may be called from any thread.
//
// Lifetime: destroying the object does not wait for the thread: what is
// queued is dropped, and the thread ends once its write in progress returns
// (holding the duplicate until then).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/errors/errors.h"

namespace tervane::logger {

class WriterThread {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // How much text may wait for the thread beside what it is writing: a
  // page, about twenty records. An output that stalls holds a page in the
  // thread at most, and a record queued behind the page goes out soon after
  // the reader makes room for it.
  static constexpr std::size_t kQueueLimit = 4096;

  // Duplicates `fd` (borrowed) and starts the thread that writes to it.
  // Fails with the refused call ("dup: too many open files", "pthread_create:
  // resource temporarily unavailable"); nothing is left behind then.
  static errors::Result<std::unique_ptr<WriterThread>> start(int fd);

  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread();

  // Queues `text` behind what is queued once it fits within kQueueLimit (an
  // empty queue takes a text of any length), waiting for that until
  // `deadline`. False, with nothing queued, when it did not fit by then; a
  // deadline already passed looks once without waiting.
  bool queue(std::string_view text, TimePoint deadline);

  // Waits until everything queued so far has been written, or dropped by a
  // failed write, or until `deadline`; true when it has.
  bool waitWritten(TimePoint deadline);

  // Whether the last text the thread took went out whole, rather than being
  // dropped by a failed write: after waitWritten, the text queued last.
  bool lastOut() const;

  // How long the thread's writes have waited for the reader in all: each
  // write that began when the output had no room at all counts whole. The
  // time it takes the thread to wake up and to write into room counts for
  // nothing, so a reader that keeps up adds nothing however many lines come.
  std::chrono::nanoseconds blockedTime() const;

 private:
  struct State;
  explicit WriterThread(std::shared_ptr<State> state);
  // The thread's body: takes what is queued and writes it, until the end.
  static void run(State& s);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
};

}  // namespace tervane::logger
