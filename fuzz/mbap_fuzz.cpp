// The Modbus TCP response path on any bytes a device may send.
//
// The input is read as the client reads a socket: a 7-byte header, then the
// L - 1 bytes its length field announces; the frame so taken is checked both
// against the identifiers it carries (reaching the deep checks) and against a
// fixed request (the mismatch paths). Whatever the parser accepts must be a
// view into the frame with as many bytes as the byte count says, since the
// client decodes registers straight out of that view.
//
// The input's first bytes also parameterise one request, whose fixed layout
// is checked and which must itself pass as a well-formed header.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/modbus/tcp_frame.h"

namespace {

namespace modbus = tervane::modbus;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mbap_fuzz: %s\n", what);
  std::abort();
}

std::uint16_t u16At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void checkParse(std::span<const std::uint8_t> frame, std::uint16_t transactionID, std::uint8_t unitID) {
  auto parsed = modbus::ParseReadHoldingRegistersResponse(frame, transactionID, unitID);
  if (!parsed) {
    if (parsed.error().message().empty()) fail("failure without a message");
    return;
  }
  const std::span<const std::uint8_t> regs = parsed.value();
  // Header, function code, byte count, then the register bytes to the end.
  if (frame.size() < modbus::kMBAPHeaderSize + 2) fail("accepted a frame without function code and byte count");
  if (frame.size() != modbus::kMBAPHeaderSize + u16At(frame, 4) - 1) fail("accepted a frame its length denies");
  if (u16At(frame, 0) != transactionID || u16At(frame, 2) != 0 || frame[6] != unitID) {
    fail("accepted a frame with foreign identifiers");
  }
  if (frame[7] != modbus::kReadHoldingRegisters) fail("accepted a function other than 0x03");
  if (regs.data() != frame.data() + modbus::kMBAPHeaderSize + 2) fail("register bytes do not follow the byte count");
  if (regs.size() != frame[8]) fail("register bytes differ from the byte count");
  if (regs.data() + regs.size() != frame.data() + frame.size()) fail("register bytes outside the frame");
}

void checkRequest(std::span<const std::uint8_t> in) {
  if (in.size() < 13) return;
  const std::uint16_t tid = u16At(in, 0);
  const std::uint8_t unit = in[2];
  std::int64_t start = 0;
  for (std::size_t i = 3; i < 11; ++i)
    start = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) << 8 | in[i]);
  const std::uint16_t quantity = u16At(in, 11);

  const auto req = modbus::EncodeReadHoldingRegistersRequest(tid, unit, start, quantity);
  const std::span<const std::uint8_t> r(req);
  if (u16At(r, 0) != tid || u16At(r, 2) != 0 || u16At(r, 4) != 6 || r[6] != unit || r[7] != 0x03 ||
      u16At(r, 8) != static_cast<std::uint16_t>(start) || u16At(r, 10) != quantity) {
    fail("request layout");
  }
  auto body = modbus::ResponseBodySize(r.first<modbus::kMBAPHeaderSize>());
  if (!body || body.value() != 5) fail("request header does not frame its own body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  checkRequest(in);

  // Any length, also those the client never hands over, must fail cleanly.
  checkParse(in, 1, 1);
  if (size < modbus::kMBAPHeaderSize) return 0;

  auto body = modbus::ResponseBodySize(in.first<modbus::kMBAPHeaderSize>());
  if (!body) {
    const std::uint16_t length = u16At(in, 4);
    if (length != 0 && length <= modbus::kMaxMBAPLength) fail("refused a length within 1..254");
    return 0;
  }
  if (body.value() != std::size_t{u16At(in, 4)} - 1 || body.value() > modbus::kMaxPDUSize) {
    fail("body size differs from the length field");
  }
  // A stream that ends before the body is complete is the client's read error.
  if (size - modbus::kMBAPHeaderSize < body.value()) return 0;

  const std::span<const std::uint8_t> frame = in.first(modbus::kMBAPHeaderSize + body.value());
  checkParse(frame, u16At(frame, 0), frame[6]);
  checkParse(frame, 1, 1);
  return 0;
}
