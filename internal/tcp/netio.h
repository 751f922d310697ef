// Waiting on sockets against an absolute deadline, and whole writes and
// reads bounded by one.
//
// Every wait is one ppoll(2) on a steady-clock deadline (not a timeout that
// restarts), so interruptions and partial transfers never stretch the time
// a caller allowed. The sockets are non-blocking; a plain int is a borrowed
// descriptor.
//
// Thread safety: functions over the caller's descriptors; no shared state.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/errors.h"
#include "internal/fd/poll_until.h"

namespace tervane::tcp {

using Clock = std::chrono::steady_clock;

using context::deadlineAfter;

using fd::pollUntil;

// Writes all of `data` before `deadline`. MSG_NOSIGNAL: a peer that has reset
// the connection gives EPIPE here, never SIGPIPE. Errors read
// "OP: i/o timeout" or "OP: <errno text>".
errors::Result<void> writeAll(int fd, std::span<const std::uint8_t> data, Clock::time_point deadline,
                              std::string_view op);

// Reads exactly `buf.size()` bytes before `deadline`; nothing beyond them is
// read. Errors read "OP: i/o timeout", "OP: <errno text>", or
// "OP: connection closed by peer after N of M bytes".
errors::Result<void> readFull(int fd, std::span<std::uint8_t> buf, Clock::time_point deadline, std::string_view op);

}  // namespace tervane::tcp
