#include "internal/logger/writer_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/context/context.h"
#include "internal/fd/unique_fd.h"
#include "internal/fd/write_until.h"
#include "internal/logger/cut_line.h"

namespace tervane::logger {

struct WriterThread::State {
  fd::UniqueFd out;  // the duplicate that the thread writes
  std::mutex mu;
  std::condition_variable work;      // the thread waits for text or the end
  std::condition_variable progress;  // callers wait for the thread to catch up
  // Guarded by mu.
  std::string queued;    // handed over, not yet taken by the thread
  bool writing = false;  // the thread is inside its write of what it took
  bool ending = false;   // the owner has gone: take nothing more
  bool lastOut = true;   // the last text taken went out whole
  std::chrono::nanoseconds blocked{0};  // see blockedTime()
};

namespace {

// Waits on `cv` until `ready` holds or `deadline` passes; the result of the
// last look at `ready`. Looks before it waits, so a deadline that has passed
// (TimePoint::min() included, which wait_until need not take) never waits.
template <class Ready>
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WriterThread::TimePoint deadline,
               Ready ready) {
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv.wait_until(lock, deadline);
  }
  return true;
}

// True when `fd` has no room for a single byte now, so that a write will
// wait for the reader. A terminal may report room and then take less than a
// line, so a write that waits is not always foretold; but a reader that
// lags keeps the output full, and most of its waits are.
bool hasNoRoom(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

void WriterThread::run(State& s) {
  std::string taken;
  std::string rest;  // of a line that a failed write cut short
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.work.wait(lock, [&s] { return s.ending || !s.queued.empty(); });
    if (s.ending) return;
    taken.swap(s.queued);
    s.writing = true;
    lock.unlock();
    // Blocking writes, continued after short writes and EINTR. EAGAIN comes
    // only when another process has made the shared description
    // non-blocking: then the thread waits for room as the write would have.
    // Any other failure drops the lines after the one it cut, since an
    // output that refuses one write (EIO of a terminal hung up) would only
    // refuse the next one too; the rest of that line goes out first once
    // the output takes writes again.
    const bool waits = hasNoRoom(s.out.get());
    const TimePoint start = std::chrono::steady_clock::now();
    const fd::Written w = writeAfterRest(
        rest, taken, [&s](std::string_view t) { return fd::writeUntil(s.out.get(), t, TimePoint::max()); });
    const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;
    taken.clear();
    lock.lock();
    if (waits) s.blocked += took;
    s.lastOut = w.error == 0;
    s.writing = false;
    s.progress.notify_all();
  }
}

WriterThread::WriterThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

errors::Result<std::unique_ptr<WriterThread>> WriterThread::start(int fd) {
  auto state = std::make_shared<State>();
  // Above the standard descriptors, which a program may still be reopening.
  state->out.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!state->out.valid()) return errors::FromErrno("dup", errno);
  if (errors::Result<void> r = context::startWorker([state] { run(*state); }); !r) return r.error();
  return std::unique_ptr<WriterThread>(new WriterThread(std::move(state)));
}

WriterThread::~WriterThread() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->ending = true;
  state_->queued.clear();
  state_->work.notify_one();
}

bool WriterThread::queue(std::string_view text, TimePoint deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  const bool fits = waitUntil(lock, s.progress, deadline,
                              [&] { return s.queued.empty() || s.queued.size() + text.size() <= kQueueLimit; });
  if (!fits) return false;
  s.queued.append(text);
  s.work.notify_one();
  return true;
}

bool WriterThread::waitWritten(TimePoint deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  return waitUntil(lock, s.progress, deadline, [&s] { return s.queued.empty() && !s.writing; });
}

bool WriterThread::lastOut() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lastOut;
}

std::chrono::nanoseconds WriterThread::blockedTime() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->blocked;
}

}  // namespace tervane::logger
