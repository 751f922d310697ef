// The poller: reads one window of holding registers from the remote device at
// once and then at every tick, and writes each polled value into its target
// register of the store.
//
// Thread safety: Run runs on the poller worker; the fields are set on the main
// thread before that and never change. ctx may be cancelled from any thread;
// Run notices it only while it waits between cycles, never inside one.
//
// Lifetime: the client, the two lists, the store and the logger are borrowed
// and must outlive the poller. The poller owns only its ticker and, during a
// cycle, that cycle's token.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/context/context.h"
#include "internal/duration/duration.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/store/store.h"
#include "internal/tcp/client.h"

namespace tervane::poller {

class Poller {
 public:
  // Use NewPoller.
  Poller(tcp::ModbusClient* client, const std::vector<std::int64_t>& tcpRegs,
         const std::vector<std::int64_t>& targetRegs, std::uint8_t unitID, duration::Duration interval,
         store::RegisterSetter* store, logger::Logger* lg);

  // Polls until ctx is done, then returns the token's error. Returns at once
  // with an error when the lists differ in length or are empty, or when the
  // interval is not positive, and after "Starting TCP poller" with
  // "failed to create poll ticker: timerfd_create: <reason>" when the system
  // refuses the ticker's descriptor. The window runs from the lowest to the
  // highest register; a width beyond the int64 range is held at its largest
  // value, which the client refuses like any window over 125 registers, and
  // the error text still names the highest register as the window's end.
  // The wait between cycles makes ctx's descriptor unless the caller made it
  // ahead with Token::prepareWait (a refusal there aborts, see context.h).
  errors::Result<void> Run(const context::TokenPtr& ctx);

  // One cycle over `quantity` registers from `start` (internal step, exposed
  // for tests): reads with a child token of ctx that has a 30-second
  // deadline and is cancelled on every way out, then stores each pair that
  // lies in the window, all within one SetTogether of the store, so that a
  // reader sees all of a cycle's values or none; the records of the pairs are
  // written in their order there. Fails only when the read fails, with
  // "failed to read TCP registers START-END: <client error>".
  errors::Result<void> pollCycle(const context::TokenPtr& ctx, std::int64_t start, std::int64_t quantity);

 private:
  // The cycle with the window's last register for the error text given:
  // for a window too wide to count, start + quantity - 1 falls short of it.
  errors::Result<void> pollCycle(const context::TokenPtr& ctx, std::int64_t start, std::int64_t quantity,
                                 std::int64_t last);
  // Writes each pair's value from `got` (the window from `start`) through
  // `batch`, in configured order, with the pair's record.
  void storeValues(store::Batch& batch, const std::vector<std::uint16_t>& got, std::int64_t start,
                   std::int64_t quantity);

  tcp::ModbusClient* client;
  const std::vector<std::int64_t>& tcpRegs;     // the configuration's own list
  const std::vector<std::int64_t>& targetRegs;  // the configuration's own list
  std::uint8_t unitID;
  duration::Duration interval;
  store::RegisterSetter* store;
  logger::Logger* logger;
};

// The arguments are borrowed and must outlive the poller; nothing is checked.
std::unique_ptr<Poller> NewPoller(tcp::ModbusClient* client, const std::vector<std::int64_t>& tcpRegs,
                                  const std::vector<std::int64_t>& targetRegs, std::uint8_t unitID,
                                  duration::Duration interval, store::RegisterSetter* store, logger::Logger* lg);

}  // namespace tervane::poller
