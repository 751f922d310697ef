#include "internal/logger/line_output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tervane::logger {
namespace {

// A terminal, but not the master side of a pseudo-terminal: only a master
// answers TIOCGPTN.
bool isTerminalSide(int fd) {
  unsigned int ptyNumber = 0;
  return ::isatty(fd) == 1 && ::ioctl(fd, TIOCGPTN, &ptyNumber) != 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

}  // namespace

LineOutput::LineOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    call_ = fd::sendDontWait;
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isTerminalSide(fd))) {
    reopenNonBlocking(fd, st);
  }
}

void LineOutput::reopenNonBlocking(int fd, const struct stat& st) {
  // Opening the descriptor's /proc entry opens the pipe or terminal itself
  // anew, with flags of its own. When that is refused (ENXIO for a FIFO
  // without a reader, EBUSY, EACCES for a pipe that a supervisor made before
  // it changed user, EIO for a terminal hung up), the descriptor itself is
  // written, but only when poll reports room.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  fd::UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat ownSt {};
  if (!own.valid() || ::fstat(own.get(), &ownSt) != 0 || !sameFile(st, ownSt)) {
    call_ = fd::writeWhenRoom;
    return;
  }
  own_ = std::move(own);
  fd_ = own_.get();
}

void LineOutput::writeLine(std::string_view line, TimePoint deadline) {
  // While stalled, nothing waits: a line goes out only when there is room now.
  if (stalled_) deadline = TimePoint::min();
  if (!unwritten_.empty() && !finishCutLine(deadline)) return;
  const fd::Written w = fd::writeUntil(fd_, line, deadline, call_);
  stalled_ = w.error == EAGAIN;
  if (stalled_ && w.bytes > 0) unwritten_.assign(line.substr(w.bytes));
}

bool LineOutput::finishCutLine(TimePoint deadline) {
  const fd::Written w = fd::writeUntil(fd_, unwritten_, deadline, call_);
  unwritten_.erase(0, w.bytes);
  if (w.error == 0) return true;
  if (w.error != EAGAIN) {
    unwritten_.clear();
    stalled_ = false;
  }
  return false;
}

}  // namespace tervane::logger
