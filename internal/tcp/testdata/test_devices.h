// Modbus TCP devices for tests and benchmarks.
//
// DeviceProcess runs the libmodbus device (modbus_device.cpp) as a child
// process; FakeDevice is a byte-level device inside the test for what a real
// one will not do on demand (wrong identifiers, exceptions, silence, a
// connection closed half-way).
//
// Every wait here is bounded: readiness is awaited, never slept for.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/fd/unique_fd.h"

namespace tervane::tcp::testing {

using Bytes = std::vector<std::uint8_t>;

// The libmodbus device, started on 127.0.0.1 at a free port. Holding
// register A holds registerValue(A).
class DeviceProcess {
 public:
  // Starts `path` and waits (at most 10 s) for its "READY <port>" line.
  explicit DeviceProcess(const std::string& path);
  ~DeviceProcess();  // kills the child by its pid and reaps it
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  // 0 when the device did not come up.
  int port() const { return port_; }
  static std::uint16_t registerValue(std::int64_t addr) { return static_cast<std::uint16_t>(addr * 7 + 3); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One accepted connection of the fake device, handed to its behaviour.
class FakeConn {
 public:
  // Reads exactly n bytes; returns fewer when the client closed or the
  // device is being stopped.
  Bytes read(std::size_t n);
  // The 12-byte request (or what came before the client closed).
  Bytes readRequest() { return read(12); }
  void send(const Bytes& b);
  // Closes at once when the behaviour returns, without waiting for the
  // client to close first.
  void closeNow() { closeNow_ = true; }
  // Closes at once with a reset (RST) instead of an orderly close.
  void resetNow();

 private:
  friend class FakeDevice;
  FakeConn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  int fd_;
  int stopFd_;
  bool closeNow_ = false;
  Bytes received_;
};

// Listens on `ip` at a free port and runs `behaviour` for each connection,
// one connection at a time, on a thread of its own. After the behaviour the
// connection is read until the client closes it; everything the client sent
// is kept per connection.
class FakeDevice {
 public:
  using Behaviour = std::function<void(FakeConn&)>;
  explicit FakeDevice(Behaviour behaviour, const char* ip = "127.0.0.1");
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // 0 when the address could not be bound (no such address family here).
  int port() const { return port_; }
  // The bytes each finished connection carried from the client, in order,
  // once `n` connections have finished (or after at most 10 s).
  std::vector<Bytes> waitConnections(std::size_t n);

 private:
  void serve();

  Behaviour behaviour_;
  fd::UniqueFd listener_;
  fd::UniqueFd stop_;  // eventfd, readable once the device is being stopped
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Bytes> connections_;
  std::thread thread_;
};

}  // namespace tervane::tcp::testing
