// The bridge from end to end: a pymodbus TCP device on one side, RTU masters
// (mbpoll and pymodbus) on a socat pseudo-terminal pair on the other. What a
// master reads follows what the device holds: start-up values before the
// first poll, polled values after it, the last values while the device is
// gone, and new values once it is back. A signal during a poll that never
// ends still stops the bridge in order. A read of the whole window sees all
// of one poll or all of the next, never some of each.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Exit;
using logline::record;
using peers::kBound;

// Registers 105, 100 and 101 of the device land in store indexes 0, 1 and 2,
// which RTU masters read at wire addresses 1, 2 and 3.
constexpr const char* kDeviceValues = "100=17,101=18,105=22";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = peers::SerialLine::open(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    line.emplace(std::move(opened).value());
  }

  // Starts the bridge against 127.0.0.1:tcpPort and awaits its start, and
  // also the records of `also`, which may come before the start is complete.
  void startBridge(int tcpPort, const std::string& interval = "100ms",
                   std::vector<std::function<bool(std::string_view)>> also = {}) {
    auto started = peers::startBridge(
        dir, {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(tcpPort), "-tcp-registers=105,100,101",
              "-targets=0,1,2", "-rtu-port=" + line->bridgeEnd(), "-poll-interval=" + interval, "-log-level=debug"});
    ASSERT_TRUE(started.ok()) << started.error().message();
    bridge.emplace(std::move(started).value());
    also.push_back(record("REV Ididiv Erirav started successfully"));
    also.push_back(record("RTU server started"));
    ASSERT_TRUE(peers::awaitLines(*bridge, std::move(also))) << peers::dump(*bridge);
  }

  // Awaits the poll that stores `value` from the device's register 101.
  bool awaitLastPair(int value) {
    return bridge
        ->waitForLine(record("Register mapped successfully",
                             {{"tcp_register", "101"}, {"target_register", "2"}, {"value", std::to_string(value)}}),
                      kBound)
        .has_value();
  }

  // Wire addresses 1..3 with function 0x03.
  std::string read() {
    auto r = peers::rtuMasterRead(line->masterEnd(), 3, 1, 3);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : "";
  }

  harness::TempDir dir;
  std::optional<peers::SerialLine> line;
  std::optional<harness::Process> bridge;
};

TEST_F(BridgeTest, StartUpValuesUntilTheDeviceAnswersThenItsValuesByEitherFunction) {
  auto port = peers::freePort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_NO_FATAL_FAILURE(startBridge(port.value(), "100ms", {record("Initial poll failed")}));
  EXPECT_EQ(read(), "1000 1001 1002");

  auto device = peers::TcpDevice::start({.values = kDeviceValues, .port = port.value()});
  ASSERT_TRUE(device.ok()) << device.error().message();
  ASSERT_TRUE(awaitLastPair(18)) << peers::dump(*bridge);

  struct Reader {
    const char* name;
    std::function<errors::Result<std::string>()> read;
  };
  const std::string master = line->masterEnd();
  auto viaMbpoll = [&](int table, int reference) -> errors::Result<std::string> {
    auto values = peers::mbpollRead(master, table, reference, 3);
    if (!values.ok()) return values.error();
    std::string s;
    for (int v : values.value()) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
  };
  const Reader readers[] = {
      {"pymodbus 0x03 from address 1", [&] { return peers::rtuMasterRead(master, 3, 1, 3); }},
      {"pymodbus 0x04 from address 1", [&] { return peers::rtuMasterRead(master, 4, 1, 3); }},
      // Reference 1 is wire address 0, which reads index 0 like address 1.
      {"mbpoll holding from reference 1", [&] { return viaMbpoll(4, 1); }},
      {"mbpoll input from reference 2", [&] { return viaMbpoll(3, 2); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    auto got = r.read();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), "22 17 18");
  }
}

TEST_F(BridgeTest, ChangedDeviceValueReachesTheMasterAtTheNextPoll) {
  auto device = peers::TcpDevice::start({.values = kDeviceValues, .control = true});
  ASSERT_TRUE(device.ok()) << device.error().message();
  ASSERT_NO_FATAL_FAILURE(startBridge(device->port()));
  ASSERT_TRUE(awaitLastPair(18)) << peers::dump(*bridge);

  ASSERT_TRUE(device->set(100, 99).ok());
  ASSERT_TRUE(bridge->waitForLine(
      record("Register mapped successfully", {{"tcp_register", "100"}, {"target_register", "1"}, {"value", "99"}}),
      kBound))
      << peers::dump(*bridge);
  EXPECT_EQ(read(), "22 99 18");
}

TEST_F(BridgeTest, DeviceGoneKeepsTheLastValuesAndItsReturnResumesPolling) {
  auto free = peers::freePort();
  ASSERT_TRUE(free.ok()) << free.error().message();
  const int port = free.value();
  auto first = peers::TcpDevice::start({.values = kDeviceValues, .port = port});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NO_FATAL_FAILURE(startBridge(port));
  ASSERT_TRUE(awaitLastPair(18)) << peers::dump(*bridge);

  ASSERT_TRUE(first->stop().ok());
  const std::string refused =
      "failed to read TCP registers 100-105: failed to connect to 127.0.0.1:" + std::to_string(port) + ": ";
  auto failed = bridge->waitForLine(
      [&](std::string_view l) {
        auto rec = logline::parse(l);
        return rec.ok() && rec->is("Poll cycle failed") && rec->attr("error").value_or("").rfind(refused, 0) == 0;
      },
      kBound);
  ASSERT_TRUE(failed) << peers::dump(*bridge);
  EXPECT_EQ(read(), "22 17 18");

  auto second = peers::TcpDevice::start({.values = "100=6,101=7,105=5", .port = port});
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(awaitLastPair(7)) << peers::dump(*bridge);
  EXPECT_EQ(read(), "5 6 7");
}

TEST_F(BridgeTest, SignalsDuringAPollThatNeverEndsStopTheBridgeThroughTheRtuServer) {
  auto silent = peers::SilentDevice::open();
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  ASSERT_NO_FATAL_FAILURE(startBridge(silent->port(), "200ms", {record("Reading holding registers")}));

  ASSERT_TRUE(bridge->signal(SIGINT));
  ASSERT_TRUE(bridge->waitForLine(record("Received shutdown signal", {{"signal", "interrupt"}}), kBound))
      << peers::dump(*bridge);
  // A second signal during the shutdown wait changes nothing.
  ASSERT_TRUE(bridge->signal(SIGINT));
  EXPECT_EQ(bridge->wait(kBound), (Exit{0, 0})) << peers::dump(*bridge);

  // The exchange is not interrupted and outlasts the RTU server's read, so
  // the RTU server is the worker that ends first.
  const std::vector<std::string>& lines = bridge->lines();
  EXPECT_EQ(logline::count(lines, "Received shutdown signal"), 1u);
  auto stopping = logline::find(lines, "RTU server stopping", {{"reason", "context canceled"}});
  ASSERT_TRUE(stopping) << peers::dump(*bridge);
  auto serverStopped = logline::find(lines, "RTU server stopped", {}, *stopping);
  ASSERT_TRUE(serverStopped) << peers::dump(*bridge);
  EXPECT_TRUE(logline::find(lines, "REV Ididiv Erirav stopped", {}, *serverStopped)) << peers::dump(*bridge);
  EXPECT_FALSE(logline::find(lines, "TCP poller stopped")) << peers::dump(*bridge);
  EXPECT_EQ(bridge->err(), "");
}

// A device that answers each poll with the poll's own number in all 125
// registers, a poll every millisecond, and an RTU master that reads the
// whole window again and again from the other side: each answer must carry
// one number throughout. At level debug every store write also writes its
// record, which widens the gaps between the writes of one poll; the records
// go to /dev/null, so the test's own reading of them cannot slow the bridge.
TEST(PollConsistency, AReadOfTheWindowSeesAllOfOnePollOrAllOfTheNext) {
  constexpr int kWindow = 125;
  constexpr int kReads = 2000;
  harness::TempDir dir;
  peers::TcpDevice::Options generations;
  generations.generations = true;
  auto device = peers::TcpDevice::start(generations);
  ASSERT_TRUE(device.ok()) << device.error().message();
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();

  std::string registers, targets;
  for (int k = 0; k < kWindow; ++k) {
    registers += (k == 0 ? "" : ",") + std::to_string(100 + k);
    targets += (k == 0 ? "" : ",") + std::to_string(k);
  }
  fd::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(devNull.valid());
  harness::Options o;
  o.stdoutFd = devNull.get();
  auto started = peers::startBridgeWith(
      dir,
      {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(device->port()), "-tcp-registers=" + registers,
       "-targets=" + targets, "-rtu-port=" + pty->path(), "-poll-interval=1ms", "-log-level=debug"},
      o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();

  // Wire address 1 (store index 0), 125 registers; the reply carries 250
  // data bytes after its 3-byte header, then the CRC.
  const std::string request = peers::withCrc(peers::unhex("01 03 00 01 00 7D"));
  auto readWindow = [&]() -> std::vector<int> {
    EXPECT_TRUE(pty->send(request).ok());
    const std::string reply = pty->receive(3 + 2 * kWindow + 2);
    if (reply.size() != 3 + 2 * kWindow + 2 || reply != peers::withCrc(reply.substr(0, 3 + 2 * kWindow)) ||
        reply.compare(0, 3, peers::unhex("01 03 FA")) != 0) {
      ADD_FAILURE() << "reply " << peers::hex(reply) << "\nstderr:\n" << bridge.err();
      return {};
    }
    std::vector<int> values;
    for (int k = 0; k < kWindow; ++k) {
      const auto high = static_cast<unsigned char>(reply[3 + 2 * k]);
      const auto low = static_cast<unsigned char>(reply[4 + 2 * k]);
      values.push_back(high << 8 | low);
    }
    return values;
  };
  auto onePoll = [](const std::vector<int>& v) { return std::set<int>(v.begin(), v.end()).size() == 1; };

  // The start-up values 1000..1124 until the first poll has landed.
  const harness::Clock::time_point deadline = harness::Clock::now() + kBound;
  std::vector<int> v;
  do {
    v = readWindow();
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kWindow));
    ASSERT_LT(harness::Clock::now(), deadline) << "no poll landed";
  } while (!onePoll(v));

  int mixed = 0;
  std::set<int> polls;
  std::vector<int> firstMixed;
  for (int i = 0; i < kReads; ++i) {
    v = readWindow();
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kWindow));
    polls.insert(v.begin(), v.end());
    if (!onePoll(v)) {
      if (mixed++ == 0) firstMixed = v;
    }
  }
  std::string shown;
  for (int x : firstMixed) shown += " " + std::to_string(x);
  EXPECT_EQ(mixed, 0) << mixed << " of " << kReads << " reads mixed polls; the first:" << shown;
  EXPECT_GT(polls.size(), 1u) << "no poll landed while the master read";
}

}  // namespace
}  // namespace tervane
