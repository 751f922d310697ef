#include "internal/rtu/server.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace tervane::rtu {
namespace {

using logger::Attr;
using logger::Level;

// Also the longest the loop takes to notice a cancelled token.
constexpr std::chrono::seconds kReadTimeout{2};

// How long a reply may wait for room on the line beyond its own time on the
// wire. On a line that drains at its rate, with a master that waits for each
// reply, the room comes within that time; the margin covers the wake-ups on
// the way (this thread, the reader behind a pseudo-terminal, a USB adapter's
// transfer): milliseconds on a healthy system, tens under load. Half a second
// is libmodbus's reply timeout, about the shortest that Modbus masters use: a
// reply that cannot start by then is too late for the master anyway, and
// waiting longer would only hold up the next request.
constexpr std::chrono::milliseconds kReplyRoomMargin{500};

// "0x03"
std::string codeText(std::uint8_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(code));
  return buf;
}

// "01 83 02 C0 F1"
std::string hexFrame(std::span<const std::uint8_t> frame) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(frame.size() * 3);
  for (std::uint8_t b : frame) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

// The messages that tell the two read functions apart in the log.
struct Server::ReadTexts {
  const char* tooShort;
  const char* request;
  const char* invalidQuantity;
  const char* outOfRange;
  const char* response;
};

Server::Server(const config::RTUConfig& config, store::RegisterGetter* store, logger::Logger* lg)
    : config_(config), store_(store), logger_(lg) {}

std::unique_ptr<Server> NewServer(const config::RTUConfig& config, store::RegisterGetter* store, logger::Logger* lg) {
  return std::unique_ptr<Server>(new Server(config, store, lg));
}

errors::Result<void> Server::Run(const context::TokenPtr& ctx) {
  if (auto r = initialize(); !r) return errors::Wrap("failed to initialize RTU server", r.error());
  logger_->info("RTU server started", {Attr::text("port", config_.Port), Attr::integer("baudrate", config_.Baudrate),
                                       Attr::text("parity", config_.Parity),
                                       Attr::integer("stop_bits", config_.StopBits),
                                       Attr::integer("unit_id", config_.UnitID)});
  errors::Error result = serve(ctx);
  close();
  return result;
}

errors::Result<void> Server::initialize() {
  auto parity = parityMode();
  if (!parity) return errors::Wrap("invalid parity configuration", parity.error());
  const serial::Mode mode{config_.Baudrate, parity.value(), stopBitsMode()};
  auto port = serial::Open(config_.Port, mode);
  if (!port) return errors::Wrap("failed to open serial port " + config_.Port, port.error());
  {
    std::lock_guard lock(exclusiveMutex_);
    port_ = std::move(port).value();
    if (exclusiveReleased_) port_->ReleaseExclusive();
  }
  rtuHandler_.emplace();
  rtuHandler_->setUnit(config_.UnitID);
  const std::string modeText =
      std::to_string(config_.Baudrate) + " 8" + config_.Parity + std::to_string(config_.StopBits);
  logger_->debug("RTU server initialized", {Attr::text("port", config_.Port), Attr::text("mode", modeText)});
  return errors::Ok();
}

errors::Result<serial::ParityMode> Server::parityMode() const {
  if (config_.Parity == "N") return serial::ParityMode::None;
  if (config_.Parity == "E") return serial::ParityMode::Even;
  if (config_.Parity == "O") return serial::ParityMode::Odd;
  return errors::New("invalid parity: " + config_.Parity);
}

serial::StopBitsMode Server::stopBitsMode() const {
  return config_.StopBits == 2 ? serial::StopBitsMode::Two : serial::StopBitsMode::One;
}

void Server::ReleaseExclusive() {
  std::lock_guard lock(exclusiveMutex_);
  exclusiveReleased_ = true;
  if (port_) port_->ReleaseExclusive();
}

void Server::close() {
  if (port_) {
    if (auto r = port_->Close(); !r) logger_->error("Failed to close serial port", {Attr::error(r.error())});
  }
  if (rtuHandler_) {
    if (auto r = rtuHandler_->close(); !r) logger_->error("Failed to close RTU handler", {Attr::error(r.error())});
  }
  logger_->debug("RTU server resources cleaned up");
}

errors::Error Server::serve(const context::TokenPtr& ctx) {
  std::array<std::uint8_t, modbus::kMaxRTUFrameSize> buf;
  for (;;) {
    if (ctx->done()) {
      errors::Error err = ctx->err().value_or(errors::New("context canceled"));
      logger_->info("RTU server stopping", {Attr::text("reason", err.message())});
      return err;
    }
    if (auto r = port_->SetReadTimeout(kReadTimeout); !r) {
      logger_->error("Failed to set read timeout", {Attr::error(r.error())});
      continue;
    }
    auto n = port_->Read(buf);
    if (!n) {
      if (!serial::isTimeout(n.error())) {
        logger_->error("RTU read error", {Attr::error(n.error())});
        // A line that has gone (a hung-up pty, an unplugged adapter) fails
        // every read at once. Waiting out the read timeout on the token keeps
        // the loop from spinning and the records to one per timeout, while a
        // cancel still ends the pause at once.
        (void)context::waitFirstUntil({ctx.get()}, context::deadlineAfter(kReadTimeout));
      }
      continue;
    }
    if (n.value() < modbus::kMinRTUFrameSize) {
      logger_->debug("RTU frame too short", {Attr::integer("bytes", static_cast<std::int64_t>(n.value()))});
      continue;
    }
    const std::span<const std::uint8_t> frame(buf.data(), n.value());
    // The hex text is the one costly value; skip it when the record is dropped.
    if (logger_->enabled(Level::Debug)) logger_->debug("RTU received frame", {Attr::text("frame", hexFrame(frame))});
    if (frame[0] != config_.UnitID) {
      logger_->debug("RTU frame not for this unit",
                     {Attr::integer("expected_unit", config_.UnitID), Attr::integer("received_unit", frame[0])});
      continue;
    }
    processFrame(frame);
  }
}

void Server::processFrame(std::span<const std::uint8_t> frame) {
  auto pdu = rtuHandler_->decode(frame);
  if (!pdu) {
    logger_->error("RTU decode error", {Attr::error(pdu.error())});
    return;
  }
  logger_->debug("RTU processing request",
                 {Attr::text("function", codeText(pdu->FunctionCode)),
                  Attr::integer("data_length", static_cast<std::int64_t>(pdu->Data.size()))});
  sendResponse(processRequest(pdu.value()));
}

modbus::PDU Server::processRequest(const modbus::PDU& pdu) {
  switch (pdu.FunctionCode) {
    case modbus::kReadInputRegisters:
      return handleReadInputRegisters(pdu);
    case modbus::kReadHoldingRegisters:
      return handleReadHoldingRegisters(pdu);
    default:
      logger_->debug("Unsupported function code", {Attr::text("function", codeText(pdu.FunctionCode))});
      return createExceptionResponse(pdu.FunctionCode, modbus::kIllegalFunction);
  }
}

modbus::PDU Server::handleReadInputRegisters(const modbus::PDU& pdu) {
  static constexpr ReadTexts kTexts{
      "FC04 request too short", "FC04 read input registers request", "FC04 invalid quantity",
      "FC04 address out of range", "FC04 response",
  };
  return handleReadRegisters(pdu, kTexts);
}

modbus::PDU Server::handleReadHoldingRegisters(const modbus::PDU& pdu) {
  static constexpr ReadTexts kTexts{
      "FC03 request too short", "FC03 read holding registers request", "FC03 invalid quantity",
      "FC03 address out of range", "FC03 response",
  };
  return handleReadRegisters(pdu, kTexts);
}

// Checks in the order: data length, quantity, range; so a short request gets
// 0x03 before its numbers are read, and a bad quantity gets 0x03 whatever its
// start address.
modbus::PDU Server::handleReadRegisters(const modbus::PDU& pdu, const ReadTexts& texts) {
  const std::vector<std::uint8_t>& data = pdu.Data;
  if (data.size() < 4) {
    logger_->error(texts.tooShort, {Attr::integer("data_length", static_cast<std::int64_t>(data.size()))});
    return createExceptionResponse(pdu.FunctionCode, modbus::kIllegalDataValue);
  }
  const std::int64_t start = data[0] << 8 | data[1];
  const std::int64_t quantity = data[2] << 8 | data[3];
  logger_->debug(texts.request, {Attr::integer("start_addr", start), Attr::integer("quantity", quantity)});
  if (quantity == 0 || quantity > modbus::kMaxReadQuantity) {
    logger_->error(texts.invalidQuantity, {Attr::integer("quantity", quantity)});
    return createExceptionResponse(pdu.FunctionCode, modbus::kIllegalDataValue);
  }
  // Addresses count from 1 on the wire; 0 is taken as 1 rather than refused.
  const std::int64_t arrayAddr = start == 0 ? 0 : start - 1;
  auto vals = store_->GetRange(arrayAddr, quantity);
  if (!vals) {
    logger_->error(texts.outOfRange, {Attr::integer("start_addr", start), Attr::integer("quantity", quantity),
                                      Attr::integer("array_addr", arrayAddr)});
    return createExceptionResponse(pdu.FunctionCode, modbus::kIllegalDataAddress);
  }
  logger_->debug(texts.response, {Attr::integer("values_count", static_cast<std::int64_t>(vals->size())),
                                  Attr::list("values", std::span<const std::uint16_t>(*vals))});
  modbus::PDU reply{pdu.FunctionCode, {}};
  reply.Data.reserve(1 + 2 * vals->size());
  reply.Data.push_back(static_cast<std::uint8_t>(2 * vals->size()));
  for (std::uint16_t v : *vals) {
    reply.Data.push_back(static_cast<std::uint8_t>(v >> 8));
    reply.Data.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return reply;
}

modbus::PDU Server::createExceptionResponse(std::uint8_t functionCode, std::uint8_t exceptionCode) {
  logger_->debug("Creating exception response",
                 {Attr::text("function", codeText(functionCode)), Attr::text("exception", codeText(exceptionCode))});
  return modbus::PDU{static_cast<std::uint8_t>(functionCode | modbus::kExceptionBit), {exceptionCode}};
}

void Server::sendResponse(const modbus::PDU& pdu) {
  auto frame = rtuHandler_->encode(pdu);
  if (!frame) {
    logger_->error("RTU encode error", {Attr::error(frame.error())});
    return;
  }
  if (logger_->enabled(Level::Debug)) {
    logger_->debug("RTU sending response", {Attr::text("frame", hexFrame(frame.value()))});
  }
  // Whole or not at all: a cut frame would reach the master as a frame with a
  // bad CRC. Nothing is drained or toggled around the write.
  const auto bound = serial::wireTime(port_->mode(), frame->size()) + kReplyRoomMargin;
  if (auto w = port_->Write(frame.value(), bound); !w) logger_->error("RTU write error", {Attr::error(w.error())});
}

}  // namespace tervane::rtu
