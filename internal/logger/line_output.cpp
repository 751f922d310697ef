#include "internal/logger/line_output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tervane::logger {
namespace {

// Only the master side of a pseudo-terminal answers TIOCGPTN.
bool isPtyMaster(int fd) {
  unsigned int ptyNumber = 0;
  return ::ioctl(fd, TIOCGPTN, &ptyNumber) == 0;
}

}  // namespace

LineOutput::LineOutput(int fd, std::chrono::nanoseconds keepUp, std::chrono::nanoseconds prompt)
    : fd_(fd), keepUp_(keepUp), prompt_(prompt) {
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
  const Outcome outcome = put(line, stalled_ ? kNoWait : deadline);
  if (outcome == Outcome::Late || outcome == Outcome::Missed) {
    stalled_ = true;
    lastLag_ = std::chrono::steady_clock::now();
  } else if (outcome == Outcome::Out && stalled_ && std::chrono::steady_clock::now() - lastLag_ >= keepUp_) {
    stalled_ = false;
  }
}

bool LineOutput::writeLast(std::string_view text, TimePoint deadline) {
  const Outcome outcome = put(text, deadline);
  return outcome == Outcome::Out || outcome == Outcome::Late;
}

LineOutput::Outcome LineOutput::put(std::string_view text, TimePoint deadline) {
  if (startError_) return Outcome::Failed;
  return thread_ ? putToThread(text, deadline) : putDirect(text, deadline);
}

LineOutput::Outcome LineOutput::putDirect(std::string_view text, TimePoint deadline) {
  const TimePoint prompt = promptBy(deadline);
  bool late = false;
  if (!unwritten_.empty()) {
    const fd::Written rest = writeBy(unwritten_, prompt, deadline, late);
    unwritten_.erase(0, rest.bytes);
    if (rest.error == EAGAIN) return Outcome::Missed;
    if (rest.error != 0) {
      unwritten_.clear();
      return Outcome::Failed;
    }
  }
  const fd::Written w = writeBy(text, prompt, deadline, late);
  if (w.error == 0) return late ? Outcome::Late : Outcome::Out;
  if (w.error != EAGAIN) return Outcome::Failed;
  if (w.bytes > 0) unwritten_.assign(text.substr(w.bytes));
  return Outcome::Missed;
}

fd::Written LineOutput::writeBy(std::string_view text, TimePoint prompt, TimePoint deadline, bool& late) {
  fd::Written w = fd::writeUntil(fd_, text, prompt, call_);
  if (w.error == EAGAIN && deadline > prompt) {
    late = true;
    const fd::Written more = fd::writeUntil(fd_, text.substr(w.bytes), deadline, call_);
    w.bytes += more.bytes;
    w.error = more.error;
  }
  return w;
}

LineOutput::Outcome LineOutput::putToThread(std::string_view text, TimePoint deadline) {
  const bool queuedAtOnce = thread_->queue(text, kNoWait);
  if (!queuedAtOnce && !thread_->queue(text, deadline)) return Outcome::Missed;
  // A line that may not wait counts as out once the thread has taken it: the
  // thread's queue fills only while the output lags behind.
  if (deadline == kNoWait) return Outcome::Out;
  if (queuedAtOnce && thread_->waitWritten(promptBy(deadline))) return Outcome::Out;
  return thread_->waitWritten(deadline) ? Outcome::Late : Outcome::Missed;
}

LineOutput::TimePoint LineOutput::promptBy(TimePoint deadline) const {
  return deadline == kNoWait ? kNoWait : std::min(deadline, fd::deadlineAfter(prompt_));
}

}  // namespace tervane::logger
