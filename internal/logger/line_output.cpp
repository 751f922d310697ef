#include "internal/logger/line_output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/logger/cut_line.h"

namespace tervane::logger {
namespace {

// How often a line that waits for room tries its write again, whatever poll
// says: an AF_UNIX socket reports room only once its queue has drained to a
// quarter of the buffer, and a terminal once most of its output has gone,
// while a line fits long before. So a wait ends soon after the reader has
// made room for the line, and counts no longer than that.
constexpr std::chrono::milliseconds kRetryEvery{10};

// Only the master side of a pseudo-terminal answers TIOCGPTN.
bool isPtyMaster(int fd) {
  unsigned int ptyNumber = 0;
  return ::ioctl(fd, TIOCGPTN, &ptyNumber) == 0;
}

}  // namespace

LineOutput::LineOutput(int fd, std::chrono::nanoseconds keepUp, std::chrono::nanoseconds waitBudget)
    : fd_(fd), keepUp_(keepUp), waits_(waitBudget, keepUp) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // written as it is; the write fails as the fstat did
  identity_ = identify(fd);
  if (S_ISSOCK(st.st_mode)) {
    call_ = fd::sendDontWait;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd) == 1)) return;
  if (!isPtyMaster(fd) && reopenNonBlocking(fd)) return;
  startThread(fd);
}

std::optional<LineOutput::Identity> LineOutput::identify(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  Identity id{st.st_dev, st.st_ino, st.st_rdev, 0};
  // A master answers with its slave's device, which tells two pseudo-
  // terminals apart although every master is the one /dev/ptmx by fstat.
  if (S_ISCHR(st.st_mode) && ::isatty(fd) == 1 && ::ioctl(fd, TIOCGDEV, &id.tty) != 0) id.tty = 0;
  return id;
}

bool LineOutput::reaches(int fd) const {
  const std::optional<Identity> id = identify(fd);
  return id && identity_ && *id == *identity_;
}

bool LineOutput::reopenNonBlocking(int fd) {
  // Opening the descriptor's /proc entry opens the pipe or terminal itself
  // anew, with flags of its own. It is refused with ENXIO for a FIFO without
  // a reader, EBUSY for a terminal in exclusive use, EACCES for a pipe or
  // terminal of another user (a supervisor that made it before it changed
  // user), EIO for a terminal hung up, ENOENT without /proc.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  fd::UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!own.valid() || identify(own.get()) != identity_) return false;
  own_ = std::move(own);
  fd_ = own_.get();
  return true;
}

void LineOutput::startThread(int fd) {
  errors::Result<std::unique_ptr<WriterThread>> started = WriterThread::start(fd);
  if (started.ok()) {
    thread_ = std::move(started).value();
  } else {
    startError_ = errors::Wrap("failed to start the log writer", started.error());
  }
}

void LineOutput::writeLine(std::string_view line, TimePoint deadline) {
  if (stalled_) {
    writeWhileStalled(line);
    return;
  }
  const Put p = put(line, deadline);
  // A line that found room at once changes nothing: meanwhile the sum of
  // waits only forgets, and forgetting at the next wait forgets as much.
  if (p.outcome != Outcome::Missed && p.waited == std::chrono::nanoseconds::zero()) return;
  const TimePoint now = std::chrono::steady_clock::now();
  if (p.outcome == Outcome::Missed || waits_.add(now, p.waited)) {
    stalled_ = true;
    lastLag_ = now;
    waits_.clear();
  }
}

void LineOutput::writeWhileStalled(std::string_view line) {
  const Outcome outcome = put(line, kNoWait).outcome;
  const TimePoint now = std::chrono::steady_clock::now();
  if (outcome == Outcome::Missed) {
    lastLag_ = now;
  } else if (outcome == Outcome::Out && now - lastLag_ >= keepUp_) {
    stalled_ = false;
  }
}

bool LineOutput::writeLast(std::string_view text, TimePoint deadline) {
  return put(text, deadline).outcome == Outcome::Out;
}

LineOutput::Put LineOutput::put(std::string_view text, TimePoint deadline) {
  if (startError_) return {Outcome::Failed, {}};
  return thread_ ? putToThread(text, deadline) : putDirect(text, deadline);
}

LineOutput::Put LineOutput::putDirect(std::string_view text, TimePoint deadline) {
  Put p{Outcome::Out, {}};
  const fd::Written w =
      writeAfterRest(unwritten_, text, [&](std::string_view t) { return writeBy(t, deadline, p.waited); });
  if (w.error == EAGAIN) {
    p.outcome = Outcome::Missed;
  } else if (w.error != 0) {
    p.outcome = Outcome::Failed;
  }
  return p;
}

fd::Written LineOutput::writeBy(std::string_view text, TimePoint deadline, std::chrono::nanoseconds& waited) {
  fd::Written w = fd::writeUntil(fd_, text, kNoWait, call_);
  if (w.error != EAGAIN || deadline == kNoWait) return w;
  // Only the time without room counts as waiting: a write that finds room
  // costs the same on an output that keeps up.
  const TimePoint start = std::chrono::steady_clock::now();
  while (w.error == EAGAIN && std::chrono::steady_clock::now() < deadline) {
    const fd::Written more =
        fd::writeUntil(fd_, text.substr(w.bytes), std::min(deadline, fd::deadlineAfter(kRetryEvery)), call_);
    w.bytes += more.bytes;
    w.error = more.error;
  }
  waited += std::chrono::steady_clock::now() - start;
  return w;
}

LineOutput::Put LineOutput::putToThread(std::string_view text, TimePoint deadline) {
  // A line that may not wait counts as out once the thread has taken it: the
  // thread's queue fills only while the output lags behind.
  if (deadline == kNoWait) return {thread_->queue(text, kNoWait) ? Outcome::Out : Outcome::Missed, {}};
  // Only what the thread's writes waited for the reader meanwhile counts;
  // a write of an earlier line may have begun to wait before this one came.
  const TimePoint start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds blockedBefore = thread_->blockedTime();
  const bool done = thread_->queue(text, deadline) && thread_->waitWritten(deadline);
  const Outcome outcome = !done ? Outcome::Missed : thread_->lastOut() ? Outcome::Out : Outcome::Failed;
  const std::chrono::nanoseconds blocked = thread_->blockedTime() - blockedBefore;
  return {outcome, std::min<std::chrono::nanoseconds>(blocked, std::chrono::steady_clock::now() - start)};
}

bool WaitAccount::add(TimePoint now, std::chrono::nanoseconds waited) {
  const std::chrono::nanoseconds since = std::max(std::chrono::nanoseconds::zero(), now - last_);
  last_ = now;
  if (since >= window_) {
    sum_ = std::chrono::nanoseconds::zero();
  } else {
    // In floating point: `since` times the budget overflows 64 bits once
    // both are a few seconds long.
    const auto forgotten = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(since.count()) * static_cast<double>(budget_.count()) /
        static_cast<double>(window_.count())));
    sum_ = std::max(std::chrono::nanoseconds::zero(), sum_ - forgotten);
  }
  sum_ += waited;
  return sum_ > budget_;
}

}  // namespace tervane::logger
