/*
 * Tests the Modbus TCP client against local devices. One kind is a fake device on a loopback port,
 * whose behaviour on each connection the test scripts; the other is a libmodbus device process,
 * used only when the build found one. The fixture builds each client with a captured logger and
 * keeps the "ip:port" text that errors and log records should carry. Each test checks the returned
 * values or error message and the exact log records, whose count shows how far a read got before
 * it stopped.
 */
#include "internal/tcp/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/logger/log_capture.h"
#include "test_devices.h"

namespace tervane::tcp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeConn;
using testing::FakeDevice;
using Lines = std::vector<std::string>;

// The well-formed answer to a 12-byte request, with `count` registers
// (the quantity asked for unless given) holding 0x0100 + k.
Bytes answer(const Bytes& req, int count = -1) {
  // A request shorter than the 12-byte read frame gets an empty answer, so the client sees nothing
  // to parse.
  if (req.size() < 12) return {};
  // The quantity asked for is the big-endian pair at bytes 10 and 11; for example, 00 02 gives 2.
  if (count < 0) count = req[10] << 8 | req[11];
  // The length field counts the unit id, the function code, the byte count and two bytes per
  // register: for 2 registers it is 3 + 4 = 7.
  const int length = 3 + 2 * count;
  // Echoes the transaction id (bytes 0-1) and the unit id (byte 6), and sets protocol id 0,
  // function 0x03 and byte count 2 * count.
  Bytes resp = {req[0], req[1], 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                req[6], 0x03, static_cast<std::uint8_t>(2 * count)};
  for (int k = 0; k < count; ++k) {
    // Register k is high byte 0x01 and low byte k, so the values read back are 0x0100, 0x0101 and
    // so on.
    resp.push_back(0x01);
    resp.push_back(static_cast<std::uint8_t>(k));
  }
  return resp;
}

// A device that answers every request correctly.
void answerAll(FakeConn& c) { c.send(answer(c.readRequest())); }

class ClientTest : public ::testing::Test {
 protected:
  // Each call overwrites addr, so the address in an expected message is that of the latest client
  // built.
  std::unique_ptr<ModbusClient> clientFor(int port, const std::string& ip = "127.0.0.1") {
    addr = ip + ":" + std::to_string(port);
    return NewClient(ip, port, log.get());
  }

  // In the loops below, each lines() call is expected to return only the records written since the
  // previous call.
  logger::testing::LogCapture log;
  // A root token with no deadline, so each read gets the client's full 10 s; one test cancels it.
  context::TokenPtr ctx = context::newRoot();
  std::string addr;
};

TEST_F(ClientTest, RefusesArgumentsBeforeConnecting) {
  FakeDevice device(answerAll);
  auto client = clientFor(device.port());
  struct Case {
    int unit;
    std::int64_t quantity;
    const char* err;
  };
  // The last case has both arguments out of range and expects the quantity error, so quantity is
  // checked before the unit ID.
  const Case cases[] = {
      {1, 0, "quantity out of range: 0 (must be 1-125)"},
      {1, 126, "quantity out of range: 126 (must be 1-125)"},
      {1, -1, "quantity out of range: -1 (must be 1-125)"},
      {0, 1, "unit ID out of range: 0 (must be 1-247)"},
      {248, 1, "unit ID out of range: 248 (must be 1-247)"},
      {0, 200, "quantity out of range: 200 (must be 1-125)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto got = client->ReadHoldingRegisters(*ctx, static_cast<std::uint8_t>(c.unit), 0, c.quantity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  EXPECT_EQ(log.lines(), Lines{}) << "a refused read writes no record and so never got to connect";
}

TEST_F(ClientTest, ReadsFromALibmodbusDevice) {
#ifndef MODBUS_DEVICE
  GTEST_SKIP() << "libmodbus not found at build time";
#else
  testing::DeviceProcess device(MODBUS_DEVICE);
  ASSERT_NE(device.port(), 0) << "the libmodbus device did not come up";
  auto client = clientFor(device.port());
  struct Case {
    std::uint8_t unit;
    std::int64_t start;
    std::int64_t quantity;
    // The register address the device actually sees, which is start's low 16 bits: 65536 becomes 0
    // and -1 becomes 65535.
    std::int64_t wireStart;
  };
  const Case cases[] = {
      {1, 100, 10, 100},
      {247, 0, 125, 0},
      {1, 65536, 2, 0},     // only the low 16 bits go on the wire
      {17, -1, 1, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " x" + std::to_string(c.quantity));
    auto got = client->ReadHoldingRegisters(*ctx, c.unit, c.start, c.quantity);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::uint16_t> want;
    std::string list;
    for (std::int64_t k = 0; k < c.quantity; ++k) {
      // The expected values come from the device process's own register function, applied at the
      // wire address.
      want.push_back(testing::DeviceProcess::registerValue(c.wireStart + k));
      if (k > 0) list.push_back(' ');
      list.append(std::to_string(want.back()));
    }
    EXPECT_EQ(got.value(), want);
    // The expected values field is quoted when it holds several values, since the list then has
    // spaces; a single value such as [7] is unquoted.
    const std::string values = c.quantity > 1 ? "\"[" + list + "]\"" : "[" + list + "]";
    const std::string unit = std::to_string(c.unit), start = std::to_string(c.start),
                      quantity = std::to_string(c.quantity);
    EXPECT_EQ(log.lines(),
              (Lines{"level=DEBUG msg=\"TCP connection attempt\" address=" + addr + " unit_id=" + unit +
                         " start=" + start + " quantity=" + quantity,
                     "level=DEBUG msg=\"TCP connection established\" address=" + addr,
                     "level=DEBUG msg=\"Reading holding registers\" unit_id=" + unit + " start=" + start +
                         " quantity=" + quantity,
                     "level=DEBUG msg=\"TCP read successful\" address=" + addr + " unit_id=" + unit +
                         " values_count=" + quantity + " values=" + values}));
  }
#endif
}

// Two reads on one client must make two connections, and each must send transaction id 1.
TEST_F(ClientTest, EachReadHasItsOwnConnectionAndTransactionOne) {
  FakeDevice device(answerAll);
  auto client = clientFor(device.port());
  for (int i = 0; i < 2; ++i) {
    auto got = client->ReadHoldingRegisters(*ctx, 1, 100, 2);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value(), (std::vector<std::uint16_t>{0x0100, 0x0101}));
  }
  // Transaction 0001, protocol 0000, length 0006, unit 01, function 03, start 0x0064 = 100,
  // quantity 0x0002.
  const Bytes request = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x64, 0x00, 0x02};
  EXPECT_EQ(device.waitConnections(2), (std::vector<Bytes>{request, request}));
}

TEST_F(ClientTest, RefusesBadResponses) {
  struct Case {
    const char* name;
    FakeDevice::Behaviour device;
    const char* err;  // after "failed to read holding registers: "
  };
  // Builds a behaviour that consumes the request and then sends the given bytes as they stand.
  const auto reply = [](Bytes bytes) { return [bytes](FakeConn& c) { c.readRequest(), c.send(bytes); }; };
  const Case cases[] = {
      {"transaction id", reply({0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x07}),
       "modbus: response transaction id 2 does not match request 1"},
      {"protocol id", reply({0x00, 0x01, 0x00, 0x01, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x07}),
       "modbus: response protocol id 1 does not match request 0"},
      {"unit id", reply({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x03, 0x02, 0x00, 0x07}),
       "modbus: response unit id 2 does not match request 1"},
      {"exception", reply({0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}),
       "modbus exception 2 (function 0x83)"},
      {"length 0", reply({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}),
       "modbus: response length field 0 out of range (must be 1-254)"},
      {"length 255", reply({0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01}),
       "modbus: response length field 255 out of range (must be 1-254)"},
      {"short byte count", reply({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x01, 0x00, 0x07}),
       "modbus: response byte count 1 does not match the 2 bytes that follow"},
      {"closed in the header",
       [](FakeConn& c) {
         c.readRequest();
         // Three bytes of the 7-byte header arrive before the close, hence "after 3 of 7 bytes".
         c.send({0x00, 0x01, 0x00});
         c.closeNow();
       },
       "read response header: connection closed by peer after 3 of 7 bytes"},
      {"closed in the body",
       [](FakeConn& c) {
         c.readRequest();
         // The length field 5 covers the unit id plus 4 more bytes, of which only 0x03 arrives: "1
         // of 4".
         c.send({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03});
         c.closeNow();
       },
       "read response body: connection closed by peer after 1 of 4 bytes"},
      {"reset",
       [](FakeConn& c) {
         c.readRequest();
         c.resetNow();
       },
       "read response header: connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device(c.device);
    auto client = clientFor(device.port());
    auto got = client->ReadHoldingRegisters(*ctx, 1, 0, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string("failed to read holding registers: ") + c.err);
    const Lines lines = log.lines();
    // The four records are: connection attempt, connection established, reading, and the read
    // failure.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "level=ERROR msg=\"TCP read failed\" address=" + addr +
                            " unit_id=1 start=0 quantity=1 error=\"" + c.err + "\"");
  }
}

TEST_F(ClientTest, MoreRegistersThanAskedForIsAWrongLength) {
  // Sends 11 registers when 10 were asked for, so the client gets 22 data bytes against the 20 it
  // expects.
  FakeDevice device([](FakeConn& c) { c.send(answer(c.readRequest(), 11)); });
  auto client = clientFor(device.port());
  auto got = client->ReadHoldingRegisters(*ctx, 1, 100, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected response length: got 22 bytes, expected 20");
  const Lines lines = log.lines();
  // Only attempt, established and reading are logged, so a wrong length returns its error without
  // an error record.
  ASSERT_EQ(lines.size(), 3u) << "no record of its own";
  EXPECT_EQ(lines[2], "level=DEBUG msg=\"Reading holding registers\" unit_id=1 start=100 quantity=10");
}

TEST_F(ClientTest, SilentDeviceIsBoundedByTheTokensDeadline) {
  // The device takes the request and never answers; the 300 ms token deadline, shorter than 10 s,
  // ends the wait.
  FakeDevice device([](FakeConn& c) { c.readRequest(); });
  auto client = clientFor(device.port());
  auto pollCtx = context::withTimeout(ctx, 300ms);
  auto got = client->ReadHoldingRegisters(*pollCtx, 1, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to read holding registers: read response header: i/o timeout");
  EXPECT_EQ(device.waitConnections(1).size(), 1u) << "the connection is closed after the time-out";
}

TEST_F(ClientTest, CancelledTokenConnectsAndSendsNothing) {
  FakeDevice device([](FakeConn&) {});
  auto client = clientFor(device.port());
  // Cancelled before the read starts; the client still connects and only then looks at the token.
  ctx->cancel();
  auto got = client->ReadHoldingRegisters(*ctx, 1, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(log.lines(), (Lines{"level=DEBUG msg=\"TCP connection attempt\" address=" + addr +
                                    " unit_id=1 start=0 quantity=1",
                                "level=DEBUG msg=\"TCP connection established\" address=" + addr}));
  // One connection, which received no bytes.
  EXPECT_EQ(device.waitConnections(1), std::vector<Bytes>{Bytes{}}) << "connected, closed, nothing sent";
}

TEST_F(ClientTest, ConnectFailures) {
  // Bound but not listening: connects are refused while the port stays taken.
  fd::UniqueFd closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // sin_port stays 0, so bind lets the kernel pick a free loopback port, and getsockname then
  // reads that port back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(closed.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(getsockname(closed.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  FakeDevice device(answerAll);
  const std::string listening = "127.0.0.1:" + std::to_string(device.port());
  // A negative timeout gives a deadline already past, so the dial to the listening device is
  // expected to time out.
  auto expired = context::withTimeout(ctx, -1s);

  struct Case {
    std::string ip;
    int port;
    const context::Token* token;
    std::string inner;
  };
  const Case cases[] = {
      {"127.0.0.1", ntohs(sa.sin_port), ctx.get(), "dial tcp " + refused + ": connect: connection refused"},
      {"::1", 502, ctx.get(), "dial tcp ::1:502: too many colons in address"},
      {"127.0.0.1", device.port(), expired.get(), "dial tcp " + listening + ": connect: connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    auto client = clientFor(c.port, c.ip);
    auto got = client->ReadHoldingRegisters(*c.token, 1, 0, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to connect to " + addr + ": " + c.inner);
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "level=ERROR msg=\"TCP connection failed\" address=" + addr + " error=\"" + c.inner + "\"");
  }
}

TEST_F(ClientTest, ConnectsToABracketedIPv6Literal) {
  FakeDevice device(answerAll, "::1");
  // Port 0 means the fake device could not listen on the IPv6 loopback.
  if (device.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  auto client = clientFor(device.port(), "[::1]");
  auto got = client->ReadHoldingRegisters(*ctx, 1, 7, 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), std::vector<std::uint16_t>{0x0100});
}

TEST_F(ClientTest, CloseOnlyLogs) {
  FakeDevice device(answerAll);
  auto client = clientFor(device.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client->Close());
    EXPECT_EQ(log.lines(), Lines{"level=DEBUG msg=\"TCP client closed\""});
  }
  // Reading after two Close calls still succeeds, since Close left nothing that a read needs.
  auto got = client->ReadHoldingRegisters(*ctx, 1, 0, 1);
  EXPECT_TRUE(got) << got.error().message();
}

}  // namespace
}  // namespace tervane::tcp
