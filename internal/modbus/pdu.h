// Modbus framing shared by both sides of the bridge.
//
// The PDU (function code and data) is built and parsed apart from its
// transport: the TCP side (tcp_frame.h) only adds and checks the MBAP header,
// the RTU side (rtu_frame.h) only the unit identifier and the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervane::modbus {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kReadInputRegisters = 0x04;
constexpr std::uint8_t kExceptionBit = 0x80;

constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalDataAddress = 0x02;
constexpr std::uint8_t kIllegalDataValue = 0x03;

// 125 registers: the 253-byte PDU limit less function code and byte count,
// halved (250 bytes of register data).
constexpr std::int64_t kMaxReadQuantity = 125;
// A PDU is at most 253 bytes: the 256-byte RTU frame less unit and CRC.
constexpr std::size_t kMaxPDUSize = 253;

// A Modbus PDU without address and checksum.
struct PDU {
  std::uint8_t FunctionCode = 0;
  std::vector<std::uint8_t> Data;
};

}  // namespace tervane::modbus
