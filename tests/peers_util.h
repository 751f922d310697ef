// The peers of the system tests and the wiring around them: a serial line
// made of pseudo-terminals, the simulated Modbus TCP device, a device that
// never answers, and the RTU masters (mbpoll, tests/peers/rtu_master.py, or
// raw bytes from the test itself).
//
// Every wait is bounded by kBound and wakes as soon as its event happens:
// readiness is a line from the peer, never a pause.
//
// Thread safety: none; each object belongs to one test thread. Every child
// process is killed and reaped when its owner is destroyed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/fd/unique_fd.h"
#include "tests/harness.h"

namespace tervane::peers {

// Generous, for sanitizer builds on a loaded machine; events that normally
// take milliseconds are awaited this long before a test gives up.
inline constexpr std::chrono::seconds kBound{20};

// Debian's interpreter, the one that has pymodbus.
inline constexpr const char* kPython = "/usr/bin/python3";

// Path of a script in tests/peers/.
std::string peerScript(std::string_view name);

// "01 03 0A" from the bytes, and the bytes from such a text (spaces optional).
std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);

// `frame` (bytes) followed by its CRC-16/MODBUS, low byte first.
std::string withCrc(std::string_view frame);

// A TCP port of 127.0.0.1 on which nothing listens at the moment of the call
// (bound to port 0, then released), so connections to it are refused.
errors::Result<int> freePort();

// A listening socket on 127.0.0.1 that never accepts: a client's connection
// completes in the kernel's backlog, its request is taken into the socket
// buffer, and no answer ever comes.
class SilentDevice {
 public:
  static errors::Result<SilentDevice> open();
  int port() const { return port_; }
  // True once a client has connected: its connection waits in the backlog,
  // since the device never accepts it.
  bool reached() const;

 private:
  SilentDevice(fd::UniqueFd s, int port) : socket_(std::move(s)), port_(port) {}
  fd::UniqueFd socket_;
  int port_;
};

// tests/peers/tcp_device.py, started and awaited until it prints READY.
class TcpDevice {
 public:
  struct Options {
    std::string values;        // --values, "100=17,101=18"
    int port = 0;              // --port; 0 lets the device pick a free one
    bool control = false;      // --control: set() works
    bool trace = false;        // --trace: CONNECT, REQUEST, DISCONNECT lines
    bool generations = false;  // --generations: each read answers its own number in every register
  };
  static errors::Result<TcpDevice> start(const Options& options);

  int port() const { return port_; }
  // "set ADDR VALUE" over --control; returns once the device said "ok".
  errors::Result<void> set(int address, int value);
  // SIGTERM, then the device's exit with status 0.
  errors::Result<void> stop();
  harness::Process& process() { return process_; }

 private:
  TcpDevice(harness::Process p, int port) : process_(std::move(p)), port_(port) {}
  harness::Process process_;
  int port_;
};

// A pseudo-terminal whose slave side the bridge opens (-rtu-port path())
// while the test writes and reads raw bytes on the master side. The slave is
// put in raw mode and held open from the start, so bytes sent before the
// bridge has opened it wait in its input unchanged, instead of being echoed
// by a line discipline still in its default, cooked mode.
class Pty {
 public:
  static errors::Result<Pty> open();
  const std::string& path() const { return path_; }
  errors::Result<void> send(std::string_view bytes);
  // What arrives until `count` bytes have come or `timeout` has passed.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = kBound);
  // Closes the master side, as an unplugged adapter goes away: from then on
  // every read of the slave fails at once (0 bytes or EIO).
  void hangUp() { master_.reset(); }

 private:
  Pty(fd::UniqueFd master, fd::UniqueFd slave, std::string path)
      : master_(std::move(master)), slave_(std::move(slave)), path_(std::move(path)) {}
  fd::UniqueFd master_;
  fd::UniqueFd slave_;
  std::string path_;
};

// socat's linked pair of pseudo-terminals in `dir`: "bridge" for the bridge's
// -rtu-port, "master" for a master program that needs a device path.
class SerialLine {
 public:
  static errors::Result<SerialLine> open(const harness::TempDir& dir);
  const std::string& bridgeEnd() const { return bridge_; }
  const std::string& masterEnd() const { return master_; }

 private:
  SerialLine(harness::Process socat, std::string bridge, std::string master)
      : socat_(std::move(socat)), bridge_(std::move(bridge)), master_(std::move(master)) {}
  harness::Process socat_;
  std::string bridge_;
  std::string master_;
};

// One register read by tests/peers/rtu_master.py (wire addresses): the line
// it printed, "V1 V2 ...", "EXCEPTION <code>" or "NO RESPONSE".
errors::Result<std::string> rtuMasterRead(const std::string& port, int function, int address, int count);

// One read by mbpoll (-1): the values, in order. `table` is mbpoll's -t (4
// holding, 3 input); `reference` its -r, which counts from 1, so reference
// 1 is wire address 0.
errors::Result<std::vector<int>> mbpollRead(const std::string& port, int table, int reference, int count);

// A test whose bridges poll a port without a listener (quietBridgeArgs):
// each test gets such a port and a working directory of its own.
class QuietBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = freePort();
    ASSERT_TRUE(p.ok()) << p.error().message();
    refusedPort = p.value();
  }

  harness::TempDir dir;
  int refusedPort = 0;
};

// The arguments of a bridge on the serial line `rtuPort` that polls
// `refusedPort` (a port without a listener, freePort) once an hour: after its
// first, failed poll ("Initial poll failed") the poller only waits for its
// tick, opens nothing more and stops at once on a signal.
std::vector<std::string> quietBridgeArgs(int refusedPort, const std::string& rtuPort);
// Waits until a quiet bridge runs: "REV Ididiv Erirav started successfully",
// "RTU server started" and "Initial poll failed" are written, so both workers
// run, every descriptor and thread is made and the signals are subscribed.
// False when kBound passes or the bridge ends first.
bool awaitQuietBridgeRunning(harness::Process& bridge);

// Starts the built bridge with `args` in `dir`, with `env` added.
errors::Result<harness::Process> startBridge(const harness::TempDir& dir, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {});
// startBridge with `options` for the child; their cwd is replaced by `dir`.
errors::Result<harness::Process> startBridgeWith(const harness::TempDir& dir, const std::vector<std::string>& args,
                                                 harness::Options options);

// Waits until every predicate has been met by a line of p's standard output,
// in any order, each by a line of its own. False when `timeout` passes or the
// output ends first.
bool awaitLines(harness::Process& p, std::vector<std::function<bool(std::string_view)>> predicates,
                std::chrono::milliseconds timeout = kBound);

// True once the process has subscribed to SIGINT and SIGTERM (it holds a
// signalfd for both), so that neither ends it any more. Waits until then or
// until `timeout`.
bool awaitSignalsHeld(pid_t pid, std::chrono::milliseconds timeout = kBound);

// A process's output for failure messages.
std::string dump(const harness::Process& p);

}  // namespace tervane::peers
