// Frames written as hex text in tests: "01 03 00 00 00 01 84 0A". Test-only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modbus/rtu_frame.h"

namespace tervane::modbus::testing {

// Reads whitespace-separated hex tokens until the first one that fails to parse, and keeps only
// the low byte of each value, so "1FF" yields 0xFF and "01 zz 03" yields just 0x01.
inline std::vector<std::uint8_t> bytesFromHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  unsigned v = 0;
  while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::string hexOf(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    // Every byte but the first gets a leading space, so {0x01, 0x03} gives "01 03"; buf holds "
    // XX" plus the terminator.
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", static_cast<unsigned>(b));
    out += buf;
  }
  return out;
}

// `text` with its CRC appended, low byte first.
inline std::vector<std::uint8_t> withCRC(std::string_view text) {
  std::vector<std::uint8_t> frame = bytesFromHex(text);
  // The CRC runs over the unit byte, the function code and the data alike, as RTUCodec::encode
  // computes it.
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace tervane::modbus::testing
