// Writing a text to a descriptor that must not hold its caller for long: the
// descriptor is written until the text is out or a deadline passes,
// whichever comes first, with a write call that never waits for room.
//
// Thread safety: a function over the caller's descriptor; no shared state.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/fd/poll_until.h"

namespace tervane::fd {

// One write of up to `count` bytes that does not wait for room: write(2) on a
// descriptor opened with O_NONBLOCK, sendDontWait on a socket, writeWhenRoom.
using WriteCall = ssize_t (*)(int fd, const void* buf, std::size_t count);

inline ssize_t plainWrite(int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); }

// send(2) with MSG_DONTWAIT: a socket that another process shares stays as it
// is, while this one call does not wait. Without MSG_NOSIGNAL, so a peer that
// has gone raises SIGPIPE just as write(2) would.
inline ssize_t sendDontWait(int fd, const void* buf, std::size_t count) {
  return ::send(fd, buf, count, MSG_DONTWAIT);
}

// One write(2) of at most PIPE_BUF bytes, made only when poll(2) reports room
// now; otherwise it fails with EAGAIN and writes nothing. Two uses:
// - A pipe whose flags must stay blocking: poll reports room once a page of
//   the pipe is free, and a write of at most PIPE_BUF bytes fits in one page,
//   so with no other writer in between it never waits.
// - A terminal: written at once, a nearly full output buffer takes the head
//   of a text and refuses the rest, while poll reports room only once most of
//   the buffer has drained, when a Modbus frame (256 bytes at most) fits.
// An error or hang-up that poll reports is left to the write to tell.
inline ssize_t writeWhenRoom(int fd, const void* buf, std::size_t count) {
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, buf, count < PIPE_BUF ? count : PIPE_BUF);
}

// What a bounded write achieved.
struct Written {
  std::size_t bytes = 0;  // how much of the text went out, from its start
  int error = 0;          // 0: all of it; EAGAIN: no room came before the deadline; else the write's errno
};

// Writes `text` to `fd` (borrowed) with `call`. A short write is continued and
// EINTR retried; when the descriptor has no room (EAGAIN), waits for POLLOUT
// until `deadline` and then writes once more, since some devices take bytes
// before poll reports room (a terminal reports it only once most of its
// output queue has drained). A deadline already passed makes one attempt
// without waiting. On a descriptor without O_NONBLOCK, plainWrite may block
// regardless of the deadline. Changes errno.
inline Written writeUntil(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                          WriteCall call = plainWrite) {
  Written w;
  while (w.bytes < text.size()) {
    const ssize_t n = call(fd, text.data() + w.bytes, text.size() - w.bytes);
    if (n > 0) {
      w.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {  // no device here does this; stop rather than turn in place
      w.error = EIO;
      return w;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      w.error = errno;
      return w;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      w.error = EAGAIN;
      return w;
    }
    // Whatever poll reports (room, an error condition, the deadline), the
    // next write tells what it means; a failed poll counts as no room.
    pollfd p{fd, POLLOUT, 0};
    if (auto ready = pollUntil({&p, 1}, deadline); !ready.ok()) {
      w.error = EAGAIN;
      return w;
    }
  }
  return w;
}

// How long a last message before the process ends ("Error: ...", "fatal:
// ...") may wait for room on its descriptor.
inline constexpr std::chrono::milliseconds kLastMessageBound{500};

// Writes a last message before the process ends ("fatal: ..."), when there
// is room, for kLastMessageBound at most; what gets no room in that time is
// lost. By then the process may hold SIGINT and SIGTERM blocked for its
// signalfd, so a blocking write to a stalled reader (standard error shared
// with a log pipe nobody drains) would keep it alive for good. Once the
// logger exists, logger::writeLastMessage is the better writer: it knows
// whether standard error is the logger's own output, with a line cut short
// to finish first, and it writes terminals without waiting.
inline void writeLastMessage(int fd, std::string_view text) {
  (void)writeUntil(fd, text, deadlineAfter(kLastMessageBound), writeWhenRoom);
}

}  // namespace tervane::fd
