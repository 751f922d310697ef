// A serial port over the Linux terminal interface, raw and exclusive.
//
// The bridge needs exactly this of a serial line: open a device by path at any
// rate with 8 data bits, a parity and a stop-bit count, in raw mode and held
// exclusively; wait a bounded time for input and take whatever one read(2)
// gives (the RTU server treats one read as one frame, so a read must never be
// merged or split here); write a frame with one write(2); close. No library
// fits: libserialport refuses pseudo-terminals, which every test and every
// virtual line uses, and the C++ serial libraries know only the standard rates
// and read until a count is reached. termios2 with BOTHER gives arbitrary
// rates, TIOCEXCL exclusive use.
//
// Thread safety: a Port is used by one thread at a time.
// Lifetime: a Port owns its descriptor; destroying an open Port closes it as
// Close does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

class Port {
 public:
  // A port over an already open descriptor (a pipe, a socket, a terminal set
  // up elsewhere), for tests and fuzzers that drive a reader or writer without
  // a terminal. No setting is changed and Close does not touch the exclusive
  // mode. Read expects `fd` to be non-blocking when it has a timeout.
  static Port Adopt(fd::UniqueFd fd);

  Port(Port&&) = default;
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

  // One write(2) of the whole buffer; returns the count it took, which may be
  // short. Fails with the system's error ("write: ...", errno as code) or
  // "port closed".
  errors::Result<std::size_t> Write(std::span<const std::uint8_t> data);

  // Releases the exclusive mode (when Open set it) and closes the descriptor.
  // The release matters while another descriptor of the device stays open
  // (the exclusive mode lasts until the terminal's last close). A second call
  // does nothing and succeeds. A failing close(2) still leaves the descriptor
  // released.
  errors::Result<void> Close();

  // The descriptor, borrowed; -1 once closed.
  int fd() const { return fd_.get(); }

 private:
  Port(fd::UniqueFd fd, bool exclusive) : fd_(std::move(fd)), exclusive_(exclusive) {}
  friend errors::Result<Port> Open(const std::string& path, const Mode& mode);

  fd::UniqueFd fd_;
  bool exclusive_ = false;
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
errors::Result<Port> Open(const std::string& path, const Mode& mode);

// True for an error that reports a time-out (EAGAIN/EWOULDBLOCK or ETIMEDOUT
// as its code) rather than a failed device.
bool isTimeout(const errors::Error& err);

}  // namespace tervane::serial
