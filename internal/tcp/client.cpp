/*
 * ReadHoldingRegisters checks quantity and unit ID, dials the configured address under a timeout
 * cut to the token's deadline, checks for cancellation, and lets a handler perform a single
 * request-response exchange. The handler writes the request, reads the fixed-size header and then
 * the body whose size the header gives, and hands the whole frame to the modbus parser together
 * with the transaction and unit it sent. The returned bytes are combined in big-endian pairs into
 * register values. Every read opens its own connection, and a scope guard closes it on each return
 * after the dial, so the client keeps no connection between calls.
 */
#include "internal/tcp/client.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/fd/unique_fd.h"
#include "internal/modbus/tcp_frame.h"
#include "internal/tcp/dial.h"
#include "internal/tcp/netio.h"

namespace tervane::tcp {

namespace {

using logger::Attr;

constexpr Clock::duration kTimeout = std::chrono::seconds(10);

// The connection of one read. Its request counter starts at 0 and is raised
// before each request, so the one request of a read always carries
// transaction identifier 1.
struct handler {
  fd::UniqueFd conn;
  std::uint8_t unitID = 0;
  Clock::duration timeout{};
  std::uint16_t transactionID = 0;

  // Sends the request and returns the register bytes of a response that
  // passed every check. One deadline bounds the write and all the reads.
  errors::Result<std::vector<std::uint8_t>> exchange(std::int64_t start, std::int64_t quantity) {
    // Computing the deadline once makes the write and both reads share one time budget instead of
    // each getting the full timeout.
    const Clock::time_point deadline = deadlineAfter(timeout);
    ++transactionID;
    const auto request =
        modbus::EncodeReadHoldingRegistersRequest(transactionID, unitID, start, static_cast<std::uint16_t>(quantity));
    if (auto sent = writeAll(conn.get(), request, deadline, "write request"); !sent) return sent.error();

    // Header and body are read into the same buffer, one after the other, so the parser receives
    // one contiguous frame.
    std::array<std::uint8_t, modbus::kMaxTCPFrameSize> frame;
    const auto header = std::span(frame).first<modbus::kMBAPHeaderSize>();
    if (auto got = readFull(conn.get(), header, deadline, "read response header"); !got) return got.error();
    // If the header is rejected, the read stops here, before any body bytes are read.
    auto bodySize = modbus::ResponseBodySize(header);
    if (!bodySize) return bodySize.error();
    const auto body = std::span(frame).subspan(modbus::kMBAPHeaderSize, bodySize.value());
    if (auto got = readFull(conn.get(), body, deadline, "read response body"); !got) return got.error();

    // The parser is given the transaction ID and unit ID that were just sent, so it can match the
    // response to this request.
    auto data = modbus::ParseReadHoldingRegistersResponse(
        std::span(frame).first(modbus::kMBAPHeaderSize + bodySize.value()), transactionID, unitID);
    if (!data) return data.error();
    return std::vector<std::uint8_t>(data->begin(), data->end());
  }
};

class client final : public ModbusClient {
 public:
  client(std::string addr, logger::Logger* lg) : addr(std::move(addr)), timeout(kTimeout), logger(lg) {}

  // Only logs: a read closes its own connection before it returns, so Close has nothing to
  // release.
  errors::Result<void> Close() override {
    logger->debug("TCP client closed");
    return errors::Ok();
  }

  errors::Result<std::vector<std::uint16_t>> ReadHoldingRegisters(const context::Token& ctx, std::uint8_t unitID,
                                                                  std::int64_t start, std::int64_t quantity) override;

 private:
  Clock::duration effectiveTimeout(const context::Token& ctx) const;
  void closeTCPHandler(handler& h) const;

  const std::string addr;
  const Clock::duration timeout;
  logger::Logger* const logger;
};

// The 10-second limit, shortened to the time left before the token's
// deadline. It may come out zero or negative: the connect then times out at
// once.
Clock::duration client::effectiveTimeout(const context::Token& ctx) const {
  Clock::duration t = timeout;
  if (const std::optional<Clock::time_point> deadline = ctx.deadline()) {
    const Clock::duration left = *deadline - Clock::now();
    // E.g. with the 10-second limit and a deadline 3 seconds away, both the dial and the exchange
    // get 3 seconds each.
    if (left < t) t = left;
  }
  return t;
}

void client::closeTCPHandler(handler& h) const {
  // A return of 0 means the close succeeded; on any other result, errno is captured right away for
  // the error record.
  if (h.conn.close() == 0) return;
  const errors::Error err = errors::FromErrno("close", errno);
  logger->error("Failed to close TCP handler", {Attr::text("address", addr), Attr::error(err)});
}

errors::Result<std::vector<std::uint16_t>> client::ReadHoldingRegisters(const context::Token& ctx, std::uint8_t unitID,
                                                                        std::int64_t start, std::int64_t quantity) {
  // Both checks run before dialing, so a bad request opens no connection.
  if (quantity < 1 || quantity > modbus::kMaxReadQuantity) {
    return errors::New("quantity out of range: " + std::to_string(quantity) + " (must be 1-125)");
  }
  if (unitID == 0 || unitID > 247) {
    return errors::New("unit ID out of range: " + std::to_string(unitID) + " (must be 1-247)");
  }
  logger->debug("TCP connection attempt", {Attr::text("address", addr), Attr::integer("unit_id", unitID),
                                           Attr::integer("start", start), Attr::integer("quantity", quantity)});

  handler h;
  h.unitID = unitID;
  h.timeout = effectiveTimeout(ctx);
  auto conn = Dial(addr, h.timeout);
  if (!conn) {
    logger->error("TCP connection failed", {Attr::text("address", addr), Attr::error(conn.error())});
    return errors::Wrap("failed to connect to " + addr, conn.error());
  }
  h.conn = std::move(conn.value());
  logger->debug("TCP connection established", {Attr::text("address", addr)});

  // From here every way out closes the connection, after the read's own
  // records.
  struct Closer {
    const client* c;
    handler& h;
    ~Closer() { c->closeTCPHandler(h); }
  } closer{this, h};

  // A token cancelled during the dial stops the read before any request is sent.
  if (std::optional<errors::Error> cancelled = ctx.err()) return *cancelled;

  logger->debug("Reading holding registers",
                {Attr::integer("unit_id", unitID), Attr::integer("start", start), Attr::integer("quantity", quantity)});
  auto results = h.exchange(start, quantity);
  if (!results) {
    logger->error("TCP read failed",
                  {Attr::text("address", addr), Attr::integer("unit_id", unitID), Attr::integer("start", start),
                   Attr::integer("quantity", quantity), Attr::error(results.error())});
    return errors::Wrap("failed to read holding registers", results.error());
  }
  const std::vector<std::uint8_t>& bytes = results.value();
  // Each register takes two bytes, e.g. quantity 3 requires exactly 6 bytes.
  if (static_cast<std::int64_t>(bytes.size()) != 2 * quantity) {
    return errors::New("unexpected response length: got " + std::to_string(bytes.size()) + " bytes, expected " +
                       std::to_string(2 * quantity));
  }

  std::vector<std::uint16_t> values(static_cast<std::size_t>(quantity));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The high byte comes first: bytes 0x12 and 0x34 give 0x1234.
    values[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  logger->debug("TCP read successful",
                {Attr::text("address", addr), Attr::integer("unit_id", unitID), Attr::integer("values_count", quantity),
                 Attr::list("values", std::span<const std::uint16_t>(values))});
  return values;
}

}  // namespace

std::unique_ptr<ModbusClient> NewClient(const std::string& ip, std::int64_t port, logger::Logger* lg) {
  // The host and port are joined with a colon, and each read dials that address anew.
  return std::make_unique<client>(ip + ":" + std::to_string(port), lg);
}

}  // namespace tervane::tcp
