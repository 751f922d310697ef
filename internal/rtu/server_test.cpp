/*
 * Tests the RTU server end to end: frames are written to the master side of a pseudo-terminal or a
 * socat-linked pair while Run serves the other side on its own thread, and both the bytes that
 * come back and the log records are checked. LogCapture reads the logger's pipe on a reader thread
 * and lets a test wait for a record after a mark taken with size(), so each step is paced by the
 * server's own records instead of by sleeps. RunningServer owns the Run thread and its cancel
 * token; the capture and the FakeStore are built before the server, which is handed pointers to
 * both. Other tests call Run with a token already cancelled, drive processFrame directly over a
 * pipe, or check exclusive access to the device from a child running as another user.
 */
#include "internal/rtu/server.h"
#include "internal/serial/pty_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/modbus/hex_test_util.h"
#include "internal/rtu/server_test_access.h"

// posix_spawnp in SocatLine passes this environment on, so socat is found through the test's own
// PATH.
extern char** environ;

namespace tervane::rtu {
namespace {

using namespace std::chrono_literals;
using modbus::testing::bytesFromHex;
using modbus::testing::hexOf;
using modbus::testing::withCRC;
using Bytes = std::vector<std::uint8_t>;

// Every wait in these tests is bounded by this.
constexpr auto kPatience = 10s;

// A table where index k holds 1000 + k, like the bridge's start-up values.
class FakeStore : public store::RegisterGetter {
 public:
  // Values wrap at 16 bits, but the sizes used here stay at or below 1000, so index 999 holds
  // 1999.
  explicit FakeStore(std::int64_t size) : regs_(static_cast<std::size_t>(size)) {
    for (std::size_t k = 0; k < regs_.size(); ++k) regs_[k] = static_cast<std::uint16_t>(1000 + k);
  }
  std::optional<std::vector<std::uint16_t>> GetRange(std::int64_t addr, std::int64_t quantity) override {
    // Rejects any range reaching past the end: with size 1000, addr 999 and quantity 1 give 1000,
    // which is not above 1000 and passes, while addr 998 and quantity 3 give 1001 and fail.
    if (addr < 0 || quantity <= 0 || addr + quantity > Size()) return std::nullopt;
    return std::vector<std::uint16_t>(regs_.begin() + addr, regs_.begin() + addr + quantity);
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(regs_.size()); }

 private:
  std::vector<std::uint16_t> regs_;
};

// A zero time for every record, so the stamp the logger writes is the same each time and
// LogCapture can cut it off at the first space.
struct timespec epoch() { return {}; }

// A logger writing into a pipe, and the records read back from it without
// their time stamp: `level=DEBUG msg="RTU frame too short" bytes=3`.
class LogCapture {
 public:
  explicit LogCapture(logger::Level level) {
    int p[2];
    // A failed pipe is only reported, not fatal, so the constructor still finishes and the
    // destructor can run.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    readEnd_.reset(p[0]);
    writeEnd_.reset(p[1]);
    // The logger is made before the reader starts, and writeEnd_ is kept open here as well, so the
    // reader only sees end of file in the destructor.
    logger_.emplace(writeEnd_.get(), level, epoch);
    // Started last, once every member it touches exists.
    reader_ = std::thread([this] { drain(); });
  }
  ~LogCapture() {
    // The logger holds a descriptor of its own for the pipe, so the reader
    // sees the end only once both are closed.
    logger_.reset();
    writeEnd_.reset();
    reader_.join();
  }

  // Valid only while the capture lives; the servers built on it must be stopped before it is
  // destroyed.
  logger::Logger* logger() { return &*logger_; }

  // Used as a mark: records logged after this call have indexes at or above the returned count.
  std::size_t size() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

  // The records from index `from` on, leaving out the idle line's time-outs,
  // which may fall anywhere.
  std::vector<std::string> since(std::size_t from) {
    // Takes the same lock as drain, so a record is never half appended while being copied.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < records_.size(); ++i) {
      // Only the exact zero-byte record is dropped; a short frame of 1 to 3 bytes still shows up.
      if (records_[i] != kIdle) out.push_back(records_[i]);
    }
    return out;
  }

  // Waits until a record from index `from` on equals `record`, or until
  // `count` such records are there.
  bool await(const std::string& record, std::size_t from = 0, std::size_t count = 1) {
    // With count above 1, waits for that many equal records, not for the first one.
    return awaitMatching([&](const std::string& r) { return r == record; }, from, count);
  }

  bool awaitMatching(const std::function<bool(const std::string&)>& match, std::size_t from, std::size_t count) {
    // The caller must pass a `from` no greater than the current count, as marks from size() are; a
    // larger one would start count_if past the end.
    std::unique_lock lock(mu_);
    // The predicate is re-evaluated on each notify from drain; after kPatience with no match the
    // result is false and the caller's assertion fails.
    return cv_.wait_for(lock, kPatience, [&] {
      return static_cast<std::size_t>(
                 std::count_if(records_.begin() + static_cast<std::ptrdiff_t>(from), records_.end(), match)) >= count;
    });
  }

  // Written each time a read on the idle line times out with no bytes, at times the tests cannot
  // predict.
  static constexpr const char* kIdle = "level=DEBUG msg=\"RTU frame too short\" bytes=0";

 private:
  // Runs until read returns 0 or an error, which happens once every write descriptor of the pipe
  // is closed.
  void drain() {
    std::string pending;
    // Large enough that one read usually holds many records, but pending joins a record split
    // across reads.
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readEnd_.get(), buf, sizeof buf);
      // Any error ends the reader as end of file does; records already collected stay available.
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      // Takes each complete line out of pending; a trailing piece without its newline waits for
      // the next read.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string line = pending.substr(0, nl);
        // Drops everything up to the first space, the time stamp; a line with no space gives npos
        // plus one, which is 0, so it is kept whole.
        records_.push_back(line.substr(line.find(' ') + 1));
      }
      // Notifies once per read rather than per record; waiters recount all records anyway.
      cv_.notify_all();
    }
  }

  fd::UniqueFd readEnd_;
  fd::UniqueFd writeEnd_;
  std::optional<logger::Logger> logger_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
};

using serial::testing::openAsNobody;
using serial::testing::openPty;
using serial::testing::PtyPair;
using serial::testing::readBytes;

// Matches kStarted: 9600 baud, no parity, one stop bit, unit 1.
config::RTUConfig configFor(const std::string& path) {
  config::RTUConfig c;
  c.Port = path;
  c.Baudrate = 9600;
  c.Parity = "N";
  c.StopBits = 1;
  c.UnitID = 1;
  return c;
}

std::string receivedRecord(const Bytes& frame) {
  // The frame is written as spaced upper-case hex, as hexOf gives it, so the expected text can be
  // built from the same bytes that were sent.
  return "level=DEBUG msg=\"RTU received frame\" frame=\"" + hexOf(frame) + "\"";
}

std::string sendingRecord(const Bytes& frame) {
  return "level=DEBUG msg=\"RTU sending response\" frame=\"" + hexOf(frame) + "\"";
}

// The %s is filled in by withPort with the device path, which differs on every run.
const std::string kStarted =
    "level=INFO msg=\"RTU server started\" port=%s baudrate=9600 parity=N stop_bits=1 unit_id=1";
// The reason is the message of a cancelled token, which is how every test here stops the server.
const std::string kStopping = "level=INFO msg=\"RTU server stopping\" reason=\"context canceled\"";
const std::string kCleanedUp = "level=DEBUG msg=\"RTU server resources cleaned up\"";

std::string withPort(std::string record, const std::string& path) {
  // Needs a %s in the record; without one find gives npos and replace throws out_of_range.
  record.replace(record.find("%s"), 2, path);
  return record;
}

// Run on a thread of its own. Stopping cancels the token and then writes one
// byte through `poke`, which ends the pending read at once instead of at its
// 2-second time-out; the destructor stops too, so a failed assertion never
// leaves the thread running.
class RunningServer {
 public:
  // The thread is started in the body, after token_ and result_ exist, since the lambda writes
  // result_ and passes token_ to Run.
  RunningServer(Server& server, std::function<void()> poke) : poke_(std::move(poke)) {
    // The server must outlive this object; the reference is captured, not the server.
    thread_ = std::thread([this, &server] { result_ = server.Run(token_); });
  }
  ~RunningServer() { stop(); }

  // Run's result.
  const errors::Result<void>& stop() {
    if (thread_.joinable()) {
      // Cancel comes before the poke, so that when the poke ends the read the loop already sees
      // the token done; the other way round it could read the byte and wait again until the
      // time-out.
      token_->cancel();
      poke_();
      // After the join result_ is final; later calls skip this block and return the same result.
      thread_.join();
    }
    return result_;
  }

 private:
  std::function<void()> poke_;
  context::TokenPtr token_ = context::newRoot();
  errors::Result<void> result_ = errors::Ok();
  std::thread thread_;
};

// A negative descriptor is skipped, so the poke is a no-op where the test has given no usable
// descriptor.
void pokeFd(int fd) {
  // Writes one zero byte; the result is cast away, and a failure only means the stop waits for the
  // read time-out.
  if (fd >= 0) (void)!::write(fd, "", 1);
}

// A server running Run on its own thread over a pty pair; the test plays the
// master on pty.master.
class ServerOnPty : public ::testing::Test {
 protected:
  // The capture and store are made before NewServer, since the server keeps pointers to both.
  void startServer(logger::Level level = logger::Level::Debug) {
    log_.emplace(level);
    store_.emplace(1000);
    // pty_ is set up at construction, as the first member, so its path is ready for the config.
    server_ = NewServer(configFor(pty_.path), &*store_, log_->logger());
    running_.emplace(*server_, [this] { pokeFd(pty_.master.get()); });
    // Waiting for the started record means the device is open before the test writes; bytes
    // written earlier could be lost or read as part of another frame.
    ASSERT_TRUE(log_->await(withPort(kStarted, pty_.path))) << "server did not start";
  }

  // Returns a reference into running_, valid until TearDown resets it.
  const errors::Result<void>& stopServer() { return running_->stop(); }

  // Stops and joins the Run thread while the capture, store and pty are still alive.
  void TearDown() override { running_.reset(); }

  // Writes `bytes` as one write and waits until the server has read them.
  void send(const Bytes& bytes) {
    // Taken before the write, so a record from an earlier frame cannot satisfy the wait below.
    const std::size_t mark = log_->size();
    // One write call, so the server's next read gets these bytes together.
    ASSERT_EQ(::write(pty_.master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The server logs reads under 4 bytes as too short instead of as a received frame; for 3 bytes
    // the awaited record ends in bytes=3.
    const std::string readRecord =
        bytes.size() < 4 ? "level=DEBUG msg=\"RTU frame too short\" bytes=" + std::to_string(bytes.size())
                         : receivedRecord(bytes);
    // Returns to the caller only once the server has read the bytes, so the next write cannot land
    // in the same read.
    ASSERT_TRUE(log_->await(readRecord, mark)) << "not read: " << hexOf(bytes);
  }

  PtyPair pty_ = openPty();
  std::optional<LogCapture> log_;
  std::optional<FakeStore> store_;
  std::unique_ptr<Server> server_;
  std::optional<RunningServer> running_;
};

struct WireCase {
  const char* name;
  // The server does not rebuild a frame from several reads, so each write is a frame of its own.
  std::vector<Bytes> writes;  // each one write, read by the server as one frame
  Bytes reply;                // empty: no reply
  // The comparison in AnswersOnTheWire is exact and in order, with only the idle records left out.
  std::vector<std::string> records;  // all of them; may be left out when there is a reply
};

Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// Joins the parts in the order given; an empty list gives an empty vector.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<WireCase> wireCases() {
  // The frame asks unit 1 for one holding register at address 0; reply1 carries 0x03E8, which is
  // 1000, the value at index 0.
  const Bytes read1 = bytesFromHex("01 03 00 00 00 01 84 0A");
  const Bytes reply1 = bytesFromHex("01 03 02 03 E8 B8 FA");
  // Exception code 3 (illegal data value) for function 3, with the exception bit making the
  // function 0x83.
  const Bytes badQuantity = bytesFromHex("01 83 03 01 31");
  // Exception code 2 (illegal data address), shared by every out-of-range case.
  const Bytes badAddress = bytesFromHex("01 83 02 C0 F1");
  const std::string fc03Response1 = "level=DEBUG msg=\"FC03 response\" values_count=1 values=[1000]";
  // The data length is what follows unit and function, less the CRC: 2 address bytes and 2
  // quantity bytes.
  const std::string processing4 = "level=DEBUG msg=\"RTU processing request\" function=0x03 data_length=4";
  auto exception = [](const char* function, const char* code) {
    return std::string("level=DEBUG msg=\"Creating exception response\" function=") + function + " exception=" + code;
  };
  auto request = [](int start, int quantity) {
    return "level=DEBUG msg=\"FC03 read holding registers request\" start_addr=" + std::to_string(start) +
           " quantity=" + std::to_string(quantity);
  };
  // The byte count 250 is 125 registers of 2 bytes; with unit, function, count and the 2 CRC bytes
  // appended below the reply is 255 bytes.
  Bytes reply125 = {0x01, 0x04, 250};
  for (int k = 0; k < 125; ++k) {
    // High byte first, as Modbus writes registers: 1000 gives 0x03 then 0xE8.
    reply125.push_back(static_cast<std::uint8_t>((1000 + k) >> 8));
    reply125.push_back(static_cast<std::uint8_t>((1000 + k) & 0xFF));
  }
  // Round-trips through hex text because withCRC takes the spaced hex form.
  reply125 = withCRC(hexOf(reply125));

  return {
      {"read index 0",
       {read1},
       reply1,
       {receivedRecord(read1), processing4, request(0, 1), fc03Response1, sendingRecord(reply1)}},
      {"address 1 reads index 0 too",
       {withCRC("01 03 00 01 00 01")},
       reply1,
       {receivedRecord(withCRC("01 03 00 01 00 01")), processing4, request(1, 1), fc03Response1,
        sendingRecord(reply1)}},
      {"three holding registers",
       {bytesFromHex("01 03 00 01 00 03 54 0B")},
       bytesFromHex("01 03 06 03 E8 03 E9 03 EA 11 9E"),
       {receivedRecord(bytesFromHex("01 03 00 01 00 03 54 0B")), processing4, request(1, 3),
        "level=DEBUG msg=\"FC03 response\" values_count=3 values=\"[1000 1001 1002]\"",
        sendingRecord(bytesFromHex("01 03 06 03 E8 03 E9 03 EA 11 9E"))}},
      {"three input registers",
       {bytesFromHex("01 04 00 01 00 03 E1 CB")},
       bytesFromHex("01 04 06 03 E8 03 E9 03 EA 50 78"),
       {receivedRecord(bytesFromHex("01 04 00 01 00 03 E1 CB")),
        "level=DEBUG msg=\"RTU processing request\" function=0x04 data_length=4",
        "level=DEBUG msg=\"FC04 read input registers request\" start_addr=1 quantity=3",
        "level=DEBUG msg=\"FC04 response\" values_count=3 values=\"[1000 1001 1002]\"",
        sendingRecord(bytesFromHex("01 04 06 03 E8 03 E9 03 EA 50 78"))}},
      {"quantity 125 fills a 255-byte reply", {withCRC("01 04 00 00 00 7D")}, reply125, {}},
      {"quantity 126",
       {bytesFromHex("01 03 00 00 00 7E C5 EA")},
       badQuantity,
       {receivedRecord(bytesFromHex("01 03 00 00 00 7E C5 EA")), processing4, request(0, 126),
        "level=ERROR msg=\"FC03 invalid quantity\" quantity=126", exception("0x03", "0x03"),
        sendingRecord(badQuantity)}},
      {"quantity 0", {bytesFromHex("01 03 00 00 00 00 45 CA")}, badQuantity, {}},
      {"quantity 200 beyond the store is a bad quantity, not a bad address",
       {withCRC("01 03 FF FF 00 C8")},
       badQuantity,
       {}},
      {"address 1000 reads the last index",
       {bytesFromHex("01 03 03 E8 00 01 04 7A")},
       withCRC("01 03 02 07 CF"),
       {}},
      {"address 1001 is beyond the store",
       {bytesFromHex("01 03 03 E9 00 01 55 BA")},
       badAddress,
       {receivedRecord(bytesFromHex("01 03 03 E9 00 01 55 BA")), processing4, request(1001, 1),
        "level=ERROR msg=\"FC03 address out of range\" start_addr=1001 quantity=1 array_addr=1000",
        exception("0x03", "0x02"), sendingRecord(badAddress)}},
      {"range running past the store", {withCRC("01 03 03 E7 00 03")}, badAddress, {}},
      {"no data",
       {bytesFromHex("01 03 40 21")},
       badQuantity,
       {receivedRecord(bytesFromHex("01 03 40 21")),
        "level=DEBUG msg=\"RTU processing request\" function=0x03 data_length=0",
        "level=ERROR msg=\"FC03 request too short\" data_length=0", exception("0x03", "0x03"),
        sendingRecord(badQuantity)}},
      {"one data byte", {withCRC("01 03 00")}, badQuantity, {}},
      {"three data bytes", {withCRC("01 03 00 00 00")}, badQuantity, {}},
      {"input registers, two data bytes",
       {withCRC("01 04 00 00")},
       withCRC("01 84 03"),
       {receivedRecord(withCRC("01 04 00 00")),
        "level=DEBUG msg=\"RTU processing request\" function=0x04 data_length=2",
        "level=ERROR msg=\"FC04 request too short\" data_length=2", exception("0x04", "0x03"),
        sendingRecord(withCRC("01 84 03"))}},
      {"bytes after the quantity are ignored", {bytesFromHex("01 03 00 00 00 01 00 0A 63")}, reply1, {}},
      {"write single register is unsupported",
       {bytesFromHex("01 06 00 0A 00 01 68 08")},
       bytesFromHex("01 86 01 83 A0"),
       {receivedRecord(bytesFromHex("01 06 00 0A 00 01 68 08")),
        "level=DEBUG msg=\"RTU processing request\" function=0x06 data_length=4",
        "level=DEBUG msg=\"Unsupported function code\" function=0x06", exception("0x06", "0x01"),
        sendingRecord(bytesFromHex("01 86 01 83 A0"))}},
      {"function with the exception bit keeps it",
       {withCRC("01 83 00 00 00 01")},
       withCRC("01 83 01"),
       {receivedRecord(withCRC("01 83 00 00 00 01")),
        "level=DEBUG msg=\"RTU processing request\" function=0x83 data_length=4",
        "level=DEBUG msg=\"Unsupported function code\" function=0x83", exception("0x83", "0x01"),
        sendingRecord(withCRC("01 83 01"))}},
      {"function 0", {withCRC("01 00")}, withCRC("01 80 01"), {}},
      // Frames without a reply; the next case's reply shows that none was sent.
      {"changed CRC byte",
       {bytesFromHex("01 03 00 00 00 01 84 0B")},
       {},
       {receivedRecord(bytesFromHex("01 03 00 00 00 01 84 0B")),
        "level=ERROR msg=\"RTU decode error\" error=\"CRC mismatch: received 0x0B84, computed 0x0A84\""}},
      {"changed data byte",
       {bytesFromHex("01 03 00 00 01 01 84 0A")},
       {},
       {receivedRecord(bytesFromHex("01 03 00 00 01 01 84 0A")),
        "level=ERROR msg=\"RTU decode error\" error=\"CRC mismatch: received 0x0A84, computed 0x9A85\""}},
      {"three bytes", {bytesFromHex("01 03 00")}, {}, {"level=DEBUG msg=\"RTU frame too short\" bytes=3"}},
      {"unit 0 is not a broadcast",
       {withCRC("00 03 00 00 00 01")},
       {},
       {receivedRecord(withCRC("00 03 00 00 00 01")),
        "level=DEBUG msg=\"RTU frame not for this unit\" expected_unit=1 received_unit=0"}},
      {"foreign unit is dropped before its CRC is checked",
       {bytesFromHex("02 03 00 00 00 01 00 00")},
       {},
       {receivedRecord(bytesFromHex("02 03 00 00 00 01 00 00")),
        "level=DEBUG msg=\"RTU frame not for this unit\" expected_unit=1 received_unit=2"}},
      {"request split over two reads",
       {bytesFromHex("01 03 00"), bytesFromHex("00 00 01 84 0A")},
       {},
       {"level=DEBUG msg=\"RTU frame too short\" bytes=3", receivedRecord(bytesFromHex("00 00 01 84 0A")),
        "level=DEBUG msg=\"RTU frame not for this unit\" expected_unit=1 received_unit=0"}},
      {"two requests in one read",
       {concat({read1, read1})},
       {},
       {receivedRecord(concat({read1, read1})),
        "level=ERROR msg=\"RTU decode error\" error=\"CRC mismatch: received 0x0A84, computed 0x1184\""}},
      {"answered after frames without reply", {read1}, reply1, {}},
  };
}

// All cases share one server and run in order, so a case without a reply relies on the next one:
// if a stray reply had been sent, its bytes would be read first and the next comparison would
// fail.
TEST_F(ServerOnPty, AnswersOnTheWire) {
  startServer();
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    // Taken before the writes, so every record of this case is at or after it.
    const std::size_t mark = log_->size();
    for (const Bytes& w : c.writes) send(w);
    if (!c.reply.empty()) {
      // readBytes takes exactly the reply's length from the master, so a longer reply would leave
      // bytes that show up in the next case.
      EXPECT_EQ(hexOf(readBytes(pty_.master.get(), c.reply.size())), hexOf(c.reply));
      // The reply can reach the master before its record is logged, so the records are awaited
      // separately from the bytes.
      ASSERT_TRUE(log_->await(sendingRecord(c.reply), mark));
    }
    // A case with neither reply nor records would give nothing to wait for, and its frame could
    // merge with the next case's write.
    ASSERT_FALSE(c.reply.empty() && c.records.empty()) << "a frame without reply needs its records to wait for";
    if (!c.records.empty()) {
      // The last expected record marks the end of the case, so the comparison below sees all of
      // them.
      ASSERT_TRUE(log_->await(c.records.back(), mark));
      EXPECT_EQ(log_->since(mark), c.records);
    }
  }
}

// The bytes beyond the 256th of one write come with the next read.
TEST_F(ServerOnPty, ReadsAtMost256BytesAsOneFrame) {
  startServer();
  // 256 bytes: unit 1 followed by 255 bytes of 0x55, so the first read is taken as a frame for
  // this unit.
  const Bytes junk = concat({{0x01}, repeat(255, 0x55)});
  const Bytes request = bytesFromHex("01 03 00 00 00 01 84 0A");
  const Bytes both = concat({junk, request});
  const std::size_t mark = log_->size();
  // One write of 264 bytes, of which the server's first read takes only the first 256.
  ASSERT_EQ(::write(pty_.master.get(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
  EXPECT_EQ(hexOf(readBytes(pty_.master.get(), 7)), "01 03 02 03 E8 B8 FA");
  ASSERT_TRUE(log_->await(sendingRecord(bytesFromHex("01 03 02 03 E8 B8 FA")), mark));
  std::vector<std::string> records = log_->since(mark);
  ASSERT_GE(records.size(), 3u);
  // The whole 256 bytes form one frame; the request's 8 bytes are not in it.
  EXPECT_EQ(records[0], receivedRecord(junk));
  char computed[8];
  // The CRC is computed over the first 254 bytes, and the last two, 0x55 0x55, are read as the
  // received value 0x5555; the buffer fits 0x, four hex digits and the terminating zero.
  std::snprintf(computed, sizeof computed, "0x%04X", modbus::crc16(std::span(junk).first(254)));
  EXPECT_EQ(records[1], std::string("level=ERROR msg=\"RTU decode error\" error=\"CRC mismatch: received 0x5555, "
                                    "computed ") + computed + "\"");
  // The request arrives as the next frame and is answered normally.
  EXPECT_EQ(records[2], receivedRecord(request));
}

TEST_F(ServerOnPty, AtInfoLevelAnswersWithoutRecords) {
  // At info level none of the debug records for the frame are written.
  startServer(logger::Level::Info);
  const std::size_t mark = log_->size();
  const Bytes request = bytesFromHex("01 03 00 01 00 03 54 0B");
  ASSERT_EQ(::write(pty_.master.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(hexOf(readBytes(pty_.master.get(), 11)), "01 03 06 03 E8 03 E9 03 EA 11 9E");
  // Stopping here gives a record to wait for, so the comparison below does not race with a late
  // record.
  stopServer();
  ASSERT_TRUE(log_->await(kStopping, mark));
  // kStarted came before the mark, so only the stopping record is left.
  EXPECT_EQ(log_->since(mark), std::vector<std::string>{kStopping});
}

// TCOOFF on the line stops its output, so the room for the reply never comes
// and the reply is dropped after its bound; once output resumes the next
// request is answered, and nothing of the dropped reply comes before it.
TEST_F(ServerOnPty, FailedWriteIsLoggedAndServingGoesOn) {
  startServer();
  const Bytes request = bytesFromHex("01 03 00 00 00 01 84 0A");
  // Output suspended on the slave stops the server's write from moving any bytes to the master.
  ASSERT_EQ(::tcflow(pty_.slave.get(), TCOOFF), 0);
  std::size_t mark = log_->size();
  send(request);
  ASSERT_TRUE(
      log_->await("level=ERROR msg=\"RTU write error\" error=\"write timed out: 0 of 7 bytes written\"", mark));
  // Resumes output before the second request, so its reply can go through.
  ASSERT_EQ(::tcflow(pty_.slave.get(), TCOON), 0);
  mark = log_->size();
  send(request);
  EXPECT_EQ(hexOf(readBytes(pty_.master.get(), 7)), "01 03 02 03 E8 B8 FA");
}

// A vanished device fails every read at once; the loop pauses for the read
// timeout after each failure, and a cancel ends the pause.
TEST_F(ServerOnPty, VanishedDeviceGivesPacedReadErrorsUntilCancelled) {
  startServer();
  const std::size_t mark = log_->size();
  // Closing the master makes every read on the slave fail at once.
  pty_.master.reset();
  // A pty whose master has gone reads as 0 bytes or, on some kernels, EIO.
  auto isReadError = [](const std::string& r) {
    return r == "level=ERROR msg=\"RTU read error\" error=\"port closed\"" ||
           r == "level=ERROR msg=\"RTU read error\" error=\"read: input/output error\"";
  };
  // Waits for the first error only; how many follow depends on timing.
  ASSERT_TRUE(log_->awaitMatching(isReadError, mark, 1));
  const errors::Result<void>& result = stopServer();
  // A cancelled Run returns an error, not success, even though it stopped on request.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "context canceled");
  ASSERT_TRUE(log_->await(kCleanedUp, mark));
  std::vector<std::string> records = log_->since(mark);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[records.size() - 2], kStopping);
  EXPECT_EQ(records.back(), kCleanedUp);
  // The stop came right after the first record, long before a read timeout
  // had passed twice; without the pause the loop writes thousands meanwhile.
  EXPECT_LE(records.size() - 2, 2u);
  // Everything before stopping must be a read error, with no other record in between.
  for (std::size_t i = 0; i + 2 < records.size(); ++i) ASSERT_TRUE(isReadError(records[i])) << records[i];
}

// A token done before the first pass: the device is opened and closed, and
// no read is made.
TEST(ServerRun, StopsBeforeReadingWhenTokenIsDone) {
  struct Case {
    std::int64_t baudrate;
    const char* parity;
    std::int64_t stopBits;
    const char* mode;
    speed_t lineRate;
  };
  const Case cases[] = {
      {9600, "N", 1, "9600 8N1", B9600},
      {0, "N", 1, "0 8N1", B9600},
      {19200, "E", 2, "19200 8E2", B19200},
      {115200, "O", 1, "115200 8O1", B115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PtyPair pty = openPty();
    LogCapture log(logger::Level::Debug);
    FakeStore store(10);
    config::RTUConfig cfg = configFor(pty.path);
    cfg.Baudrate = c.baudrate;
    cfg.Parity = c.parity;
    cfg.StopBits = c.stopBits;
    auto server = NewServer(cfg, &store, log.logger());
    context::TokenPtr token = context::newRoot();
    // Cancelled before Run, so the loop ends before its first read.
    token->cancel();
    auto result = server->Run(token);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "context canceled");
    // Waits for the last record so the comparison below sees them all.
    ASSERT_TRUE(log.await(kCleanedUp));
    const std::vector<std::string> want = {
        "level=DEBUG msg=\"RTU server initialized\" port=" + pty.path + " mode=\"" + c.mode + "\"",
        "level=INFO msg=\"RTU server started\" port=" + pty.path + " baudrate=" + std::to_string(c.baudrate) +
            " parity=" + c.parity + " stop_bits=" + std::to_string(c.stopBits) + " unit_id=1",
        kStopping,
        kCleanedUp,
    };
    EXPECT_EQ(log.since(0), want);
    struct termios t {};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &t), 0);
    // The line keeps the speed the server set even after Run has returned and closed it.
    EXPECT_EQ(::cfgetospeed(&t), c.lineRate);
  }
}

TEST(ServerRun, InitializeFailuresAreReturnedWithoutRecords) {
  PtyPair pty = openPty();
  struct Case {
    std::string port;
    std::string parity;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB0", "N",
       "failed to initialize RTU server: failed to open serial port /nonexistent/ttyUSB0: open "
       "/nonexistent/ttyUSB0: no such file or directory"},
      {"/dev/null", "N",
       "failed to initialize RTU server: failed to open serial port /dev/null: get line settings: inappropriate "
       "ioctl for device"},
      {pty.path, "e", "failed to initialize RTU server: invalid parity configuration: invalid parity: e"},
      {pty.path, "", "failed to initialize RTU server: invalid parity configuration: invalid parity: "},
      {pty.path, "EVEN", "failed to initialize RTU server: invalid parity configuration: invalid parity: EVEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log(logger::Level::Debug);
    FakeStore store(10);
    config::RTUConfig cfg = configFor(c.port);
    cfg.Parity = c.parity;
    // The root token is never cancelled, but Run fails before its loop, so the call returns right
    // away.
    auto result = NewServer(cfg, &store, log.logger())->Run(context::newRoot());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(log.size(), 0u);
  }
}

// TIOCEXCL does not stop root, so the second server runs as nobody in a child
// forked before any thread exists; it reports its Run result through a pipe.
TEST(ServerRun, SecondUnprivilegedServerFindsTheDeviceInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  PtyPair pty = openPty();
  // Opens the device to every user, so the child's open fails on exclusive use and not on
  // permissions.
  ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
  int go[2];
  int answer[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  // The answer pipe carries the child's error text; the go pipe holds the child until the parent's
  // server has the device open.
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  // Forked before LogCapture and RunningServer start their threads, so the child's copy of the
  // process has one thread.
  pid_t pid = ::fork();
  if (pid == 0) {
    char b;
    // Group before user, since once the user is dropped the group could no longer be changed; any
    // failure exits with status 1 and writes no answer.
    if (::read(go[0], &b, 1) != 1 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // A logger of its own at error level keeps the child's output away from the test's capture.
    logger::Logger quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC), logger::Level::Error, epoch);
    FakeStore store(10);
    context::TokenPtr token = context::newRoot();
    token->cancel();
    auto result = NewServer(configFor(pty.path), &store, &quiet)->Run(token);
    // Run is expected to fail at opening the device, so the error is read without checking ok.
    const std::string& msg = result.error().message();
    (void)!::write(answer[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(answer[1]);

  LogCapture log(logger::Level::Info);
  FakeStore store(10);
  auto server = NewServer(configFor(pty.path), &store, log.logger());
  RunningServer running(*server, [&] { pokeFd(pty.master.get()); });
  // The server holds the device exclusively from this point, before the child is let go.
  ASSERT_TRUE(log.await(withPort(kStarted, pty.path)));

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::string msg;
  char buf[512];
  // Ends when the child exits, since the parent closed its own write end of the answer pipe
  // earlier.
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(msg, "failed to initialize RTU server: failed to open serial port " + pty.path + ": open " + pty.path +
                     ": device or resource busy");

  // Stops the server only after the child has reported, so the device stayed in use throughout its
  // attempt.
  running.stop();
  ::close(go[0]);
  ::close(go[1]);
  ::close(answer[0]);
}

// The process releases the line from another thread, while the server
// serves or before it has opened the line: either way an unprivileged opener
// gets the line while the server keeps answering on it. The test's own
// descriptors keep the terminal alive, as a peer on the other side does.
TEST(ServerRun, ReleaseExclusiveFromAnotherThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Runs once with the release before Run and once with it while the server serves.
  for (bool beforeRun : {false, true}) {
    SCOPED_TRACE(beforeRun ? "released before Run" : "released while serving");
    PtyPair pty = openPty();
    ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
    LogCapture log(logger::Level::Info);
    FakeStore store(10);
    auto server = NewServer(configFor(pty.path), &store, log.logger());
    if (beforeRun) server->ReleaseExclusive();
    RunningServer running(*server, [&pty] { pokeFd(pty.master.get()); });
    ASSERT_TRUE(log.await(withPort(kStarted, pty.path)));
    if (!beforeRun) {
      // While serving and not yet released, another user's open fails with EBUSY, showing the
      // release is what opens the device up.
      ASSERT_EQ(openAsNobody(pty.path), EBUSY);
      server->ReleaseExclusive();
    }
    // openAsNobody gives 0 once the open succeeds.
    EXPECT_EQ(openAsNobody(pty.path), 0);

    const Bytes request = bytesFromHex("01 03 00 00 00 01 84 0A");
    ASSERT_EQ(::write(pty.master.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The server still answers with another process having opened the line.
    EXPECT_EQ(hexOf(readBytes(pty.master.get(), 7)), "01 03 02 03 E8 B8 FA");
    // The release writes no record at info level; the started record is the only one.
    EXPECT_EQ(log.since(0), std::vector<std::string>{withPort(kStarted, pty.path)});
  }
}

// The request path without a device: tests and fuzzers reach processFrame
// over any descriptor.
TEST(ServerTestAccess, ProcessFrameOverAPipe) {
  LogCapture log(logger::Level::Error);
  FakeStore store(10);
  auto server = NewServer(configFor("unused"), &store, log.logger());
  int p[2];
  // Non-blocking, so a reply that does not fit cannot hang processFrame; the read end collects
  // replies.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  fd::UniqueFd replies(p[0]);
  // Adopting the pipe's write end skips opening a device, so the config's port is never used.
  ServerTestAccess::adoptPort(*server, serial::Port::Adopt(fd::UniqueFd(p[1])));

  // Empty, 1 and 3 bytes; called directly, processFrame reports them as decode errors at error
  // level, unlike Run, which logs short reads at debug before decoding.
  for (const char* frame : {"", "01", "01 03 40"}) {
    ServerTestAccess::processFrame(*server, bytesFromHex(frame));
  }
  ServerTestAccess::processFrame(*server, bytesFromHex("01 03 00 01 00 03 54 0B"));
  // Only the valid frame gets a reply; the three short frames write nothing to the pipe.
  EXPECT_EQ(hexOf(readBytes(replies.get(), 11)), "01 03 06 03 E8 03 E9 03 EA 11 9E");
  // The third error is the last record, so waiting for it means all three are in.
  ASSERT_TRUE(log.await("level=ERROR msg=\"RTU decode error\" error=\"RTU frame too short: 3 bytes\""));
  EXPECT_EQ(log.since(0), (std::vector<std::string>{
                              "level=ERROR msg=\"RTU decode error\" error=\"RTU frame too short: 0 bytes\"",
                              "level=ERROR msg=\"RTU decode error\" error=\"RTU frame too short: 1 bytes\"",
                              "level=ERROR msg=\"RTU decode error\" error=\"RTU frame too short: 3 bytes\"",
                          }));
}

// A linked pty pair from socat: the server on one end, libmodbus (a master
// nobody here wrote) on the other.
class SocatLine {
 public:
  SocatLine() {
    // mkdtemp fills in the X's in place, giving a directory of this run only.
    char tmpl[] = "/tmp/tervane-rtu-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    serverEnd = dir_ + "/server";
    masterEnd = dir_ + "/master";
    const std::string a = "pty,raw,echo=0,link=" + serverEnd;
    const std::string b = "pty,raw,echo=0,link=" + masterEnd;
    const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
    // Searches PATH for socat; on a failed spawn the pid is set to -1 so ready reports false and
    // the destructor kills nothing.
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~SocatLine() {
    // Terminates and reaps socat before removing the links, so nothing is left running after the
    // test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(serverEnd.c_str());
    ::unlink(masterEnd.c_str());
    ::rmdir(dir_.c_str());
  }

  // Waits until socat has made both links; socat offers no other signal.
  bool ready() {
    // Polls every 5 ms until both links exist, for at most kPatience.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline) {
      // Stops early if socat was never started or has already exited, since the links would then
      // never appear.
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      if (::stat(serverEnd.c_str(), &st) == 0 && ::stat(masterEnd.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string serverEnd;
  std::string masterEnd;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(ServerWithPeer, LibmodbusMasterReadsTheStore) {
  SocatLine line;
  ASSERT_TRUE(line.ready()) << "socat did not link the pair";
  LogCapture log(logger::Level::Info);
  FakeStore store(1000);
  auto server = NewServer(configFor(line.serverEnd), &store, log.logger());
  // The poke opens the master end anew each time, since libmodbus keeps its own descriptor inside
  // its context.
  RunningServer running(*server, [&] {
    fd::UniqueFd master(::open(line.masterEnd.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    pokeFd(master.get());
  });
  ASSERT_TRUE(log.await(withPort(kStarted, line.serverEnd)));

  // The deleter closes the connection before freeing the context, even when an assertion below
  // ends the test early.
  std::unique_ptr<modbus_t, void (*)(modbus_t*)> master(modbus_new_rtu(line.masterEnd.c_str(), 9600, 'N', 8, 1),
                                                       [](modbus_t* m) {
                                                         modbus_close(m);
                                                         modbus_free(m);
                                                       });
  modbus_t* ctx = master.get();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(modbus_set_slave(ctx, 1), 0);
  // Five seconds for each reply, within kPatience.
  ASSERT_EQ(modbus_set_response_timeout(ctx, 5, 0), 0);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);

  std::uint16_t regs[125] = {};
  // Address 1 reads from index 0, so the values start at 1000.
  ASSERT_EQ(modbus_read_registers(ctx, 1, 3, regs), 3) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<std::uint16_t>(regs, regs + 3), (std::vector<std::uint16_t>{1000, 1001, 1002}));
  // Address 876 starts at index 875, so the first value is 1875 and the 125th is at index 999,
  // 1999, the last in the store.
  ASSERT_EQ(modbus_read_input_registers(ctx, 876, 125, regs), 125) << modbus_strerror(errno);
  EXPECT_EQ(regs[0], 1875);
  EXPECT_EQ(regs[124], 1999);

  // Address 1001 is past the 1000-register store, which libmodbus reports as an illegal address
  // exception.
  EXPECT_EQ(modbus_read_registers(ctx, 1001, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // Writing a register is answered with an illegal function exception, as the wire case for
  // function 6 shows.
  EXPECT_EQ(modbus_write_register(ctx, 1, 7), -1);
  EXPECT_EQ(errno, EMBXILFUN);
}

}  // namespace
}  // namespace tervane::rtu
