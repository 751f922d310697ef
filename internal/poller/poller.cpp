#include "internal/poller/poller.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

namespace tervane::poller {

namespace {

using logger::Attr;

constexpr std::chrono::seconds kCycleTimeout(30);

struct Window {
  std::int64_t minReg;
  std::int64_t maxReg;
  std::int64_t quantity;
};

// From the lowest to the highest register. The width is taken on the full
// signed values: registers near both ends of the 64-bit range give a width
// that no int64 holds, which saturates at the largest one instead of
// wrapping, so the client still refuses it as too wide.
Window windowOf(const std::vector<std::int64_t>& regs) {
  std::vector<std::int64_t> sorted(regs);
  std::sort(sorted.begin(), sorted.end());
  Window w{sorted.front(), sorted.back(), 0};
  const std::uint64_t span = static_cast<std::uint64_t>(w.maxReg) - static_cast<std::uint64_t>(w.minReg);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  w.quantity = span >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(span + 1);
  return w;
}

// start + quantity - 1, held at the int64 limits rather than overflowing
// (only a saturated window comes near them).
std::int64_t lastRegister(std::int64_t start, std::int64_t quantity) {
  std::int64_t last = 0;
  if (__builtin_add_overflow(start, quantity - 1, &last)) {
    return start < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return last;
}

// Whether reg lies in [start, start + quantity), without computing the end.
bool inWindow(std::int64_t reg, std::int64_t start, std::int64_t quantity) {
  if (reg < start || quantity <= 0) return false;
  return static_cast<std::uint64_t>(reg) - static_cast<std::uint64_t>(start) < static_cast<std::uint64_t>(quantity);
}

}  // namespace

Poller::Poller(tcp::ModbusClient* client, const std::vector<std::int64_t>& tcpRegs,
               const std::vector<std::int64_t>& targetRegs, std::uint8_t unitID, duration::Duration interval,
               store::RegisterSetter* store, logger::Logger* lg)
    : client(client),
      tcpRegs(tcpRegs),
      targetRegs(targetRegs),
      unitID(unitID),
      interval(interval),
      store(store),
      logger(lg) {}

errors::Result<void> Poller::Run(const context::TokenPtr& ctx) {
  if (tcpRegs.size() != targetRegs.size()) {
    return errors::New("TCP registers count (" + std::to_string(tcpRegs.size()) +
                       ") must match target registers count (" + std::to_string(targetRegs.size()) + ")");
  }
  if (tcpRegs.empty()) return errors::New("no registers configured for polling");
  // The caller refuses a non-positive interval at start-up; a ticker cannot
  // run on one.
  if (interval <= 0) return errors::New("poll interval must be positive: " + duration::formatDuration(interval));

  const Window w = windowOf(tcpRegs);
  logger->info("Starting TCP poller", {Attr::integer("unit_id", unitID), Attr::integer("min_register", w.minReg),
                                       Attr::integer("max_register", w.maxReg), Attr::integer("quantity", w.quantity),
                                       Attr::duration("interval", interval)});

  errors::Result<context::Ticker> started = context::Ticker::start(std::chrono::nanoseconds(interval));
  if (!started) return errors::Wrap("failed to create poll ticker", started.error());
  context::Ticker& ticker = started.value();
  if (auto r = pollCycle(ctx, w.minReg, w.quantity, w.maxReg); !r) {
    logger->error("Initial poll failed", {Attr::error(r.error())});
  }

  for (;;) {
    if (context::waitFirst({ctx.get(), &ticker}) == 0) {
      const errors::Error reason = ctx->err().value_or(errors::New("context canceled"));
      logger->info("TCP poller stopped", {Attr::text("reason", reason.message())});
      ticker.stop();
      return reason;
    }
    ticker.consume();
    if (auto r = pollCycle(ctx, w.minReg, w.quantity, w.maxReg); !r) {
      logger->error("Poll cycle failed", {Attr::error(r.error())});
    }
  }
}

errors::Result<void> Poller::pollCycle(const context::TokenPtr& ctx, std::int64_t start, std::int64_t quantity) {
  return pollCycle(ctx, start, quantity, lastRegister(start, quantity));
}

errors::Result<void> Poller::pollCycle(const context::TokenPtr& ctx, std::int64_t start, std::int64_t quantity,
                                       std::int64_t last) {
  const context::TokenPtr pollCtx = context::withTimeout(ctx, kCycleTimeout);
  const context::CancelOnExit release(pollCtx);
  logger->debug("Starting poll cycle", {Attr::integer("start", start), Attr::integer("quantity", quantity)});

  auto values = client->ReadHoldingRegisters(*pollCtx, unitID, start, quantity);
  if (!values) {
    return errors::Wrap("failed to read TCP registers " + std::to_string(start) + "-" + std::to_string(last),
                        values.error());
  }
  const std::vector<std::uint16_t>& got = values.value();
  logger->debug("TCP read completed", {Attr::integer("values_count", static_cast<std::int64_t>(got.size()))});

  // The device gave these values in one answer; they reach the store
  // together, so that a master never reads some of them with some of an
  // earlier poll's (the halves of a 32-bit value, for one).
  store->SetTogether([&](store::Batch& batch) { storeValues(batch, got, start, quantity); });
  return errors::Ok();
}

void Poller::storeValues(store::Batch& batch, const std::vector<std::uint16_t>& got, std::int64_t start,
                         std::int64_t quantity) {
  const std::size_t pairs = std::min(tcpRegs.size(), targetRegs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::int64_t tcpReg = tcpRegs[i];
    const std::int64_t targetReg = targetRegs[i];
    const auto offset = static_cast<std::uint64_t>(tcpReg) - static_cast<std::uint64_t>(start);
    // A client that returned fewer values than asked for is treated like a
    // register outside the window rather than read past the end.
    if (!inWindow(tcpReg, start, quantity) || offset >= got.size()) {
      logger->warn(
          "TCP register outside read window",
          {Attr::integer("tcp_register", tcpReg), Attr::integer("start", start), Attr::integer("quantity", quantity)});
      continue;
    }
    const std::uint16_t value = got[offset];
    if (!batch.Set(targetReg, value)) {
      logger->error("Failed to store register value",
                    {Attr::integer("target_register", targetReg), Attr::integer("value", value)});
      continue;
    }
    logger->debug("Register mapped successfully",
                  {Attr::integer("tcp_register", tcpReg), Attr::integer("target_register", targetReg),
                   Attr::integer("value", value)});
  }
}

std::unique_ptr<Poller> NewPoller(tcp::ModbusClient* client, const std::vector<std::int64_t>& tcpRegs,
                                  const std::vector<std::int64_t>& targetRegs, std::uint8_t unitID,
                                  duration::Duration interval, store::RegisterSetter* store, logger::Logger* lg) {
  return std::make_unique<Poller>(client, tcpRegs, targetRegs, unitID, interval, store, lg);
}

}  // namespace tervane::poller
