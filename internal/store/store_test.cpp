/*
 * Exercises the register store only through its public interfaces and checks both results and the
 * exact Debug records each call writes. A capturing logger is installed as the process default, so
 * the store's records reach it. The tests rely on each records() call returning only the lines
 * captured since the previous call, and some cases call it just to discard a GetRange's records.
 * Creation covers default and maximum sizes, refusal above the maximum and allocation failure. Set
 * and GetRange are probed at both table edges and at the 64-bit extremes, and a writer thread
 * races a reader to show each copied range belongs to one moment.
 */
#include "internal/store/store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logger/log_capture.h"
#include "internal/logger/logger.h"

namespace tervane::store {
namespace {

// The 64-bit extremes test negative checks and the overflow-free bounds test of GetRange, and show
// that records print addresses and quantities in full.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A clock that always returns zero, handed to the logger of the concurrency test.
struct timespec fixedClock() { return {0, 0}; }

// Captures the store's records, which go through the default logger.
class LogCapture : public logger::testing::LogCapture {
 public:
  // Install::AsDefault makes this capture the default logger that the store's records go through,
  // and `level` decides which records it keeps.
  explicit LogCapture(logger::Level level) : logger::testing::LogCapture(level, Install::AsDefault) {}
  std::vector<std::string> records() { return lines(); }
};

// Unwraps a new store and reports a creation failure with its message as a test failure.
std::unique_ptr<RegisterStore> mustStore(std::int64_t size) {
  auto st = NewRegisterStore(size);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return std::move(st).value();
}

// Maps each requested size to the expected table length: 0, -1 and kMin all fall back to 1000, and
// kMaxStoreSize itself is still accepted.
TEST(NewRegisterStoreTest, Sizes) {
  struct Case {
    std::int64_t asked;
    std::int64_t size;
  } cases[] = {
      {0, 1000}, {-1, 1000}, {kMin, 1000}, {1, 1}, {1000, 1000}, {65536, 65536}, {kMaxStoreSize, kMaxStoreSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.asked));
    auto st = mustStore(c.asked);
    EXPECT_EQ(st->Size(), c.size);
    // Every register starts at 0, and the last one is reachable.
    auto all = st->GetRange(0, c.size);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, std::vector<std::uint16_t>(static_cast<std::size_t>(c.size), 0));
  }
}

// One past the maximum is refused, and so is kMax, which also checks that the message prints the
// full 64-bit value.
TEST(NewRegisterStoreTest, RefusesSizesAboveTheMaximum) {
  struct Case {
    std::int64_t asked;
    const char* message;
  } cases[] = {
      {kMaxStoreSize + 1, "store size 16777217 exceeds the maximum of 16777216 registers"},
      {kMax, "store size 9223372036854775807 exceeds the maximum of 16777216 registers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto st = NewRegisterStore(c.asked);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when the build uses the address or thread sanitizer, detected through the GCC macros or
// clang's __has_feature.
#define TERVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TERVANE_SANITIZED 1
#endif
#endif

// Runs in a forked child whose address space is capped just above its current
// size, so the table's allocation fails there and nowhere else.
TEST(NewRegisterStoreTest, AllocationFailureIsAnErrorNotACrash) {
#ifdef TERVANE_SANITIZED
  GTEST_SKIP() << "sanitizer allocators reserve address space and abort on failure";
#else
  int fds[2];
  // The pipe carries the child's error message back to the parent, which compares it after the
  // child exits.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, exit codes 10 to 13 name the step that failed, so the parent's check for exit
  // status 0 tells them apart.
  if (pid == 0) {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) ::_exit(10);
    std::fclose(statm);
    // The first field of /proc/self/statm is the current size in pages; the limit adds 8 MiB to
    // it, e.g. 2000 pages of 4096 bytes gives 8192000 + 8388608 bytes, too little room for the 32
    // MiB table.
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (8u << 20);
    struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(11);
    // The allocation must fail here, and NewRegisterStore must turn the failure into an error
    // value rather than letting it end the process.
    auto st = NewRegisterStore(kMaxStoreSize);
    if (st.ok()) ::_exit(12);
    const std::string& msg = st.error().message();
    if (::write(fds[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) ::_exit(13);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256];
  // One read is enough because the message is far shorter than the 256-byte buffer; a failed read
  // (n = -1) is clamped to an empty string and fails the comparison.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "cannot allocate a register store of 16777216 registers");
#endif
}

// Addresses 0 and 999 are the first and last of the default 1000 registers; 1000, -1, kMin and
// kMax are refused, and each refusal record carries store_size.
TEST(RegisterStoreTest, SetWithinAndOutsideTheTable) {
  struct Case {
    std::int64_t addr;
    bool ok;
    const char* record;
  } cases[] = {
      {0, true, "level=DEBUG msg=\"Register set successful\" addr=0 value=4660"},
      {999, true, "level=DEBUG msg=\"Register set successful\" addr=999 value=4660"},
      {1000, false, "level=DEBUG msg=\"Register set failed: address out of bounds\" addr=1000 store_size=1000"},
      {-1, false, "level=DEBUG msg=\"Register set failed: address out of bounds\" addr=-1 store_size=1000"},
      {kMin, false,
       "level=DEBUG msg=\"Register set failed: address out of bounds\" addr=-9223372036854775808 store_size=1000"},
      {kMax, false,
       "level=DEBUG msg=\"Register set failed: address out of bounds\" addr=9223372036854775807 store_size=1000"},
  };
  LogCapture log(logger::Level::Debug);
  for (const Case& c : cases) {
    SCOPED_TRACE("addr " + std::to_string(c.addr));
    // A fresh store for each case keeps earlier writes out of the expected table.
    auto st = mustStore(0);  // the default of 1000
    EXPECT_EQ(st->Set(c.addr, 0x1234), c.ok);
    EXPECT_EQ(log.records(), std::vector<std::string>{c.record});

    std::vector<std::uint16_t> want(1000, 0);
    if (c.ok) want[static_cast<std::size_t>(c.addr)] = 0x1234;
    // The full read must match exactly, and its two records are then discarded so the next case
    // sees only its own Set record.
    EXPECT_EQ(st->GetRange(0, 1000), want);  // a refused write changes nothing
    log.records();
  }
}

// Every GetRange writes a request record and then either a failure or a success record; the
// failure record repeats the request's attributes.
TEST(RegisterStoreTest, GetRangeBoundsAndRecords) {
  const std::string request = "level=DEBUG msg=\"Register range request\" ";
  const std::string failed = "level=DEBUG msg=\"Register range failed: out of bounds\" ";
  struct Case {
    std::int64_t addr, quantity;
    // No accepted case can return an empty vector, because a quantity of 0 is refused, so empty
    // can safely mark the refusals.
    std::vector<std::uint16_t> want;  // empty: refused
    const char* attrs;                // of the request and the failure record
    const char* success;              // the success record
  } cases[] = {
      {9, 1, {109}, "addr=9 quantity=1 store_size=10",
       "level=DEBUG msg=\"Register range successful\" addr=9 quantity=1 values=[109]"},
      {0, 10, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, "addr=0 quantity=10 store_size=10",
       "level=DEBUG msg=\"Register range successful\" addr=0 quantity=10 "
       "values=\"[100 101 102 103 104 105 106 107 108 109]\""},
      {3, 2, {103, 104}, "addr=3 quantity=2 store_size=10",
       "level=DEBUG msg=\"Register range successful\" addr=3 quantity=2 values=\"[103 104]\""},
      {10, 1, {}, "addr=10 quantity=1 store_size=10", nullptr},
      {8, 3, {}, "addr=8 quantity=3 store_size=10", nullptr},
      {0, 11, {}, "addr=0 quantity=11 store_size=10", nullptr},
      {0, 0, {}, "addr=0 quantity=0 store_size=10", nullptr},
      {5, 0, {}, "addr=5 quantity=0 store_size=10", nullptr},
      {0, -1, {}, "addr=0 quantity=-1 store_size=10", nullptr},
      {0, kMin, {}, "addr=0 quantity=-9223372036854775808 store_size=10", nullptr},
      {-1, 1, {}, "addr=-1 quantity=1 store_size=10", nullptr},
      {kMin, 1, {}, "addr=-9223372036854775808 quantity=1 store_size=10", nullptr},
      // addr + quantity beyond the 64-bit range must not wrap into the table.
      {1, kMax, {}, "addr=1 quantity=9223372036854775807 store_size=10", nullptr},
      {kMax, kMax, {}, "addr=9223372036854775807 quantity=9223372036854775807 store_size=10", nullptr},
      {kMax, 1, {}, "addr=9223372036854775807 quantity=1 store_size=10", nullptr},
  };
  auto st = mustStore(10);
  // Register i holds 100 + i, so each expected value can be read off its index; these writes
  // happen before the capture is installed and add no records to it.
  for (std::int64_t i = 0; i < 10; ++i) ASSERT_TRUE(st->Set(i, static_cast<std::uint16_t>(100 + i)));
  LogCapture log(logger::Level::Debug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    auto got = st->GetRange(c.addr, c.quantity);
    std::vector<std::string> want = {request + c.attrs};
    // For a refusal such as addr 8 and quantity 3, 3 exceeds the 10 - 8 = 2 registers left, so the
    // request record is followed by the failure record.
    if (c.want.empty()) {
      EXPECT_FALSE(got);
      want.push_back(failed + c.attrs);
    } else {
      EXPECT_EQ(got, c.want);
      want.push_back(c.success);
    }
    EXPECT_EQ(log.records(), want);
  }
}

// A later Set leaves the returned copy unchanged, and editing the copy leaves the store unchanged.
TEST(RegisterStoreTest, ReturnedRangeIsACopy) {
  auto st = mustStore(4);
  ASSERT_TRUE(st->Set(1, 7));
  auto got = st->GetRange(0, 4);
  ASSERT_TRUE(got);
  ASSERT_TRUE(st->Set(1, 8));
  EXPECT_EQ(*got, (std::vector<std::uint16_t>{0, 7, 0, 0}));
  (*got)[2] = 99;
  EXPECT_EQ(st->GetRange(0, 4), (std::vector<std::uint16_t>{0, 8, 0, 0}));
}

// A later write replaces an earlier one, and 65535, the largest 16-bit value, is stored and logged
// unchanged.
TEST(RegisterStoreTest, LaterWriteWinsAndFullRangeOfValues) {
  LogCapture log(logger::Level::Debug);
  auto st = mustStore(0);
  EXPECT_TRUE(st->Set(5, 1));
  EXPECT_TRUE(st->Set(5, 65535));
  EXPECT_EQ(st->GetRange(5, 1), std::vector<std::uint16_t>{65535});
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "level=DEBUG msg=\"Register set successful\" addr=5 value=1",
                               "level=DEBUG msg=\"Register set successful\" addr=5 value=65535",
                               "level=DEBUG msg=\"Register range request\" addr=5 quantity=1 store_size=1000",
                               "level=DEBUG msg=\"Register range successful\" addr=5 quantity=1 values=[65535]",
                           }));
}

// At Info level the Debug records are filtered out, and with no capture the store logs nothing;
// either way, every result must match the Debug runs.
TEST(RegisterStoreTest, QuietAboveDebugOrWithoutLoggerAndSameResults) {
  for (bool withLogger : {true, false}) {
    SCOPED_TRACE(withLogger ? "level info" : "no default logger");
    std::unique_ptr<LogCapture> log;
    if (withLogger) log = std::make_unique<LogCapture>(logger::Level::Info);
    auto st = mustStore(0);
    EXPECT_TRUE(st->Set(999, 3));
    EXPECT_FALSE(st->Set(1000, 3));
    EXPECT_EQ(st->GetRange(998, 2), (std::vector<std::uint16_t>{0, 3}));
    // Refused because 2 exceeds the 1000 - 999 = 1 register left.
    EXPECT_FALSE(st->GetRange(999, 2));
    if (log) {
      EXPECT_EQ(log->records(), std::vector<std::string>{});
    }
  }
}

// Each b.Set returns and logs exactly as Set would, in call order; the value is addr + 2, so
// address 999 gets 1001, and writing address 0 twice succeeds both times.
TEST(RegisterStoreTest, SetTogetherWritesAndRecordsAsSetDoes) {
  LogCapture log(logger::Level::Debug);
  auto st = mustStore(0);
  std::vector<bool> results;
  st->SetTogether([&](Batch& b) {
    for (std::int64_t addr : {0, 1000, 999, -1, 0}) {
      results.push_back(b.Set(addr, static_cast<std::uint16_t>(addr + 2)));
    }
  });
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "level=DEBUG msg=\"Register set successful\" addr=0 value=2",
                               "level=DEBUG msg=\"Register set failed: address out of bounds\" addr=1000 store_size=1000",
                               "level=DEBUG msg=\"Register set successful\" addr=999 value=1001",
                               "level=DEBUG msg=\"Register set failed: address out of bounds\" addr=-1 store_size=1000",
                               "level=DEBUG msg=\"Register set successful\" addr=0 value=2",
                           }));
  std::vector<std::uint16_t> want(1000, 0);
  want[0] = 2;
  want[999] = 1001;
  EXPECT_EQ(st->GetRange(0, 1000), want);
  // A batch without writes leaves the store as it was, and Set still works.
  st->SetTogether([](Batch&) {});
  EXPECT_TRUE(st->Set(1, 7));
  EXPECT_EQ(st->GetRange(0, 2), (std::vector<std::uint16_t>{2, 7}));
}

// A writer sets whole generations, one write per register in ascending
// order, while a reader copies the range. A copy is taken at one moment: with
// one Set per register it holds generation g in a prefix and g - 1 in the
// rest, never anything else; with a generation's writes made together it
// holds one generation throughout. The records go to /dev/null so the
// store-then-logger lock order runs too.
TEST(RegisterStoreTest, ConcurrentReadsSeeOneMomentOfTheWrites) {
  // 400 generations fit in a 16-bit register, so each generation's number is its value.
  constexpr std::int64_t kRegs = 32;
  constexpr int kGenerations = 400;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  // A Debug logger writing to /dev/null makes every Set and GetRange take the logger's lock while
  // holding the store's, which exercises that lock order under contention.
  logger::Logger lg(devnull, logger::Level::Debug, fixedClock);
  logger::setDefault(&lg);

  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "SetTogether" : "Set");
    auto st = mustStore(kRegs);
    RegisterSetter& setter = *st;
    RegisterGetter& getter = *st;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      for (int g = 1; g <= kGenerations; ++g) {
        const auto value = static_cast<std::uint16_t>(g);
        if (together) {
          setter.SetTogether([&](Batch& b) {
            for (std::int64_t i = 0; i < kRegs; ++i) b.Set(i, value);
          });
        } else {
          for (std::int64_t i = 0; i < kRegs; ++i) setter.Set(i, value);
        }
      }
      writing = false;
    });
    int reads = 0;
    for (bool more = true; more; ++reads) {
      // Sampling the flag before reading guarantees one read after the writer has finished.
      more = writing.load();  // one last read after the writer is done
      auto got = getter.GetRange(0, kRegs);
      ASSERT_TRUE(got);
      const std::vector<std::uint16_t>& v = *got;
      // Register 0 is written first in each generation, so the front holds the newest value and
      // the back the oldest.
      std::uint16_t high = v.front(), low = v.back();
      ASSERT_LE(high, kGenerations);
      if (together) {
        ASSERT_EQ(high, low) << "a read saw two generations";
      } else {
        // With separate Sets a read can land partway through a generation, e.g. a prefix of 7s
        // followed by 6s, so front and back differ by at most one.
        ASSERT_TRUE(high == low || high == low + 1) << "front " << high << " back " << low;
      }
      // Values must never rise along the range, which rules out any mix other than the newer
      // prefix and the older rest.
      for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LE(v[i], v[i - 1]) << "at " << i;
    }
    writer.join();
    EXPECT_EQ(getter.GetRange(0, kRegs), std::vector<std::uint16_t>(kRegs, kGenerations));
    // More than one read means at least one read began while the writer was still running.
    EXPECT_GT(reads, 1);
  }
  // Clears the default before the logger on the stack is destroyed.
  logger::setDefault(nullptr);
  ::close(devnull);
}

}  // namespace
}  // namespace tervane::store
