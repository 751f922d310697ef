// The door through which tests, benchmarks and fuzzers drive the request path
// of a Server without a serial device: it hands the server a port over any
// descriptor (a pipe, /dev/null) and feeds it one frame at a time. Not for
// production code: Run is the server's only entry there.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "internal/rtu/server.h"
#include "internal/serial/serial.h"

namespace tervane::rtu {

struct ServerTestAccess {
  // What initialize would leave behind, over `port` instead of the device.
  static void adoptPort(Server& s, serial::Port port) {
    s.port_ = std::move(port);
    s.rtuHandler_.emplace(s.config_.UnitID);
  }

  // One frame, handled as the receive loop hands on an accepted one. Any
  // bytes are safe here, also those the loop would have dropped (short or
  // foreign frames). Precondition: adoptPort was called.
  static void processFrame(Server& s, std::span<const std::uint8_t> frame) { s.processFrame(frame); }
};

}  // namespace tervane::rtu
