// Modbus RTU framing: the unit identifier and CRC-16/MODBUS around a PDU.
//
//   byte 0      unit identifier
//   byte 1      function code
//   2 .. n-3    data (possibly none)
//   n-2, n-1    CRC over bytes 0 .. n-3, low byte first
//
// The codec frames and checks only; where a frame starts and ends is the
// reader's business (the RTU server takes each read as one frame), and so is
// whether the frame's unit identifier is the codec's own: decode does not look
// at byte 0.
//
// Thread safety: a codec is a value; distinct codecs need no locking, one
// codec is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/modbus/pdu.h"

namespace tervane::modbus {

// 256 bytes: unit identifier + the 253-byte PDU + 2 CRC bytes.
constexpr std::size_t kMaxRTUFrameSize = 256;
// 4 bytes: unit identifier, function code and CRC, no data.
constexpr std::size_t kMinRTUFrameSize = 4;

// CRC-16/MODBUS: polynomial 0x8005 reflected (0xA001), initial 0xFFFF, no
// final XOR; 0x4B37 over "123456789".
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

class RTUCodec {
 public:
  explicit RTUCodec(std::uint8_t unit = 0) : unit_(unit) {}

  // The unit identifier that encode puts in byte 0.
  void setUnit(std::uint8_t unit) { unit_ = unit; }
  std::uint8_t unit() const { return unit_; }

  // The PDU of `frame`: function code = byte 1, data = bytes 2 .. n-3. Fails,
  // giving no PDU, when the CRC in the last two bytes (low byte first) differs
  // from the one computed over the rest ("CRC mismatch: received 0x0B84,
  // computed 0x0A84"), or when the frame is shorter than kMinRTUFrameSize
  // ("RTU frame too short: 3 bytes"). Byte 0 is not examined.
  errors::Result<PDU> decode(std::span<const std::uint8_t> frame) const;

  // unit, function code, data, CRC low, CRC high. Fails when the frame would
  // exceed kMaxRTUFrameSize, that is data over 252 bytes
  // ("RTU frame too long: 257 bytes (max 256)").
  errors::Result<std::vector<std::uint8_t>> encode(const PDU& pdu) const;

  // The codec holds no transport, so there is nothing to release; kept so
  // that its owner can close it like any resource. Never fails.
  errors::Result<void> close() { return errors::Ok(); }

 private:
  std::uint8_t unit_;
};

}  // namespace tervane::modbus
