// processFrame from request bytes to the written reply, at level info, with
// the reply going to /dev/null. Reports time per frame and heap allocations
// per frame (counted by replacing the global operator new).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/modbus/hex_test_util.h"
#include "internal/rtu/server.h"
#include "internal/rtu/server_test_access.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Out of line, so that g++ does not pair an inlined free with a new
// expression and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tervane::rtu {
namespace {

struct timespec epoch() { return {}; }

void processFrame(benchmark::State& state, const char* request) {
  fd::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logger::Logger lg(devnull.get(), logger::Level::Info, epoch);
  logger::setDefault(&lg);
  auto store = store::NewRegisterStore(1000);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  config::RTUConfig cfg;
  cfg.Port = "/dev/null";
  cfg.Parity = "N";
  cfg.UnitID = 1;
  auto server = NewServer(cfg, store.value().get(), &lg);
  ServerTestAccess::adoptPort(*server, serial::Port::Adopt(fd::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))));
  const std::vector<std::uint8_t> frame = modbus::testing::withCRC(request);

  const std::size_t before = allocations.load();
  for (auto _ : state) ServerTestAccess::processFrame(*server, frame);
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  logger::setDefault(nullptr);
}

void BM_ProcessFrame1Register(benchmark::State& state) { processFrame(state, "01 03 00 00 00 01"); }
void BM_ProcessFrame125Registers(benchmark::State& state) { processFrame(state, "01 03 00 00 00 7D"); }

BENCHMARK(BM_ProcessFrame1Register)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessFrame125Registers)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tervane::rtu
