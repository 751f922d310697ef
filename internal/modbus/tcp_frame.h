// Modbus TCP framing of the one request the bridge sends: read holding
// registers (0x03) behind an MBAP header, and the checks its response must
// pass.
//
// The MBAP header is 7 bytes: transaction identifier, protocol identifier (0
// for Modbus), length L (the bytes that follow it: the unit identifier and
// the PDU), unit identifier. A response is read as the header and then
// exactly L - 1 further bytes, so it is framed by its length field alone and
// never by what its function code would imply.
//
// Everything here is a pure function over bytes, with no I/O and no state, so
// a fuzzer can drive it; the connection that carries the bytes is the tcp
// module's.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/errors/errors.h"
#include "internal/modbus/pdu.h"

namespace tervane::modbus {

constexpr std::size_t kMBAPHeaderSize = 7;
// Header, function code, start address and quantity.
constexpr std::size_t kReadRequestSize = 12;
// L counts the unit identifier and a PDU of at most 253 bytes.
constexpr std::uint16_t kMaxMBAPLength = 1 + kMaxPDUSize;
// 7 + 253 = 260 bytes.
constexpr std::size_t kMaxTCPFrameSize = kMBAPHeaderSize + kMaxPDUSize;

// The request for `quantity` holding registers from `start` of unit `unitID`.
// Only the low 16 bits of `start` go on the wire (65536 is sent as 0, -1 as
// 65535); `quantity` is sent as given, the caller keeps it in 1..125.
std::array<std::uint8_t, kReadRequestSize> EncodeReadHoldingRegistersRequest(std::uint16_t transactionID,
                                                                             std::uint8_t unitID, std::int64_t start,
                                                                             std::uint16_t quantity);

// How many bytes follow a response header: L - 1. Fails when L is 0 (not
// even a unit identifier) or above 254 (longer than any Modbus frame).
errors::Result<std::size_t> ResponseBodySize(std::span<const std::uint8_t, kMBAPHeaderSize> header);

// Checks a whole response (header and body) to the read request with
// `transactionID` for `unitID`, in this order: the frame is exactly as long as
// its length field says; transaction, protocol and unit identifiers match;
// a function code is present; it is 0x03 (any other, the exception response
// 0x83 among them, fails with "modbus exception E (function 0xFF)", E being
// the byte after the function code or 0 when there is none); a byte count
// follows; the byte count equals the number of bytes after it. Returns the
// bytes after the byte count, a view into `frame`. It does not compare that
// number with the quantity asked for: that is the caller's check.
errors::Result<std::span<const std::uint8_t>> ParseReadHoldingRegistersResponse(std::span<const std::uint8_t> frame,
                                                                                std::uint16_t transactionID,
                                                                                std::uint8_t unitID);

}  // namespace tervane::modbus
