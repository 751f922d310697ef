// RTU request handling on any frame a master or a noisy line may deliver.
//
// The server is driven through its test door over a pipe: the input is one
// frame for processFrame, and what reaches the pipe is the reply. The reply is
// compared byte for byte with one built here from the store's known contents,
// by a CRC written out bit by bit, so a wrong exception code, a register read
// from the wrong index or a reply to a damaged frame all show. The codec is
// also checked alone: a frame it accepts must come back unchanged when
// re-encoded under the frame's own unit identifier.
//
// Mutations almost always break the CRC, which would keep the fuzzer at the
// decoder's door; so each input is also fed with a correct CRC appended, and
// the request handling behind the check sees arbitrary function codes,
// addresses, quantities and lengths.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/fd/unique_fd.h"
#include "internal/logger/logger.h"
#include "internal/modbus/rtu_frame.h"
#include "internal/rtu/server.h"
#include "internal/rtu/server_test_access.h"
#include "internal/serial/serial.h"
#include "internal/store/store.h"

namespace {

namespace logger = tervane::logger;
namespace modbus = tervane::modbus;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUnit = 17;
constexpr std::int64_t kStoreSize = 1000;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  char buf[4];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned>(x));
    out += buf;
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::span<const std::uint8_t> got = {},
                       std::span<const std::uint8_t> want = {}) {
  std::fprintf(stderr, "rtu_fuzz: %s\n  got:  %s\n  want: %s\n", what, hex(got).c_str(), hex(want).c_str());
  std::abort();
}

// Distinct, non-trivial values, so a reply from a shifted index shows.
std::uint16_t storedValue(std::int64_t index) { return static_cast<std::uint16_t>(index * 40503 + 1000); }

// CRC-16/MODBUS, bit by bit: independent of the table or loop the codec uses.
std::uint16_t referenceCRC(std::span<const std::uint8_t> b) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t x : b) {
    crc ^= x;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void appendCRC(Bytes& frame) {
  const std::uint16_t crc = referenceCRC(frame);
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crcMatches(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  return referenceCRC(frame.first(n - 2)) == (frame[n - 2] | frame[n - 1] << 8);
}

Bytes exceptionReply(std::uint8_t function, std::uint8_t code) {
  Bytes r{kUnit, static_cast<std::uint8_t>(function | 0x80), code};
  appendCRC(r);
  return r;
}

// The one reply a frame deserves, or none.
std::optional<Bytes> expectedReply(std::span<const std::uint8_t> frame) {
  if (frame.size() < modbus::kMinRTUFrameSize || !crcMatches(frame)) return std::nullopt;
  const std::uint8_t function = frame[1];
  const std::span<const std::uint8_t> data = frame.subspan(2, frame.size() - 4);
  if (function != 0x03 && function != 0x04) return exceptionReply(function, 0x01);
  if (data.size() < 4) return exceptionReply(function, 0x03);
  const std::int64_t start = data[0] << 8 | data[1];
  const std::int64_t quantity = data[2] << 8 | data[3];
  if (quantity == 0 || quantity > 125) return exceptionReply(function, 0x03);
  const std::int64_t index = start == 0 ? 0 : start - 1;
  if (index + quantity > kStoreSize) return exceptionReply(function, 0x02);
  Bytes r{kUnit, function, static_cast<std::uint8_t>(2 * quantity)};
  for (std::int64_t i = index; i < index + quantity; ++i) {
    r.push_back(static_cast<std::uint8_t>(storedValue(i) >> 8));
    r.push_back(static_cast<std::uint8_t>(storedValue(i)));
  }
  appendCRC(r);
  return r;
}

struct timespec fixedClock() {
  return {1740820530, 0};
}

struct Harness {
  std::unique_ptr<tervane::store::RegisterStore> store;
  std::unique_ptr<logger::Logger> log;
  std::unique_ptr<tervane::rtu::Server> server;
  int replies = -1;  // the pipe's read end

  Harness() {
    // Every record is composed, so the debug paths (hex frames, value lists)
    // run too; the lines go nowhere.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) fail("open /dev/null");
    log = std::make_unique<logger::Logger>(devnull, logger::Level::Debug, fixedClock);
    logger::setDefault(log.get());

    auto s = tervane::store::NewRegisterStore(kStoreSize);
    if (!s) fail("NewRegisterStore");
    store = std::move(s.value());
    for (std::int64_t i = 0; i < kStoreSize; ++i) {
      if (!store->Set(i, storedValue(i))) fail("Set");
    }

    tervane::config::RTUConfig cfg;
    cfg.Port = "/dev/fuzz";
    cfg.Baudrate = 9600;
    cfg.Parity = "N";
    cfg.StopBits = 1;
    cfg.UnitID = kUnit;
    server = tervane::rtu::NewServer(cfg, store.get(), log.get());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    replies = fds[0];
    tervane::rtu::ServerTestAccess::adoptPort(*server, tervane::serial::Port::Adopt(tervane::fd::UniqueFd(fds[1])));
  }

  Bytes drain() const {
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = read(replies, buf, sizeof buf);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return out;
    }
  }
};

void checkServer(std::span<const std::uint8_t> frame) {
  static Harness h;
  tervane::rtu::ServerTestAccess::processFrame(*h.server, frame);
  const Bytes got = h.drain();
  const std::optional<Bytes> want = expectedReply(frame);
  if (!want) {
    if (!got.empty()) fail("reply to a frame that deserves none", got);
    return;
  }
  if (got.empty()) fail("no reply", got, *want);
  if (got.size() < 5 || !crcMatches(got)) fail("reply with a bad CRC", got, *want);
  if (got != *want) fail("wrong reply", got, *want);
}

void checkCodec(std::span<const std::uint8_t> frame) {
  const modbus::RTUCodec codec(frame.empty() ? 0 : frame[0]);
  auto pdu = codec.decode(frame);
  const bool wellFormed = frame.size() >= modbus::kMinRTUFrameSize && crcMatches(frame);
  if (pdu.ok() != wellFormed) fail(pdu.ok() ? "decoded a damaged frame" : "refused a sound frame", frame);
  if (!pdu) return;
  if (referenceCRC(frame.first(frame.size() - 2)) != modbus::crc16(frame.first(frame.size() - 2))) {
    fail("crc16 differs from the reference", frame);
  }

  auto again = codec.encode(pdu.value());
  // decode takes any length; encode stops at the largest frame on the line.
  if (frame.size() > modbus::kMaxRTUFrameSize) {
    if (again) fail("encoded a frame beyond 256 bytes", again.value());
    return;
  }
  if (!again) fail("refused to re-encode a decoded frame", frame);
  if (!std::equal(again.value().begin(), again.value().end(), frame.begin(), frame.end())) {
    fail("re-encoded frame differs", again.value(), frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  checkServer(frame);
  checkCodec(frame);

  Bytes sealed(data, data + size);
  appendCRC(sealed);
  checkServer(sealed);
  checkCodec(sealed);
  return 0;
}
