/*
 * Tests the MBAP request encoder, the length-field check and the response parser on literal byte
 * vectors. The request cases pin all twelve bytes and show how the start address wraps. The length
 * cases cover both ends of the allowed range. The parser cases build one frame per refusal, so the
 * expected messages also show the order of the checks. A final case fills the largest allowed
 * frame.
 */
#include "internal/modbus/tcp_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervane::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EncodeReadHoldingRegistersRequest, Layout) {
  struct Case {
    std::int64_t start;
    std::uint16_t quantity;
    std::uint8_t unit;
    Bytes want;
  };
  // Each request carries transaction 1, protocol 0 and length 6; only the unit, start and quantity
  // bytes vary.
  const Case cases[] = {
      {100, 10, 1, {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x64, 0x00, 0x0A}},
      // Only the low 16 bits of the start address go on the wire.
      {65536, 1, 247, {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x03, 0x00, 0x00, 0x00, 0x01}},
      {-1, 125, 1, {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0xFF, 0xFF, 0x00, 0x7D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start));
    const auto got = EncodeReadHoldingRegistersRequest(1, c.unit, c.start, c.quantity);
    EXPECT_EQ(Bytes(got.begin(), got.end()), c.want);
  }
  // A transaction identifier with two different bytes shows that the high byte goes first.
  const auto tid = EncodeReadHoldingRegistersRequest(0x1234, 1, 0, 1);
  EXPECT_EQ(tid[0], 0x12);
  EXPECT_EQ(tid[1], 0x34);
}

TEST(ResponseBodySize, LengthField) {
  struct Case {
    std::uint8_t hi, lo;
    std::size_t want;  // 0 with `err` set means failure
    const char* err;
  };
  // L = 1 is a frame holding only the unit identifier, so its body is 0 bytes; 254 is the largest
  // and gives 253. The messages print L read big-endian, so FF FF is 65535.
  const Case cases[] = {
      {0x00, 0x00, 0, "modbus: response length field 0 out of range (must be 1-254)"},
      {0x00, 0x01, 0, nullptr},
      {0x00, 0x05, 4, nullptr},
      {0x00, 0xFE, 253, nullptr},
      {0x00, 0xFF, 0, "modbus: response length field 255 out of range (must be 1-254)"},
      {0xFF, 0xFF, 0, "modbus: response length field 65535 out of range (must be 1-254)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hi << 8 | c.lo));
    // Only bytes 4 and 5 vary; ResponseBodySize reads nothing else.
    const std::uint8_t header[kMBAPHeaderSize] = {0, 1, 0, 0, c.hi, c.lo, 1};
    auto got = ResponseBodySize(header);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(ParseReadHoldingRegistersResponse, AcceptsAndReturnsTheRegisterBytes) {
  // L = 7 covers unit 0x11, function 0x03, count 4 and four data bytes, 7 + 6 = 13 bytes in all;
  // the four data bytes come back unchanged.
  const Bytes frame = {0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFF};
  auto got = ParseReadHoldingRegistersResponse(frame, 1, 0x11);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{0x01, 0x02, 0xFF, 0xFF}));

  // A byte count of 0 is well framed; the caller finds no registers in it.
  const Bytes empty = {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00};
  auto none = ParseReadHoldingRegistersResponse(empty, 1, 1);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(ParseReadHoldingRegistersResponse, RefusalsInOrder) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* err;
  };
  // The three identifier cases use a well-sized 11-byte frame with L = 5. Each also has every
  // later identifier wrong, so only the order of the checks decides which message appears. With L
  // = 2 and function 0x04 there is no byte after the function code, hence exception 0.
  const Case cases[] = {
      {"short header", {0x00, 0x01, 0x00}, "modbus: response of 3 bytes is shorter than its header"},
      {"length 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01},
       "modbus: response length field 0 out of range (must be 1-254)"},
      {"body shorter than length", {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02},
       "modbus: response of 9 bytes, its length field says 11"},
      {"transaction id", {0x00, 0x02, 0x00, 0x01, 0x00, 0x05, 0x09, 0x03, 0x02, 0x00, 0x00},
       "modbus: response transaction id 2 does not match request 1"},
      {"protocol id", {0x00, 0x01, 0x00, 0x01, 0x00, 0x05, 0x09, 0x03, 0x02, 0x00, 0x00},
       "modbus: response protocol id 1 does not match request 0"},
      {"unit id", {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x09, 0x03, 0x02, 0x00, 0x00},
       "modbus: response unit id 9 does not match request 1"},
      {"no function code", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01},
       "modbus: response has no function code (length field 1)"},
      {"exception", {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}, "modbus exception 2 (function 0x83)"},
      {"other function without data", {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x04},
       "modbus exception 0 (function 0x04)"},
      {"no byte count", {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03},
       "modbus: response to function 0x03 has no byte count"},
      {"byte count too large", {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x04, 0x00, 0x01},
       "modbus: response byte count 4 does not match the 2 bytes that follow"},
      {"byte count too small", {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x00, 0x00, 0x01},
       "modbus: response byte count 0 does not match the 2 bytes that follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every frame is checked against transaction 1 and unit 1.
    auto got = ParseReadHoldingRegistersResponse(c.frame, 1, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(ParseReadHoldingRegistersResponse, LongestFrame) {
  // 125 registers: L = 1 + 1 + 1 + 250 = 253; the largest L (254) with an
  // odd byte count is still well framed.
  Bytes frame = {0x00, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x03, 251};
  // Padding to 260 bytes matches L = 254 exactly: unit, function, count, then 251 data bytes that
  // match the count.
  frame.resize(kMaxTCPFrameSize, 0xAB);
  auto got = ParseReadHoldingRegistersResponse(frame, 1, 1);
  ASSERT_TRUE(got) << got.error().message();
  // An odd count is accepted; the parser never checks that the bytes pair up into registers.
  EXPECT_EQ(got->size(), 251u);
}

}  // namespace
}  // namespace tervane::modbus
