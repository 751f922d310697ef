// The terminal settings of a serial line, built apart from the device so they
// can be tested without one.
//
// This uses the kernel's own struct termios2 (<asm/termbits.h>), the only
// structure that carries an arbitrary rate (BOTHER with c_ispeed/c_ospeed).
// It clashes with glibc's <termios.h>: never include this header in a file
// that includes <termios.h>, directly or through another header.
//
// Thread safety: pure functions; configureLine touches only the given fd.
#pragma once

#include <asm/termbits.h>

#include "internal/errors/errors.h"
#include "internal/serial/serial.h"

namespace tervane::serial {

// `current` turned into a raw line with the settings of `mode`: no line
// editing, echo, signal characters, input translation, flow control or output
// processing; CLOCAL | CREAD; CS8; PARENB (with PARODD for odd) and INPCK
// unless the parity is none; CSTOPB for two stop bits; the rate's fixed code,
// or BOTHER with the rate in c_ispeed and c_ospeed; reads return as soon as
// one byte is there (VMIN 1, VTIME 0). Fails only for a rate below 0 or
// beyond 32 bits ("invalid baud rate: -1").
errors::Result<struct termios2> makeTermios(const struct termios2& current, const Mode& mode);

// Reads the line's settings (TCGETS2), applies makeTermios and writes them
// back (TCSETS2). Fails with "get line settings: ...", the makeTermios error
// or "set line settings: ...", errno as the code.
errors::Result<void> configureLine(int fd, const Mode& mode);

}  // namespace tervane::serial
