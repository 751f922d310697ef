// The Modbus TCP client: one self-contained read of holding registers per
// call, over a connection of its own.
//
// Each read validates its arguments, connects (name resolution included)
// within the effective timeout, looks once at the cancellation token, sends one
// read-holding-registers request with transaction identifier 1, reads and
// checks the response against one absolute deadline, and closes the
// connection on every path after the connect. Nothing is retried and nothing
// survives from one read to the next.
//
// Thread safety: the client's fields are fixed at construction; reads could
// overlap, but the poller makes one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"

namespace tervane::tcp {

class ModbusClient {
 public:
  virtual ~ModbusClient() = default;
  // Writes the Debug record "TCP client closed" and succeeds; closes nothing.
  virtual errors::Result<void> Close() = 0;
  // `quantity` registers from `start` of unit `unitID`, or an error.
  //
  // Before any connection: "quantity out of range: Q (must be 1-125)", then
  // "unit ID out of range: U (must be 1-247)". `start` goes on the wire as
  // its low 16 bits. The effective timeout is 10 s, or the time left before
  // ctx's deadline when that is shorter; it bounds the connect (name lookup
  // included) and, separately, the whole exchange. Failures after that:
  // "failed to connect to ADDR: <dial error>"; ctx's own error when ctx is
  // done once connected (nothing is sent); "failed to read holding
  // registers: <exchange error>" for a write, read or response check that
  // failed; "unexpected response length: got N bytes, expected M". The
  // connection is closed on every path after the connect. ctx is only read.
  virtual errors::Result<std::vector<std::uint16_t>> ReadHoldingRegisters(const context::Token& ctx,
                                                                          std::uint8_t unitID, std::int64_t start,
                                                                          std::int64_t quantity) = 0;
};

// A client for "ip:port" (ip verbatim, so an IPv6 literal needs its
// brackets) with a 10-second timeout, logging to `lg` (borrowed, must outlive
// the client). Validates nothing and connects nothing.
std::unique_ptr<ModbusClient> NewClient(const std::string& ip, std::int64_t port, logger::Logger* lg);

}  // namespace tervane::tcp
