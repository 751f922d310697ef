/*
 * Tests crc16 and the RTU codec on frames written as hex text. The decode cases check how a frame
 * splits into function code and data, that byte 0 is ignored, and that a bad CRC or a frame under
 * four bytes fails with its exact message. The encode cases compare whole frames, decode them
 * back, and probe the 256-byte limit.
 */
#include "internal/modbus/rtu_frame.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/modbus/hex_test_util.h"

namespace tervane::modbus {
namespace {

using testing::withCRC;
// Short local name for the shared hex parser, so that the case tables read as byte lists.
std::vector<std::uint8_t> hex(std::string_view text) { return testing::bytesFromHex(text); }

TEST(CRC16, CheckValueAndKnownFrames) {
  const std::string_view digits = "123456789";
  // The digit characters are passed as raw bytes; 0x4B37 is the check value the header gives.
  EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())), 0x4B37);
  // Over no bytes the result is the initial value, because CRC-16/MODBUS has no final XOR.
  EXPECT_EQ(crc16({}), 0xFFFF);
  // Stored low byte first, this value is the 84 0A that ends the first good frame below.
  EXPECT_EQ(crc16(hex("01 03 00 00 00 01")), 0x0A84);
}

TEST(RTUCodecDecode, SplitsGoodFrames) {
  struct Case {
    const char* frame;
    std::uint8_t function;
    const char* data;
  };
  // In each frame the last two bytes are the CRC, low byte first; everything between the function
  // code and them is data, whether four bytes, none or five.
  const Case cases[] = {
      {"01 03 00 00 00 01 84 0A", 0x03, "00 00 00 01"},
      {"01 03 00 01 00 03 54 0B", 0x03, "00 01 00 03"},
      {"01 04 00 01 00 03 E1 CB", 0x04, "00 01 00 03"},
      {"01 03 00 00 00 7E C5 EA", 0x03, "00 00 00 7E"},
      {"01 03 00 00 00 00 45 CA", 0x03, "00 00 00 00"},
      {"01 03 03 E8 00 01 04 7A", 0x03, "03 E8 00 01"},
      {"01 03 03 E9 00 01 55 BA", 0x03, "03 E9 00 01"},
      {"01 03 40 21", 0x03, ""},  // shortest frame: no data
      {"01 03 00 00 00 01 00 0A 63", 0x03, "00 00 00 01 00"},
      {"01 06 00 0A 00 01 68 08", 0x06, "00 0A 00 01"},
  };
  RTUCodec codec(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto pdu = codec.decode(hex(c.frame));
    ASSERT_TRUE(pdu.ok()) << pdu.error().message();
    EXPECT_EQ(pdu->FunctionCode, c.function);
    EXPECT_EQ(pdu->Data, hex(c.data));
  }
}

// Byte 0 is 7 while the codec's unit is 1, and decode still succeeds.
TEST(RTUCodecDecode, DoesNotLookAtTheUnit) {
  RTUCodec codec(1);
  auto pdu = codec.decode(withCRC("07 03 00 00 00 01"));
  ASSERT_TRUE(pdu.ok());
  EXPECT_EQ(pdu->FunctionCode, 0x03);
}

TEST(RTUCodecDecode, RefusesDamagedAndShortFrames) {
  struct Case {
    const char* frame;
    const char* message;
  };
  // Each message gives the received CRC (the last two bytes, read low byte first) and the one
  // computed over the rest; changing a data, CRC or function byte breaks the match.
  const Case cases[] = {
      {"01 03 00 00 00 01 84 0B", "CRC mismatch: received 0x0B84, computed 0x0A84"},
      {"01 03 00 00 00 01 85 0A", "CRC mismatch: received 0x0A85, computed 0x0A84"},
      {"01 83 00 00 00 01 84 0A", "CRC mismatch: received 0x0A84, computed 0xD485"},
      {"01 03 00 00 00 01 0A 84", "CRC mismatch: received 0x840A, computed 0x0A84"},  // CRC high byte first
      // Two requests in one read: the CRC at the end covers only the second.
      {"01 03 00 00 00 01 84 0A 01 03 00 00 00 01 84 0A", "CRC mismatch: received 0x0A84, computed 0x1184"},
      {"01 03 40", "RTU frame too short: 3 bytes"},
      {"", "RTU frame too short: 0 bytes"},
  };
  RTUCodec codec(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // A 3-byte frame reports its length and not a CRC, so the size check comes first.
    auto pdu = codec.decode(hex(c.frame));
    ASSERT_FALSE(pdu.ok());
    EXPECT_EQ(pdu.error().message(), c.message);
  }
}

TEST(RTUCodecEncode, FramesReplies) {
  struct Case {
    std::uint8_t unit;
    std::uint8_t function;
    const char* data;
    const char* frame;
  };
  // The replies include exception responses (a function code with its high bit set, then one data
  // byte) and a frame with no data.
  const Case cases[] = {
      {1, 0x03, "02 03 E8", "01 03 02 03 E8 B8 FA"},
      {1, 0x03, "06 03 E8 03 E9 03 EA", "01 03 06 03 E8 03 E9 03 EA 11 9E"},
      {1, 0x04, "06 03 E8 03 E9 03 EA", "01 04 06 03 E8 03 E9 03 EA 50 78"},
      {1, 0x83, "03", "01 83 03 01 31"},
      {1, 0x83, "02", "01 83 02 C0 F1"},
      {1, 0x86, "01", "01 86 01 83 A0"},
      {1, 0x03, "", "01 03 40 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    RTUCodec codec;
    codec.setUnit(c.unit);
    auto frame = codec.encode(PDU{c.function, hex(c.data)});
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame.value(), hex(c.frame));
    // Decoding each encoded frame must give back the same PDU, so both directions agree on CRC
    // byte order.
    auto back = codec.decode(frame.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->FunctionCode, c.function);
    EXPECT_EQ(back->Data, hex(c.data));
  }
}

TEST(RTUCodecEncode, LimitsFrameTo256Bytes) {
  RTUCodec codec(247);
  // 252 data bytes is the most allowed: 1 unit + 1 function + 252 + 2 CRC = 256.
  auto largest = codec.encode(PDU{0x03, std::vector<std::uint8_t>(252, 0xAB)});
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), kMaxRTUFrameSize);
  EXPECT_EQ(largest->front(), 247);
  // One more data byte makes the frame 257 bytes, and encode fails.
  auto tooLong = codec.encode(PDU{0x03, std::vector<std::uint8_t>(253, 0xAB)});
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "RTU frame too long: 257 bytes (max 256)");
}

}  // namespace
}  // namespace tervane::modbus
