/*
 * Starts the libmodbus device as a child and reads its READY line through a pipe, and runs the
 * fake device's accept loop on a thread of its own. readable() polls a data descriptor together
 * with an eventfd, so the destructor's single write to that eventfd ends both the accept loop and
 * any read a behaviour is blocked in. Each finished connection's bytes are appended under the
 * mutex and announced on the condition variable that waitConnections waits on.
 */
#include "test_devices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace tervane::tcp::testing {

namespace {

constexpr int kReadyWaitMs = 10'000;

// Waits until `fd` is readable or `stopFd` is; true for `fd`.
bool readable(int fd, int stopFd, int timeoutMs = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int n = ::poll(p, stopFd >= 0 ? 2 : 1, timeoutMs);
  // A readable stop descriptor makes this return false even when `fd` is ready too, so stopping
  // always wins.
  return n > 0 && p[0].revents != 0 && (stopFd < 0 || p[1].revents == 0);
}

}  // namespace

DeviceProcess::DeviceProcess(const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) return;
  fd::UniqueFd readEnd(out[0]), writeEnd(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Without the parent's copy of the write end, a child that exits early gives end-of-file at once
  // instead of a wait for the time-out.
  writeEnd.reset();
  std::string line;
  char c = 0;
  // The time-out applies to each byte, and the line is capped at 64 characters.
  while (line.size() < 64 && readable(readEnd.get(), -1, kReadyWaitMs) && ::read(readEnd.get(), &c, 1) == 1 &&
         c != '\n') {
    line.push_back(c);
  }
  // Without a READY line port_ stays 0, which port() reports as a device that did not come up.
  if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
}

DeviceProcess::~DeviceProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Bytes FakeConn::read(std::size_t n) {
  Bytes got;
  std::uint8_t buf[512];
  while (got.size() < n && readable(fd_, stopFd_)) {
    // A recv result of zero or less, closed or failed, ends the read with whatever was gathered.
    const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  received_.insert(received_.end(), got.begin(), got.end());
  return got;
}

void FakeConn::send(const Bytes& b) {
  // A client that has gone away is the test's business, not a crash here.
  [[maybe_unused]] ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
}

void FakeConn::resetNow() {
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // serve then skips its draining read, so the close with the reset follows right after the
  // behaviour.
  closeNow_ = true;
}

FakeDevice::FakeDevice(Behaviour behaviour, const char* ip) : behaviour_(std::move(behaviour)) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return;
  }
  listener_.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!listener_.valid() || !stop_.valid()) return;
  // The port in `ss` is 0, so getsockname reads back the port the kernel picked.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(listener_.get(), 8) < 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return;
  }
  port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDevice::~FakeDevice() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // The eventfd's counter stays nonzero, so every later readable() call in serve or in a behaviour
  // returns false.
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<Bytes> FakeDevice::waitConnections(std::size_t n) {
  std::unique_lock lock(mu_);
  // After 10 s this returns whatever has been recorded, possibly fewer than `n` connections.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_.size() >= n; });
  return connections_;
}

void FakeDevice::serve() {
  while (readable(listener_.get(), stop_.get())) {
    fd::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    FakeConn c(conn.get(), stop_.get());
    behaviour_(c);
    if (!c.closeNow_) c.read(SIZE_MAX);
    // The connection is closed before it is recorded, so the client has seen the close by the time
    // waitConnections returns it.
    conn.reset();
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(c.received_));
    changed_.notify_all();
  }
}

}  // namespace tervane::tcp::testing
