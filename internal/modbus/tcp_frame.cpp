/*
 * Builds the read request and checks its response, working only on byte spans. Two helpers read
 * and write big-endian 16-bit fields. ParseReadHoldingRegistersResponse first runs
 * ResponseBodySize on the header, then compares identifiers and the PDU, and returns a view of the
 * register bytes.
 */
#include "internal/modbus/tcp_frame.h"

#include <cstdio>
#include <string>

namespace tervane::modbus {

namespace {

// Written into every request and required in every response.
constexpr std::uint16_t kModbusProtocolID = 0;

// High byte first, so bytes 12 34 give 0x1234; the caller keeps at + 1 in range.
std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Writes v high byte first into two bytes starting at `at`.
void putU16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

errors::Error mismatch(const char* field, unsigned got, unsigned want) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "modbus: response %s %u does not match request %u", field, got, want);
  return errors::New(buf);
}

// Every function code other than 0x03 ends up here, so exception responses and unexpected
// functions share this message.
errors::Error exceptionError(std::uint8_t function, std::uint8_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "modbus exception %u (function 0x%02X)", unsigned{code}, unsigned{function});
  return errors::New(buf);
}

}  // namespace

std::array<std::uint8_t, kReadRequestSize> EncodeReadHoldingRegistersRequest(std::uint16_t transactionID,
                                                                             std::uint8_t unitID, std::int64_t start,
                                                                             std::uint16_t quantity) {
  std::array<std::uint8_t, kReadRequestSize> req{};
  putU16(&req[0], transactionID);
  putU16(&req[2], kModbusProtocolID);
  // The length counts the bytes after the field: 12 - 6 = 6 (unit, function, start, quantity).
  putU16(&req[4], kReadRequestSize - 6);
  req[6] = unitID;
  req[7] = kReadHoldingRegisters;
  // The cast keeps the low 16 bits, so 65536 becomes 0 and -1 becomes 65535.
  putU16(&req[8], static_cast<std::uint16_t>(start));
  putU16(&req[10], quantity);
  return req;
}

errors::Result<std::size_t> ResponseBodySize(std::span<const std::uint8_t, kMBAPHeaderSize> header) {
  const std::uint16_t length = getU16(header, 4);
  // 0 would leave out even the unit identifier; above 254 the frame would pass 260 bytes.
  if (length == 0 || length > kMaxMBAPLength) {
    return errors::New("modbus: response length field " + std::to_string(length) + " out of range (must be 1-" +
                       std::to_string(kMaxMBAPLength) + ")");
  }
  // The unit identifier already sits in the 7-byte header, so L = 5 means 4 more bytes.
  return std::size_t{length} - 1u;
}

errors::Result<std::span<const std::uint8_t>> ParseReadHoldingRegistersResponse(std::span<const std::uint8_t> frame,
                                                                                std::uint16_t transactionID,
                                                                                std::uint8_t unitID) {
  // This check must run before first<kMBAPHeaderSize>, which needs seven bytes.
  if (frame.size() < kMBAPHeaderSize) {
    return errors::New("modbus: response of " + std::to_string(frame.size()) + " bytes is shorter than its header");
  }
  auto body = ResponseBodySize(frame.first<kMBAPHeaderSize>());
  if (!body) return body.error();
  // The length must be exact: L = 5 needs 7 + 4 = 11 bytes, and any trailing byte fails too.
  if (frame.size() != kMBAPHeaderSize + body.value()) {
    return errors::New("modbus: response of " + std::to_string(frame.size()) + " bytes, its length field says " +
                       std::to_string(kMBAPHeaderSize + body.value()));
  }
  if (const std::uint16_t got = getU16(frame, 0); got != transactionID) {
    return mismatch("transaction id", got, transactionID);
  }
  if (const std::uint16_t got = getU16(frame, 2); got != kModbusProtocolID) {
    return mismatch("protocol id", got, kModbusProtocolID);
  }
  if (frame[6] != unitID) return mismatch("unit id", frame[6], unitID);

  // Unit identifier, function code, byte count, data.
  const std::span<const std::uint8_t> pdu = frame.subspan(kMBAPHeaderSize);
  if (pdu.empty()) return errors::New("modbus: response has no function code (length field 1)");
  // The exception code is the next byte when there is one, and 0 otherwise.
  if (pdu[0] != kReadHoldingRegisters) return exceptionError(pdu[0], pdu.size() > 1 ? pdu[1] : 0);
  if (pdu.size() < 2) return errors::New("modbus: response to function 0x03 has no byte count");
  const std::span<const std::uint8_t> data = pdu.subspan(2);
  // At most 251 bytes follow the count (254 - 3), so one count byte can describe them.
  if (pdu[1] != data.size()) {
    return errors::New("modbus: response byte count " + std::to_string(pdu[1]) + " does not match the " +
                       std::to_string(data.size()) + " bytes that follow");
  }
  // A view into the caller's frame, valid only while that buffer lives.
  return data;
}

}  // namespace tervane::modbus
