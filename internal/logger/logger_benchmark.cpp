#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/duration/duration.h"
#include "internal/fd/unique_fd.h"
#include "internal/logger/logger.h"

// Every allocation of the process is counted, so a benchmark can show that
// a call allocated nothing.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// g++ 12 takes free() inside a replaced operator delete for a mismatch with
// the operator new above, which calls malloc(); the pair is consistent.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tervane::logger {
namespace {

struct timespec wallClock() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

fd::UniqueFd openDevNull() { return fd::UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC)); }

// The register store's per-call record at the default level "info".
void BM_RecordBelowMinimumLevel(benchmark::State& state) {
  fd::UniqueFd out = openDevNull();
  Logger lg(out.get(), Level::Info, wallClock);
  std::int64_t addr = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(addr);
    lg.debug("Register get range successful", {Attr::integer("addr", addr), Attr::integer("quantity", 10)});
    ++addr;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordBelowMinimumLevel);

void BM_InfoRecordFiveAttrs(benchmark::State& state) {
  fd::UniqueFd out = openDevNull();
  Logger lg(out.get(), Level::Info, wallClock);
  const std::vector<std::uint16_t> values{17, 4711, 65535};
  const errors::Error err = errors::New("failed to read TCP registers 100-102: context deadline exceeded");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    lg.info("Poll cycle completed", {Attr::text("address", "192.168.1.100:502"), Attr::integer("unit_id", 1),
                                     Attr::duration("interval", 5 * duration::kSecond), Attr::list("values", values),
                                     Attr::error(err)});
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InfoRecordFiveAttrs);

// A record while standard output is stalled: a pipe that is full and never
// read. Only the first record waits out the bound (before the timing starts);
// each one after it is tried once and dropped at once.
void BM_InfoRecordStalledOutput(benchmark::State& state) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    state.SkipWithError("pipe2");
    return;
  }
  fd::UniqueFd r(fds[0]), w(fds[1]);
  const std::string page(4096, 'x');
  while (write(w.get(), page.data(), page.size()) > 0) {
  }
  Logger lg(w.get(), Level::Info, wallClock);
  lg.info("Stalled");
  const errors::Error err = errors::New("failed to read TCP registers 100-102: context deadline exceeded");
  for (auto _ : state) {
    lg.info("Poll cycle failed", {Attr::text("address", "192.168.1.100:502"), Attr::error(err)});
  }
}
BENCHMARK(BM_InfoRecordStalledOutput);

// A record on an output that the logger writes from its thread (a pseudo-
// terminal master, which it cannot open anew) while a reader keeps up: the
// record is handed to the thread and waits until the thread has written it.
void BM_InfoRecordWriterThread(benchmark::State& state) {
  int master = -1, slave = -1;
  struct termios raw {};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
    state.SkipWithError("openpty");
    return;
  }
  fd::UniqueFd m(master), s(slave);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[65536];
    for (pollfd p{s.get(), POLLIN, 0}; reading.load();) {
      if (poll(&p, 1, 100) > 0) (void)!read(s.get(), buf, sizeof buf);
    }
  });
  {
    Logger lg(m.get(), Level::Info, wallClock);
    const errors::Error err = errors::New("failed to read TCP registers 100-102: context deadline exceeded");
    for (auto _ : state) {
      lg.info("Poll cycle failed", {Attr::text("address", "192.168.1.100:502"), Attr::error(err)});
    }
  }
  reading = false;
  reader.join();
}
BENCHMARK(BM_InfoRecordWriterThread);

}  // namespace
}  // namespace tervane::logger
