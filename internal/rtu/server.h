// The Modbus RTU slave on one serial line.
//
// Run opens the device, then reads it in a loop, taking each read as one
// frame: reads under 4 bytes and frames for another unit are dropped, frames
// with a bad CRC are logged and dropped, 0x03 and 0x04 are answered from the
// store, everything else gets an exception reply.
//
// One read is one frame: the loop keeps nothing between reads and measures no
// silence between characters, so a request split over two reads is dropped
// as two bad frames and two requests in one read fail the CRC together. A
// master that waits for each reply before its next request, as Modbus masters
// do, never sees either.
//
// Addressing: request address N reads store index N-1, and address 0 reads
// index 0 as well; 0x03 and 0x04 read the same table. Unit identifier 0 is
// not taken as broadcast: it is dropped like any foreign unit.
//
// A reply goes out whole or not at all: it waits for room on the line at most
// its own time on the wire at the configured rate plus half a second, and
// when the room does not come it is dropped with "RTU write error".
//
// Thread safety: everything runs on the RTU-server worker, except
// ReleaseExclusive, which any thread may call at any time; a small lock keeps
// it apart from the worker's open. NewServer runs on the main thread before
// the worker starts.
// Lifetime: the server lives until the process ends; it borrows the store and
// the logger.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "internal/config/config.h"
#include "internal/context/context.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/modbus/pdu.h"
#include "internal/modbus/rtu_frame.h"
#include "internal/serial/serial.h"
#include "internal/store/store.h"

namespace tervane::rtu {

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the device, logs "RTU server started", serves until `ctx` is done,
  // then closes the device. Call once. Never succeeds: it returns either
  // "failed to initialize RTU server: ..." (nothing logged, nothing left
  // open) or, once `ctx` is done, the token's own error without a prefix
  // ("context canceled"), after the device has been closed. No read error,
  // vanished device or bad frame ends it; the token is tested once per read,
  // a read waits at most 2 seconds, and a reply waits for room at most its
  // own time on the wire plus half a second. After a read error other than a
  // timeout the loop waits those 2 seconds on the token before it reads
  // again, so a vanished device gives one "RTU read error" per 2 seconds and
  // a cancel still ends the pause at once. That wait makes ctx's descriptor
  // unless the caller made it ahead with Token::prepareWait (a refusal there
  // aborts, see context.h).
  errors::Result<void> Run(const context::TokenPtr& ctx);

  // Ends the exclusive use of the line now, without waiting for the worker
  // and without a record: the process may end while the worker is still
  // inside a read, before Run closes the line, and on a pseudo-terminal
  // whose other side stays open the exclusive mode would outlive the process
  // (serial.h). The line stays open and served. A line that Run opens after
  // this call is released as soon as the server takes it; only a process
  // that ends in the moment between the open and that step keeps the mode.
  // Safe from any thread.
  void ReleaseExclusive();

 private:
  friend std::unique_ptr<Server> NewServer(const config::RTUConfig& config, store::RegisterGetter* store,
                                           logger::Logger* lg);
  // Tests and fuzzers reach processFrame through this (server_test_access.h).
  friend struct ServerTestAccess;
  struct ReadTexts;

  Server(const config::RTUConfig& config, store::RegisterGetter* store, logger::Logger* lg);

  // Opening and closing the line.
  errors::Result<void> initialize();
  errors::Result<serial::ParityMode> parityMode() const;
  serial::StopBitsMode stopBitsMode() const;
  void close();

  // The receive loop; returns the token's error once the token is done.
  errors::Error serve(const context::TokenPtr& ctx);

  // One frame from decoding to the write of its reply (if any). `frame` is
  // borrowed for the call.
  void processFrame(std::span<const std::uint8_t> frame);
  modbus::PDU processRequest(const modbus::PDU& pdu);
  modbus::PDU handleReadInputRegisters(const modbus::PDU& pdu);
  modbus::PDU handleReadHoldingRegisters(const modbus::PDU& pdu);
  modbus::PDU handleReadRegisters(const modbus::PDU& pdu, const ReadTexts& texts);
  modbus::PDU createExceptionResponse(std::uint8_t functionCode, std::uint8_t exceptionCode);
  void sendResponse(const modbus::PDU& pdu);

  const config::RTUConfig config_;
  store::RegisterGetter* const store_;
  logger::Logger* const logger_;
  std::optional<serial::Port> port_;            // set by initialize; closed, not reset, by close
  std::optional<modbus::RTUCodec> rtuHandler_;  // set by initialize

  // Guards the setting of port_ against ReleaseExclusive on another thread,
  // and records that call for an open that comes after it.
  std::mutex exclusiveMutex_;
  bool exclusiveReleased_ = false;
};

// Calls ReleaseExclusive on a server when the scope ends, on every way out.
class ReleaseExclusiveOnExit {
 public:
  explicit ReleaseExclusiveOnExit(Server& server) : server_(server) {}
  ReleaseExclusiveOnExit(const ReleaseExclusiveOnExit&) = delete;
  ReleaseExclusiveOnExit& operator=(const ReleaseExclusiveOnExit&) = delete;
  ~ReleaseExclusiveOnExit() { server_.ReleaseExclusive(); }

 private:
  Server& server_;
};

// A server for `config` (copied), reading `store` (borrowed) and logging to
// `lg` (borrowed). Nothing is opened, tested or logged.
std::unique_ptr<Server> NewServer(const config::RTUConfig& config, store::RegisterGetter* store, logger::Logger* lg);

}  // namespace tervane::rtu
