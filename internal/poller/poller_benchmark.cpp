// One poll cycle against the libmodbus device on 127.0.0.1: connect, one
// request of ten registers, the checks, the mapping into a real store, and
// the close, at log level info (every record of a good cycle is below it).
//
// Wall time is the cycle as the poller sees it, the device's share
// included; CPU time is this process's alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdlib>

#include "internal/fd/unique_fd.h"
#include "internal/poller/poller.h"
#include "internal/store/store.h"
#include "internal/tcp/client.h"
#include "test_devices.h"

namespace tervane::poller {
namespace {

void BM_PollCycle(benchmark::State& state) {
#ifndef MODBUS_DEVICE
  state.SkipWithError("libmodbus not found at build time");
#else
  tcp::testing::DeviceProcess device(MODBUS_DEVICE);
  if (device.port() == 0) {
    state.SkipWithError("the libmodbus device did not come up");
    return;
  }
  fd::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logger::Logger lg(devNull.get(), logger::Level::Info, [] { return timespec{0, 0}; });
  auto store = store::NewRegisterStore(1000);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  auto client = tcp::NewClient("127.0.0.1", device.port(), &lg);
  const std::vector<std::int64_t> regs = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  const std::vector<std::int64_t> targets = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto p = NewPoller(client.get(), regs, targets, 1, duration::kSecond, store.value().get(), &lg);
  const context::TokenPtr ctx = context::newRoot();
  for (auto _ : state) {
    if (auto r = p->pollCycle(ctx, 100, 10); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
#endif
}
BENCHMARK(BM_PollCycle)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tervane::poller
