// The register store: the one in-memory table of unsigned 16-bit registers
// that the bridge serves.
//
// The main thread writes the start-up values through RegisterStore, the
// poller writes polled values through RegisterSetter, and the RTU server
// reads ranges through RegisterGetter; all three are views of one object.
// Registers are numbered from 0. Refusals are a false flag (or no value) and a
// Debug record through the process-wide default logger, never an error value.
// Every Set writes one record and every GetRange two (the request first, then
// the refusal or the success with the values); with no default logger
// installed the store writes none and behaves the same.
//
// Thread safety: Set takes the store's lock exclusively and GetRange shared,
// each from its first step to its return, records included; so a range is
// copied at one moment and never mixes the values before and after one Set.
// SetTogether holds the lock exclusively across several writes, so a range
// never mixes the values before and after those writes either: the poller
// writes each poll's values that way, and a master never reads some
// registers of one poll and the rest of the next, such as the two halves of
// a 32-bit value. Lock order: the store's lock, then the logger's.
//
// Lifetime: created once at start-up and never destroyed while workers run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/errors/errors.h"

namespace tervane::store {

// The read side, held by the RTU server.
class RegisterGetter {
 public:
  virtual ~RegisterGetter() = default;
  // A new copy of `quantity` registers from index `addr`, or none when
  // addr < 0, quantity <= 0 or addr + quantity (exact, no overflow) exceeds
  // the size.
  virtual std::optional<std::vector<std::uint16_t>> GetRange(std::int64_t addr, std::int64_t quantity) = 0;
  // The number of registers: the table's length, fixed at creation.
  virtual std::int64_t Size() = 0;
};

// The writes made inside one RegisterSetter::SetTogether call.
class Batch {
 public:
  // As RegisterSetter::Set, record included, under the lock already held.
  virtual bool Set(std::int64_t addr, std::uint16_t val) = 0;

 protected:
  ~Batch() = default;
};

// The write side, held by the poller.
class RegisterSetter {
 public:
  virtual ~RegisterSetter() = default;
  // Writes one register; false, writing nothing, when addr is outside the table.
  virtual bool Set(std::int64_t addr, std::uint16_t val) = 0;
  // Runs `writes` once, holding the lock exclusively for the whole call, and
  // hands it the Batch through which it writes; a reader sees all of those
  // writes or none of them. The Batch is valid only during the call. `writes`
  // may log (the logger's lock nests inside the store's) but must not call
  // the store itself, whose lock it would wait for forever.
  virtual void SetTogether(const std::function<void(Batch&)>& writes) = 0;
};

// The full interface.
class RegisterStore : public RegisterGetter, public RegisterSetter {};

// The largest table accepted: 2^24 registers (32 MiB), far beyond the 65536
// addresses a Modbus master can reach.
constexpr std::int64_t kMaxStoreSize = std::int64_t{1} << 24;

// A store of `size` registers, all 0; 1000 registers when size <= 0. Fails,
// without bringing the process down, with "store size N exceeds the maximum
// of 16777216 registers" when size exceeds kMaxStoreSize, or "cannot allocate
// a register store of N registers" when the table cannot be allocated.
// Writes no record.
errors::Result<std::unique_ptr<RegisterStore>> NewRegisterStore(std::int64_t size);

}  // namespace tervane::store
