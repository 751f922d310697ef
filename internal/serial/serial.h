// A serial port over the Linux terminal interface, raw and exclusive.
//
// The bridge needs exactly this of a serial line: open a device by path at any
// rate with 8 data bits, a parity and a stop-bit count, in raw mode and held
// exclusively; wait a bounded time for input and take whatever one read(2)
// gives (the RTU server treats one read as one frame, so a read must never be
// merged or split here); write a frame whole or not at all within a bound;
// close. No library fits: libserialport refuses pseudo-terminals, which every
// test and every virtual line uses, and the C++ serial libraries know only the
// standard rates and read until a count is reached. termios2 with BOTHER gives
// arbitrary rates, TIOCEXCL exclusive use.
//
// Exclusive use is a flag of the kernel's terminal, not of the descriptor that
// set it: closing that descriptor, or ending the process, leaves it set. It
// goes only with TIOCNXCL (on any descriptor of the terminal) or with the
// terminal itself, which the kernel frees when the last descriptor of the
// device is closed. For a hardware port that is the holder's own close. The
// slave of a pseudo-terminal lives as long as either side of the pair is open,
// so while a peer keeps the master open (socat, a terminal emulator, a test), a
// slave that every process has closed without TIOCNXCL stays refused to
// unprivileged openers. Hence Close releases the flag before closing, and
// ReleaseExclusive lets a process that ends without closing the port (a worker
// still inside a read) release it first.
//
// Thread safety: a Port is used by one thread at a time, except
// ReleaseExclusive, which any thread may call at any time, also while another
// thread reads, writes or closes the port.
// Lifetime: a Port owns its descriptor; destroying an open Port closes it as
// Close does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "internal/errors/errors.h"
#include "internal/fd/unique_fd.h"

namespace tervane::serial {

enum class ParityMode { None, Even, Odd };
enum class StopBitsMode { One, Two };

// Line settings. Data bits are always 8: Modbus RTU knows no other size.
struct Mode {
  // Bits per second. A rate the terminal interface has a code for (50 up to
  // 4000000) is set by that code, any other positive rate as an arbitrary
  // rate; 0 means 9600. Negative rates and rates beyond 32 bits are refused.
  std::int64_t BaudRate = 9600;
  ParityMode Parity = ParityMode::None;
  StopBitsMode StopBits = StopBitsMode::One;
};

// The read timeout that waits without limit.
constexpr std::chrono::nanoseconds kNoTimeout{-1};

// The time `bytes` characters take on a line set to `mode`: each one a start
// bit, 8 data bits, a parity bit unless the parity is none, and its stop bits.
// A rate of 0 (or a negative one, which Open refuses) counts as 9600, the rate
// Open sets for 0. 255 bytes at 9600 8N1 take 265.625 ms. Exact for fewer
// than 10^8 bytes (a frame is at most 256), however slow the rate.
std::chrono::nanoseconds wireTime(const Mode& mode, std::size_t bytes);

class Port {
 public:
  // A port over an already open descriptor (a pipe, a socket, a terminal set
  // up elsewhere), for tests and fuzzers that drive a reader or writer without
  // a terminal. No setting is changed and Close does not touch the exclusive
  // mode. Read expects `fd` to be non-blocking when it has a timeout, Write
  // always. Its mode() is the default Mode.
  static Port Adopt(fd::UniqueFd fd);

  // Not safe beside a ReleaseExclusive on `other`.
  Port(Port&& other) noexcept;
  // Closes the port it replaces as Close does.
  Port& operator=(Port&& other) noexcept;
  ~Port() { (void)Close(); }

  // Fails, keeping the previous timeout, for a negative value other than
  // kNoTimeout ("invalid read timeout: -5ns").
  errors::Result<void> SetReadTimeout(std::chrono::nanoseconds timeout);

  // Waits until the device has at least one byte or the read timeout has
  // passed, then makes one read(2) of at most buf.size() bytes and returns what
  // it gave: the bytes there at that moment, not necessarily a whole frame.
  // Returns 0 when the timeout passes first (and for an empty buffer).
  // Interrupted waits and reads are repeated within the timeout. Fails with
  // "port closed" when the read gives zero bytes (the other side has gone) or
  // the port was closed; any other failure is the system's, with its errno as
  // the error's code ("read: input/output error", code EIO).
  errors::Result<std::size_t> Read(std::span<std::uint8_t> buf);

  // Writes all of `data` within `timeout`, or fails. Before each write(2) it
  // waits until the device reports room (poll's POLLOUT), and after a short
  // write it waits again for the rest, until all is written or `timeout` has
  // passed since the call; interrupted waits and writes are repeated.
  // Waiting first keeps a frame of up to 256 bytes whole wherever the device
  // reports room only when such a frame fits: a pseudo-terminal (written
  // without waiting, it takes part of a frame when its buffer fills), and the
  // kernel's serial-port drivers, which report it only once fewer than 256
  // bytes wait in their page-sized buffer. There, when the room does not
  // come, nothing of `data` was written: "write timed out: 0 of 255 bytes
  // written", ETIMEDOUT as its code (isTimeout is true). On a device whose
  // room ends in the middle of the data, the head may already be on its way
  // when the time is up; the error gives that count, and nothing can take
  // those bytes back. Other failures are the system's ("write: input/output
  // error", errno as code) or "port closed". An empty `data` on an open port
  // succeeds without a system call.
  errors::Result<void> Write(std::span<const std::uint8_t> data, std::chrono::nanoseconds timeout);

  // Ends the exclusive mode that Open set, now, keeping the port open and
  // usable; Close then has nothing left to release. Best effort and without
  // result: a port that is closed, adopted or already released is left as it
  // is. Safe from any thread at any time: it never touches a descriptor that
  // Close has given back to the system.
  void ReleaseExclusive();

  // Releases the exclusive mode (when Open set it and ReleaseExclusive has not
  // released it) and closes the descriptor. A second call does nothing and
  // succeeds. A failing close(2) still leaves the descriptor released.
  errors::Result<void> Close();

  // The descriptor, borrowed; -1 once closed.
  int fd() const { return fd_.get(); }

  // The settings Open applied.
  const Mode& mode() const { return mode_; }

 private:
  Port(fd::UniqueFd fd, bool exclusive, const Mode& mode) : fd_(std::move(fd)), exclusive_(exclusive), mode_(mode) {}
  friend errors::Result<Port> Open(const std::string& path, const Mode& mode);

  // Guards fd_ and exclusive_ between Close (or an assignment) and
  // ReleaseExclusive, so that the release never reaches a descriptor number
  // that Close has given back and the system has handed out again. Read and
  // Write only read fd_, on the thread that closes.
  std::mutex mutex_;
  fd::UniqueFd fd_;
  bool exclusive_ = false;
  Mode mode_;
  std::chrono::nanoseconds timeout_ = kNoTimeout;
};

// Opens `path` for reading and writing without making it the controlling
// terminal and without waiting for a carrier, puts it in raw mode (no line
// editing, echo, signal characters, input translation, flow control or output
// processing; receiver on; modem status lines ignored) with 8 data bits and
// the parity (generated, and checked on input unless none), stop bits and
// rate of `mode`, and holds it in exclusive mode, so that further opens by
// unprivileged processes fail with EBUSY. Modem control lines are left as the
// driver sets them. When any step fails nothing stays open; the error names
// the step ("open /dev/ttyUSB0: no such file or directory",
// "get line settings: inappropriate ioctl for device", "invalid baud rate: -1").
// A path that holds a NUL byte names no file: it fails with
// "open PATH: invalid argument" (EINVAL as its code) and nothing is opened.
errors::Result<Port> Open(const std::string& path, const Mode& mode);

// True for an error that reports a time-out (EAGAIN/EWOULDBLOCK or ETIMEDOUT
// as its code) rather than a failed device.
bool isTimeout(const errors::Error& err);

}  // namespace tervane::serial
