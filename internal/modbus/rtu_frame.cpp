/*
 * Builds and checks Modbus RTU frames laid out as unit byte, function code, data, then a CRC-16
 * stored low byte first. crc16 starts from 0xFFFF and uses a table built at compile time from the
 * polynomial 0xA001. decode verifies that CRC and strips the unit and CRC bytes, while encode
 * prepends the codec's unit and appends the CRC.
 */
#include "internal/modbus/rtu_frame.h"

#include <array>
#include <cstdio>
#include <string>

namespace tervane::modbus {
namespace {

// Each entry is the result of eight shift-and-xor steps on one byte value, so crc16 can consume a
// whole byte per lookup.
constexpr std::array<std::uint16_t, 256> makeCRCTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCRCTable = makeCRCTable();

std::string hex16(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  // The low byte of the running CRC xored with the input byte picks the entry, and the high byte
  // shifts down to take its place.
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCRCTable[(crc ^ b) & 0xFF]);
  return crc;
}

errors::Result<PDU> RTUCodec::decode(std::span<const std::uint8_t> frame) const {
  // Shorter frames have no function code apart from their CRC bytes.
  if (frame.size() < kMinRTUFrameSize) {
    return errors::New("RTU frame too short: " + std::to_string(frame.size()) + " bytes");
  }
  const std::size_t n = frame.size();
  // The last two bytes hold the CRC low byte first, so a frame ending "84 0A" reads as 0x0A84.
  const std::uint16_t received = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  const std::uint16_t computed = crc16(frame.first(n - 2));
  if (received != computed) {
    return errors::New("CRC mismatch: received " + hex16(received) + ", computed " + hex16(computed));
  }
  // The unit in frame[0] is neither checked nor kept. Data is everything between the function code
  // and the CRC, and it is empty when the frame holds only those bytes.
  return PDU{frame[1], std::vector<std::uint8_t>(frame.begin() + 2, frame.end() - 2)};
}

errors::Result<std::vector<std::uint8_t>> RTUCodec::encode(const PDU& pdu) const {
  const std::size_t size = pdu.Data.size() + kMinRTUFrameSize;
  if (size > kMaxRTUFrameSize) {
    return errors::New("RTU frame too long: " + std::to_string(size) + " bytes (max " +
                       std::to_string(kMaxRTUFrameSize) + ")");
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(size);
  frame.push_back(unit_);
  frame.push_back(pdu.FunctionCode);
  frame.insert(frame.end(), pdu.Data.begin(), pdu.Data.end());
  // The CRC covers the same bytes, unit through data, that decode recomputes.
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace tervane::modbus
