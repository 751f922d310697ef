#include "internal/store/store.h"

#include <new>
#include <shared_mutex>
#include <span>
#include <string>

#include "internal/logger/logger.h"

namespace tervane::store {

namespace {

constexpr std::int64_t kDefaultStoreSize = 1000;

// The records go through whatever default logger is installed; a store used
// before one exists (or in a test without one) simply stays silent.
void debugRecord(std::string_view msg, std::initializer_list<logger::Attr> attrs) {
  if (logger::Logger* lg = logger::Default()) lg->debug(msg, attrs);
}

class registersStore final : public RegisterStore {
 public:
  explicit registersStore(std::int64_t size) : regs(static_cast<std::size_t>(size)) {}

  std::optional<std::vector<std::uint16_t>> GetRange(std::int64_t addr, std::int64_t quantity) override;
  bool Set(std::int64_t addr, std::uint16_t val) override;
  void SetTogether(const std::function<void(Batch&)>& writes) override;
  // The length never changes after creation, so no lock is needed.
  std::int64_t Size() override { return length(); }

 private:
  // The Batch of one SetTogether: Set without taking the lock again.
  class held final : public Batch {
   public:
    explicit held(registersStore& st) : st(st) {}
    bool Set(std::int64_t addr, std::uint16_t val) override { return st.setLocked(addr, val); }

   private:
    registersStore& st;
  };

  std::int64_t length() const { return static_cast<std::int64_t>(regs.size()); }
  // Set's work; the caller holds mu exclusively.
  bool setLocked(std::int64_t addr, std::uint16_t val);

  std::shared_mutex mu;
  std::vector<std::uint16_t> regs;
};

bool registersStore::Set(std::int64_t addr, std::uint16_t val) {
  std::unique_lock lock(mu);
  return setLocked(addr, val);
}

void registersStore::SetTogether(const std::function<void(Batch&)>& writes) {
  std::unique_lock lock(mu);
  held batch(*this);
  writes(batch);
}

bool registersStore::setLocked(std::int64_t addr, std::uint16_t val) {
  if (addr < 0 || addr >= length()) {
    debugRecord("Register set failed: address out of bounds",
                {logger::Attr::integer("addr", addr), logger::Attr::integer("store_size", length())});
    return false;
  }
  regs[static_cast<std::size_t>(addr)] = val;
  debugRecord("Register set successful", {logger::Attr::integer("addr", addr), logger::Attr::integer("value", val)});
  return true;
}

std::optional<std::vector<std::uint16_t>> registersStore::GetRange(std::int64_t addr, std::int64_t quantity) {
  std::shared_lock lock(mu);
  debugRecord("Register range request", {logger::Attr::integer("addr", addr), logger::Attr::integer("quantity", quantity),
                                         logger::Attr::integer("store_size", length())});
  // With addr >= 0 and quantity > 0 tested first, comparing quantity with the
  // room left cannot overflow, where addr + quantity could.
  if (addr < 0 || quantity <= 0 || quantity > length() - addr) {
    debugRecord("Register range failed: out of bounds",
                {logger::Attr::integer("addr", addr), logger::Attr::integer("quantity", quantity),
                 logger::Attr::integer("store_size", length())});
    return std::nullopt;
  }
  auto first = regs.begin() + static_cast<std::ptrdiff_t>(addr);
  std::vector<std::uint16_t> values(first, first + static_cast<std::ptrdiff_t>(quantity));
  debugRecord("Register range successful",
              {logger::Attr::integer("addr", addr), logger::Attr::integer("quantity", quantity),
               logger::Attr::list("values", std::span<const std::uint16_t>(values))});
  return values;
}

}  // namespace

errors::Result<std::unique_ptr<RegisterStore>> NewRegisterStore(std::int64_t size) {
  if (size <= 0) size = kDefaultStoreSize;
  if (size > kMaxStoreSize) {
    return errors::New("store size " + std::to_string(size) + " exceeds the maximum of " +
                       std::to_string(kMaxStoreSize) + " registers");
  }
  try {
    return std::unique_ptr<RegisterStore>(std::make_unique<registersStore>(size));
  } catch (const std::bad_alloc&) {
    return errors::New("cannot allocate a register store of " + std::to_string(size) + " registers");
  }
}

}  // namespace tervane::store
