/*
 * Tests the register poller against a fake Modbus client and a fake store, reading the poller's
 * behaviour from the reads made, the writes kept and the log records captured. FakeClient answers
 * each read with register A holding 1000 + A and can cancel the test's token from inside a read.
 * That cancel is what ends Run after a chosen number of cycles. FakeStore records every accepted
 * write and whether it came inside SetTogether, so the tests can check that each cycle's values
 * arrive together.
 */
#include "internal/poller/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/logger/log_capture.h"

namespace tervane::poller {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Values = std::vector<std::uint16_t>;

// An hour-long interval keeps Run waiting after its initial cycle, so only that cycle's read
// happens unless a test cancels or shortens it.
constexpr duration::Duration kHour = duration::kHour;
// The two int64 extremes drive the window-width overflow cases: kMinInt to kMaxInt spans more
// registers than an int64 can count.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Register A of the fake device holds 1000 + A.
Values window(std::int64_t start, std::int64_t quantity) {
  Values v;
  // Example: window(100, 3) gives {1100, 1101, 1102}, and window(-3, 3) gives {997, 998, 999}; the
  // cast keeps only the low 16 bits.
  for (std::int64_t k = 0; k < quantity; ++k) v.push_back(static_cast<std::uint16_t>(1000 + start + k));
  return v;
}

// A ModbusClient that answers from window() or with `fail`, runs `onRead`
// after each read, and keeps what it was asked and the token it got.
class FakeClient : public tcp::ModbusClient {
 public:
  // One entry per read, holding what the poller asked for and the token it read under, so tests
  // can check the token after the cycle has ended.
  struct Call {
    std::uint8_t unitID;
    std::int64_t start, quantity;
    std::shared_ptr<const context::Token> token;
    std::optional<context::Clock::duration> timeLeft;
  };

  errors::Result<void> Close() override { return errors::Ok(); }

  errors::Result<Values> ReadHoldingRegisters(const context::Token& ctx, std::uint8_t unitID, std::int64_t start,
                                              std::int64_t quantity) override {
    // shared_from_this keeps the cycle's token alive after the read returns, so its done() state
    // can still be tested later.
    Call call{unitID, start, quantity, ctx.shared_from_this(), std::nullopt};
    // timeLeft stays empty when the token has no deadline; that is how a test tells that a cycle
    // read without one.
    if (auto deadline = ctx.deadline()) call.timeLeft = *deadline - context::Clock::now();
    std::size_t n;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      n = calls.size();
    }
    changed.notify_all();
    // onRead runs after the call is recorded and outside the lock, so it can read calls and cancel
    // the token without deadlocking.
    if (onRead) onRead(n);
    // When fail is set every read fails and no values are produced, so nothing reaches the store.
    if (fail) return *fail;
    return window(start, quantity);
  }

  // Waits (at most 10 s) until `n` reads have been made.
  bool waitCalls(std::size_t n) {
    std::unique_lock lock(mu);
    // Returns false if fewer than n reads arrive within 10 seconds, so a hung poller fails the
    // test instead of blocking it.
    return changed.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }

  std::optional<errors::Error> fail;
  // Takes the 1-based count of reads made so far, so a callback can act on, say, the third read.
  std::function<void(std::size_t)> onRead;  // gets the number of the read
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Call> calls;
};

// A store of `size` registers that keeps every accepted write in order, and
// counts the SetTogether calls and the writes made outside any of them. One
// Set serves both interfaces.
class FakeStore : public store::RegisterSetter, public store::Batch {
 public:
  explicit FakeStore(std::int64_t size) : size(size) {}
  bool Set(std::int64_t addr, std::uint16_t val) override {
    // Writes outside 0..size-1 are refused and leave no trace in writes, which lets a small store
    // stand for a rejected target.
    if (addr < 0 || addr >= size) return false;
    writes.emplace_back(addr, val);
    // writesApart counts Set calls made outside SetTogether; it must stay 0 when the poller
    // batches a cycle's writes.
    if (!inBatch) ++writesApart;
    return true;
  }
  void SetTogether(const std::function<void(store::Batch&)>& w) override {
    ++batches;
    inBatch = true;
    w(*this);
    inBatch = false;
  }
  std::int64_t size;
  std::vector<std::pair<std::int64_t, std::uint16_t>> writes;
  int batches = 0;
  int writesApart = 0;
  bool inBatch = false;
};

class PollerTest : public ::testing::Test {
 protected:
  // Runs the poller until it has taken the initial cycle: the token is
  // cancelled during that cycle's read, so Run stops at its first wait.
  errors::Result<void> runInitialCycle(std::vector<std::int64_t> regs, std::vector<std::int64_t> targets,
                                       tcp::ModbusClient* c = nullptr) {
    tcpRegs = std::move(regs);
    targetRegs = std::move(targets);
    // Cancels during the first read, so the initial cycle still finishes and Run returns "context
    // canceled" at its first wait.
    client.onRead = [this](std::size_t) { ctx->cancel(); };
    if (c == nullptr) c = &client;
    // A client other than the fake never calls onRead, so the token is cancelled ahead; the
    // initial cycle still runs and Run stops at its first wait.
    if (c != &client) ctx->cancel();  // the initial cycle does not look at the token
    auto p = NewPoller(c, tcpRegs, targetRegs, 1, kHour, &store, log.get());
    return p->Run(ctx);
  }

  logger::testing::LogCapture log;
  context::TokenPtr ctx = context::newRoot();
  FakeClient client;
  FakeStore store{1000};
  std::vector<std::int64_t> tcpRegs, targetRegs;
};

TEST_F(PollerTest, RefusesMismatchedOrEmptyLists) {
  struct Case {
    std::vector<std::int64_t> regs, targets;
    const char* err;
  };
  // Each case's message is the exact error text Run returns for that configuration.
  const Case cases[] = {
      {{}, {}, "no registers configured for polling"},
      {{1, 2, 3}, {1, 2}, "TCP registers count (3) must match target registers count (2)"},
      {{}, {1}, "TCP registers count (0) must match target registers count (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto p = NewPoller(&client, c.regs, c.targets, 1, kHour, &store, log.get());
    auto got = p->Run(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // A refused configuration makes no read and logs nothing, so the checks run before any
  // connection or start record.
  EXPECT_TRUE(client.calls.empty());
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(PollerTest, ReadsOneWindowAndMapsInConfiguredOrder) {
  auto got = runInitialCycle({105, 100, 101}, {0, 1, 2});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");

  ASSERT_EQ(client.calls.size(), 1u);
  const FakeClient::Call& call = client.calls[0];
  EXPECT_EQ(call.unitID, 1);
  EXPECT_EQ(call.start, 100);
  // The window runs from the lowest to the highest configured register: 105 - 100 + 1 = 6,
  // whatever the list's order.
  EXPECT_EQ(call.quantity, 6);
  ASSERT_TRUE(call.timeLeft.has_value()) << "each cycle reads with a deadline";
  EXPECT_LE(*call.timeLeft, 30s);
  // The cycle's deadline is at most 30 s and still more than 20 s away when the read starts.
  EXPECT_GT(*call.timeLeft, 20s);
  EXPECT_TRUE(call.token->done()) << "the cycle's token is released when the cycle ends";
  EXPECT_EQ(tcpRegs, (std::vector<std::int64_t>{105, 100, 101})) << "the configured order is kept";

  // Each target gets 1000 plus its own source register: 105 to 0, 100 to 1 and 101 to 2, in the
  // configured order.
  EXPECT_EQ(store.writes, (std::vector<std::pair<std::int64_t, std::uint16_t>>{{0, 1105}, {1, 1100}, {2, 1101}}));
  EXPECT_EQ(store.batches, 1) << "a cycle's values reach the store together";
  EXPECT_EQ(store.writesApart, 0);
  EXPECT_EQ(log.lines(),
            (Lines{
                "level=INFO msg=\"Starting TCP poller\" unit_id=1 min_register=100 max_register=105 quantity=6 "
                "interval=1h0m0s",
                "level=DEBUG msg=\"Starting poll cycle\" start=100 quantity=6",
                "level=DEBUG msg=\"TCP read completed\" values_count=6",
                "level=DEBUG msg=\"Register mapped successfully\" tcp_register=105 target_register=0 value=1105",
                "level=DEBUG msg=\"Register mapped successfully\" tcp_register=100 target_register=1 value=1100",
                "level=DEBUG msg=\"Register mapped successfully\" tcp_register=101 target_register=2 value=1101",
                "level=INFO msg=\"TCP poller stopped\" reason=\"context canceled\"",
            }));
}

TEST_F(PollerTest, WindowAndMappingEdges) {
  using Writes = std::vector<std::pair<std::int64_t, std::uint16_t>>;
  struct Case {
    const char* name;
    std::vector<std::int64_t> regs, targets;
    std::int64_t start, quantity;
    Writes writes;
  };
  const Case cases[] = {
      {"single register", {40}, {3}, 40, 1, {{3, 1040}}},
      {"one register, two targets", {100, 100}, {5, 6}, 100, 1, {{5, 1100}, {6, 1100}}},
      {"two registers, one target: the last wins", {100, 101}, {7, 7}, 100, 2, {{7, 1100}, {7, 1101}}},
      {"negative registers", {-3, -1}, {0, 1}, -3, 3, {{0, 997}, {1, 999}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root token for each case, since the previous case cancelled its own.
    ctx = context::newRoot();
    client.calls.clear();
    store.writes.clear();
    // Called only to empty the capture, so the first line checked below is this case's start
    // record.
    log.lines();
    ASSERT_FALSE(runInitialCycle(c.regs, c.targets));
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].start, c.start);
    EXPECT_EQ(client.calls[0].quantity, c.quantity);
    EXPECT_EQ(store.writes, c.writes);
    const Lines lines = log.lines();
    // The start record's max_register is start + quantity - 1, for example 40 for the single
    // register case.
    EXPECT_EQ(lines.front(), "level=INFO msg=\"Starting TCP poller\" unit_id=1 min_register=" +
                                 std::to_string(c.start) +
                                 " max_register=" + std::to_string(c.start + c.quantity - 1) +
                                 " quantity=" + std::to_string(c.quantity) + " interval=1h0m0s");
  }
}

TEST_F(PollerTest, TooWideWindowsAreRefusedByTheClient) {
  // The real client: it refuses the quantity before connecting, so no
  // device is needed.
  auto real = tcp::NewClient("127.0.0.1", 1, log.get());
  struct Case {
    std::vector<std::int64_t> regs;
    const char* quantity;
    const char* err;
  };
  // The real client checks the quantity against 1-125 before connecting, so the error text comes
  // back from the initial cycle.
  const Case cases[] = {
      {{0, 200}, "201", "failed to read TCP registers 0-200: quantity out of range: 201 (must be 1-125)"},
      // Wider than any int64: held at the largest, never wrapped into range;
      // the text still ends at the highest register.
      {{kMinInt, kMaxInt},
       "9223372036854775807",
       "failed to read TCP registers -9223372036854775808-9223372036854775807: quantity out of range: "
       "9223372036854775807 (must be 1-125)"},
      {{-1, kMaxInt},
       "9223372036854775807",
       "failed to read TCP registers -1-9223372036854775807: quantity out of range: 9223372036854775807 (must be "
       "1-125)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    ctx = context::newRoot();
    log.lines();
    auto got = runInitialCycle(c.regs, {0, 1}, real.get());
    ASSERT_FALSE(got);
    const Lines lines = log.lines();
    // The four records are the start record, the cycle's debug record, the initial failure and the
    // stop.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(std::string(" quantity=") + c.quantity + " "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[2], "level=ERROR msg=\"Initial poll failed\" error=\"" + std::string(c.err) + "\"");
    EXPECT_EQ(lines[3], "level=INFO msg=\"TCP poller stopped\" reason=\"context canceled\"");
  }
  EXPECT_TRUE(store.writes.empty());
}

TEST_F(PollerTest, FailedReadsAreLoggedAndRetriedAtEachTick) {
  client.fail = errors::New("boom");
  tcpRegs = {100, 105};
  targetRegs = {0, 1};
  client.onRead = [this](std::size_t n) {
    // Cancelling on the third read lets at least two ticks of the 1 ms interval retry after the
    // initial failure.
    if (n == 3) ctx->cancel();
  };
  auto p = NewPoller(&client, tcpRegs, targetRegs, 1, duration::kMillisecond, &store, log.get());
  auto got = p->Run(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(store.writes.empty());

  // A tick may still be taken after the cancel, so count the failed cycles
  // instead of expecting exactly three.
  Lines lines = log.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front().rfind("level=INFO msg=\"Starting TCP poller\"", 0), 0u);
  EXPECT_EQ(lines.back(), "level=INFO msg=\"TCP poller stopped\" reason=\"context canceled\"");
  lines.erase(lines.begin());
  lines.pop_back();
  const std::string failure = "error=\"failed to read TCP registers 100-105: boom\"";
  std::size_t failedCycles = 0;
  for (const std::string& line : lines) {
    if (line.rfind("level=DEBUG msg=\"Starting poll cycle\" start=100 quantity=6", 0) == 0) continue;
    // Only the first failure is reported as the initial poll; each one after it comes from a tick.
    const char* want = failedCycles == 0 ? "level=ERROR msg=\"Initial poll failed\" " : "level=ERROR msg=\"Poll cycle failed\" ";
    EXPECT_EQ(line, want + failure);
    ++failedCycles;
  }
  EXPECT_GE(failedCycles, 3u);
  // One failure record per read: each cycle reads once and logs once when it fails.
  EXPECT_EQ(failedCycles, client.calls.size());
  EXPECT_EQ(store.batches, 0);
}

TEST_F(PollerTest, RefusedStoreWritesAreLoggedAndTheRestStored) {
  FakeStore small(10);
  tcpRegs = {100, 101, 102};
  // Target 99 lies outside the 10-register store, so only that write is refused, and the values
  // around it are still stored.
  targetRegs = {0, 99, 2};
  client.onRead = [this](std::size_t) { ctx->cancel(); };
  auto p = NewPoller(&client, tcpRegs, targetRegs, 1, kHour, &small, log.get());
  ASSERT_FALSE(p->Run(ctx));
  EXPECT_EQ(small.writes, (std::vector<std::pair<std::int64_t, std::uint16_t>>{{0, 1100}, {2, 1102}}));
  EXPECT_EQ(small.batches, 1);
  EXPECT_EQ(small.writesApart, 0);
  const Lines lines = log.lines();
  // Start, cycle start, read completed, two mapped records with the refusal between them, and the
  // stop record.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "level=ERROR msg=\"Failed to store register value\" target_register=99 value=1101");
  EXPECT_EQ(lines[5].rfind("level=DEBUG msg=\"Register mapped successfully\" tcp_register=102", 0), 0u);
  EXPECT_EQ(lines[6], "level=INFO msg=\"TCP poller stopped\" reason=\"context canceled\"");
}

TEST_F(PollerTest, RegistersOutsideTheGivenWindowAreSkipped) {
  tcpRegs = {99, 100, 102};
  targetRegs = {0, 1, 2};
  auto p = NewPoller(&client, tcpRegs, targetRegs, 1, kHour, &store, log.get());
  // pollCycle is called directly with a window narrower than the list: 100 and 101 are read, and
  // 99 and 102 fall outside it.
  ASSERT_TRUE(p->pollCycle(ctx, 100, 2));
  EXPECT_EQ(store.writes, (std::vector<std::pair<std::int64_t, std::uint16_t>>{{1, 1100}}));
  const Lines lines = log.lines();
  // Without Run there is no start record: cycle start, read completed, a warning for 99, the
  // mapping of 100 and a warning for 102.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "level=WARN msg=\"TCP register outside read window\" tcp_register=99 start=100 quantity=2");
  EXPECT_EQ(lines[4], "level=WARN msg=\"TCP register outside read window\" tcp_register=102 start=100 quantity=2");
}

TEST_F(PollerTest, CycleTokenIsDoneWhenRunsTokenIsCancelled) {
  // A cancel that comes while a cycle connects must reach the client's one
  // look at its token, so the cycle's token has to be a child of Run's.
  bool cycleTokenDone = false;
  tcpRegs = {1};
  targetRegs = {1};
  client.onRead = [&](std::size_t) {
    ctx->cancel();
    // Checked inside the read, right after Run's token is cancelled: the cycle's token must
    // already report done at that point.
    cycleTokenDone = client.calls.back().token->done();
  };
  auto p = NewPoller(&client, tcpRegs, targetRegs, 1, kHour, &store, log.get());
  ASSERT_FALSE(p->Run(ctx));
  EXPECT_TRUE(cycleTokenDone);
  EXPECT_EQ(client.calls.back().token->err()->message(), "context canceled");
}

TEST_F(PollerTest, CancelFromAnotherThreadStopsTheWait) {
  tcpRegs = {1};
  targetRegs = {1};
  auto p = NewPoller(&client, tcpRegs, targetRegs, 1, kHour, &store, log.get());
  // Run runs on its own thread so that the test thread can cancel the token while Run waits out
  // the hour-long interval.
  auto run = std::async(std::launch::async, [&] { return p->Run(ctx); });
  ASSERT_TRUE(client.waitCalls(1));
  ctx->cancel();
  // A ready future within 10 s shows the cancel cut the hour's wait short; only the initial read
  // was made.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto got = run.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(log.lines().back(), "level=INFO msg=\"TCP poller stopped\" reason=\"context canceled\"");
}

}  // namespace
}  // namespace tervane::poller
