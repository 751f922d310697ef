/*
 * Provides the external peers that system tests talk to: loopback sockets, pseudo-terminals, the
 * Python device and RTU master scripts, socat, mbpoll and the built bridge itself. Every fallible
 * step returns an errors::Result, and failure messages carry the child's output through dump or
 * describe. Waits are driven by output lines through harness::Process::waitForLine, against one
 * deadline fixed at the start, with the time left recomputed on each pass. Pty and SilentDevice
 * own descriptors, while TcpDevice and SerialLine own child processes whose readiness line must be
 * seen before the object is handed out.
 */
#include "tests/peers_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/logline.h"

namespace tervane::peers {
namespace {

using harness::Clock;
using std::chrono::milliseconds;

errors::Result<std::pair<fd::UniqueFd, int>> listenLocal(int backlog, int port = 0) {
  fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return errors::FromErrno("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errors::FromErrno("bind", errno);
  // With backlog 0 the socket only reserves the port and never accepts connections, which is how
  // freePort probes a candidate.
  if (backlog > 0 && ::listen(s.get(), backlog) != 0) return errors::FromErrno("listen", errno);
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return errors::FromErrno("getsockname", errno);
  }
  // Read back through getsockname, so a request for port 0 yields the number the kernel assigned.
  return std::pair{std::move(s), static_cast<int>(ntohs(a.sin_port))};
}

// The lowest port of the kernel's ephemeral range.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  in >> low;
  // A missing or unreadable file leaves the stream failed and gives 0, which makes freePort skip
  // its random range.
  return in ? low : 0;
}

std::string describe(const harness::RunResult& r) {
  return "exit " + std::to_string(r.exit.code) + " signal " + std::to_string(r.exit.signal) +
         (r.timedOut ? " (timed out)" : "") + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

}  // namespace

std::string peerScript(std::string_view name) {
  // Joined by string-literal concatenation, so TERVANE_SOURCE_DIR must expand to a literal.
  return std::string(TERVANE_SOURCE_DIR "/tests/peers/") + std::string(name);
}

// Uppercase digits separated by single spaces: bytes 0x01 0x03 0x0A give "01 03 0A", and an empty
// input gives an empty string.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 0xF];
  }
  return s;
}

// Spaces are stripped first and digits are then read in pairs, so "01 030A" and "01 03 0A" give
// the same bytes; a trailing odd digit is dropped, as in "0103A", which gives 01 03.
std::string unhex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Reflected CRC-16 with polynomial 0xA001 and start value 0xFFFF, with no final XOR. For example,
// 01 03 00 00 00 01 gets 84 0A appended.
std::string withCrc(std::string_view frame) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : frame) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  std::string out(frame);
  out += static_cast<char>(crc & 0xFF);
  out += static_cast<char>(crc >> 8);
  return out;
}

// Tries up to 100 random ports below the ephemeral range, then falls back to a kernel-chosen port,
// which lies inside that range.
errors::Result<int> freePort() {
  // Below the ephemeral range: a client's own connection can then neither
  // take the port while no device listens there, nor connect to itself on
  // it (a loopback connect from port P to port P succeeds without a
  // listener).
  const int low = ephemeralLow();
  // Requires more than 1000 candidates, from 10000 up to low-1, before random picking is
  // worthwhile.
  if (low > 11000) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The socket inside the Result is closed when the if statement ends, so the port is free
      // again by the time its number is returned.
      if (auto s = listenLocal(0, pick(seed)); s.ok()) return s->second;
    }
  }
  auto s = listenLocal(0);
  if (!s.ok()) return s.error();
  return s->second;
}

errors::Result<SilentDevice> SilentDevice::open() {
  // Backlog 16 lets client connections complete and queue even though nothing ever accepts them.
  auto s = listenLocal(16);
  if (!s.ok()) return s.error();
  return SilentDevice(std::move(s->first), s->second);
}

bool SilentDevice::reached() const {
  pollfd p{socket_.get(), POLLIN, 0};
  // A zero timeout makes this a snapshot: a listening socket polls readable while a connection
  // waits in its accept queue.
  return ::poll(&p, 1, 0) > 0;
}

errors::Result<TcpDevice> TcpDevice::start(const Options& options) {
  std::vector<std::string> args{peerScript("tcp_device.py"), "--port", std::to_string(options.port)};
  if (!options.values.empty()) args.insert(args.end(), {"--values", options.values});
  if (options.control) args.push_back("--control");
  if (options.trace) args.push_back("--trace");
  if (options.generations) args.push_back("--generations");
  harness::Options o;
  o.stdinPipe = options.control;
  // Stdin is piped only in control mode, because set() is the only writer to it.
  auto started = harness::Process::start(kPython, args, o);
  if (!started.ok()) return started.error();
  harness::Process p = std::move(started).value();
  auto ready = p.waitForLine([](std::string_view l) { return l.rfind("READY ", 0) == 0; }, kBound);
  if (!ready) return errors::New("tcp_device.py did not get ready:\n" + dump(p));
  // The port follows the six-character "READY " prefix, so "READY 40123" gives 40123.
  return TcpDevice(std::move(p), std::stoi(ready->substr(6)));
}

errors::Result<void> TcpDevice::set(int address, int value) {
  auto written = process_.writeStdin("set " + std::to_string(address) + " " + std::to_string(value) + "\n");
  if (!written.ok()) return written.error();
  // A timeout or the end of output yields an empty answer, which also differs from "ok" and so
  // reports a refusal.
  auto answer = process_.waitForLine([](std::string_view l) { return l == "ok" || l.rfind("error", 0) == 0; }, kBound);
  if (answer != "ok") return errors::New("tcp_device.py refused set:\n" + dump(process_));
  return errors::Ok();
}

errors::Result<void> TcpDevice::stop() {
  process_.signal(SIGTERM);
  auto exit = process_.wait(kBound);
  // Exit{0, 0} means code 0 and no signal, so the script must catch SIGTERM and exit normally.
  if (exit != harness::Exit{0, 0}) return errors::New("tcp_device.py did not stop cleanly:\n" + dump(process_));
  return errors::Ok();
}

errors::Result<Pty> Pty::open() {
  fd::UniqueFd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m.valid()) return errors::FromErrno("posix_openpt", errno);
  // grantpt and unlockpt must both succeed before the slave side can be opened.
  if (::grantpt(m.get()) != 0) return errors::FromErrno("grantpt", errno);
  if (::unlockpt(m.get()) != 0) return errors::FromErrno("unlockpt", errno);
  char name[128];
  // ptsname_r reports failure through its return value rather than errno, hence rc.
  if (int rc = ::ptsname_r(m.get(), name, sizeof name); rc != 0) return errors::FromErrno("ptsname_r", rc);
  fd::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return errors::FromErrno(std::string("open ") + name, errno);
  termios t;
  if (::tcgetattr(slave.get(), &t) != 0) return errors::FromErrno("tcgetattr", errno);
  ::cfmakeraw(&t);
  if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return errors::FromErrno("tcsetattr", errno);
  return Pty(std::move(m), std::move(slave), name);
}

errors::Result<void> Pty::send(std::string_view bytes) {
  // One write, so that the bridge's one read takes the whole frame.
  ssize_t n;
  do {
    n = ::write(master_.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errors::FromErrno("write to pty", errno);
  // A partial write is reported as an error rather than completed by a second write, which the
  // bridge could see as two separate frames.
  if (static_cast<std::size_t>(n) != bytes.size()) return errors::New("short write to pty");
  return errors::Ok();
}

std::string Pty::receive(std::size_t count, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string got;
  while (got.size() < count) {
    // Rounded up, so a deadline 0.4 ms away still polls for 1 ms instead of 0.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // Poll errors and timeouts end the loop, and the bytes received so far are returned.
    if (ready <= 0) break;
    char buf[512];
    // Reading at most the missing count leaves any later bytes in the master for the next receive.
    ssize_t n = ::read(master_.get(), buf, std::min(sizeof buf, count - got.size()));
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error also ends the loop with a partial result.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

errors::Result<SerialLine> SerialLine::open(const harness::TempDir& dir) {
  std::string bridge = dir.file("bridge"), master = dir.file("master");
  // socat reports on standard error; "starting data transfer loop" comes
  // once both pseudo-terminals and their links exist.
  auto started = harness::Process::start(
      "/bin/sh",
      {"-c", "exec socat -d -d \"pty,raw,echo=0,link=$1\" \"pty,raw,echo=0,link=$2\" 2>&1", "sh", bridge, master});
  if (!started.ok()) return started.error();
  harness::Process p = std::move(started).value();
  if (!p.waitForLineContaining("starting data transfer loop", kBound)) {
    return errors::New("socat did not start:\n" + dump(p));
  }
  struct stat st;
  // Confirms that both links exist before their paths are handed out.
  if (::stat(bridge.c_str(), &st) != 0 || ::stat(master.c_str(), &st) != 0) {
    return errors::New("socat's links are missing:\n" + dump(p));
  }
  return SerialLine(std::move(p), bridge, master);
}

errors::Result<std::string> rtuMasterRead(const std::string& port, int function, int address, int count) {
  harness::Options o;
  // The script's own 5-second timeout is shorter than kBound, so it can print "NO RESPONSE" before
  // the harness kills it.
  o.timeout = kBound;
  auto r = harness::run(kPython,
                        {peerScript("rtu_master.py"), "--port", port, "--function", std::to_string(function),
                         "--address", std::to_string(address), "--count", std::to_string(count), "--timeout", "5"},
                        o);
  if (!r.ok()) return r.error();
  // Exit codes 0 and 1 are both accepted, but the output must end in a newline; only that final
  // newline is stripped.
  if (r->timedOut || r->exit.code < 0 || r->exit.code > 1 || r->out.empty() || r->out.back() != '\n') {
    return errors::New("rtu_master.py failed: " + describe(r.value()));
  }
  return r->out.substr(0, r->out.size() - 1);
}

errors::Result<std::vector<int>> mbpollRead(const std::string& port, int table, int reference, int count) {
  harness::Options o;
  o.timeout = kBound;
  // RTU at 9600 baud with no parity, slave 1, one poll (-1) and a 5-second response timeout.
  auto r = harness::run("/usr/bin/mbpoll", {"-m", "rtu",
                                            "-b", "9600",
                                            "-P", "none",
                                            "-s", "1",
                                            "-a", "1",
                                            "-t", std::to_string(table),
                                            "-r", std::to_string(reference),
                                            "-c", std::to_string(count),
                                            "-o", "5",
                                            "-1", port},
                        o);
  if (!r.ok()) return r.error();
  if (r->timedOut || r->exit != harness::Exit{0, 0}) return errors::New("mbpoll failed: " + describe(r.value()));
  // Each value comes on a line "[reference]: \tvalue".
  std::vector<int> values;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    // Expects references in order: with reference 1 and count 2 it looks for "[1]:" and then
    // "[2]:", and skips any other line.
    std::string want = "[" + std::to_string(reference + static_cast<int>(values.size())) + "]:";
    if (line.rfind(want, 0) == 0) values.push_back(std::stoi(line.substr(want.size())));
  }
  // Too few matching lines, or a value missing, makes the whole read fail.
  if (values.size() != static_cast<std::size_t>(count)) return errors::New("mbpoll output: " + describe(r.value()));
  return values;
}

std::vector<std::string> quietBridgeArgs(int refusedPort, const std::string& rtuPort) {
  return {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(refusedPort), "-tcp-registers=1", "-targets=0",
          "-rtu-port=" + rtuPort, "-poll-interval=1h"};
}

errors::Result<harness::Process> startBridge(const harness::TempDir& dir, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  harness::Options o;
  o.env = env;
  return startBridgeWith(dir, args, std::move(o));
}

errors::Result<harness::Process> startBridgeWith(const harness::TempDir& dir, const std::vector<std::string>& args,
                                                 harness::Options options) {
  // Overrides any cwd the caller set.
  options.cwd = dir.path();
  return harness::Process::start(harness::tervaneBinary(), args, options);
}

// One shared deadline covers all predicates, and an empty list returns true at once.
bool awaitLines(harness::Process& p, std::vector<std::function<bool(std::string_view)>> predicates,
                milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!predicates.empty()) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto line = p.waitForLine(
        [&](std::string_view l) {
          for (auto& pred : predicates) {
            if (pred(l)) return true;
          }
          return false;
        },
        left);
    if (!line) return false;
    // Removes only the first matching predicate, so when two predicates match the same line, the
    // second still needs a line of its own.
    for (auto it = predicates.begin(); it != predicates.end(); ++it) {
      if ((*it)(*line)) {
        predicates.erase(it);
        // The break is required because erase invalidates `it`.
        break;
      }
    }
  }
  return true;
}

bool awaitQuietBridgeRunning(harness::Process& bridge) {
  // The three lines may arrive in any order.
  return awaitLines(bridge, {logline::record("REV Ididiv Erirav started successfully"),
                             logline::record("RTU server started"), logline::record("Initial poll failed")});
}

bool awaitSignalsHeld(pid_t pid, milliseconds timeout) {
  // The bridge subscribes by opening a signalfd for SIGINT and SIGTERM, whose
  // fdinfo shows the mask. The main thread's own signal mask is no proof: it
  // blocks both for a moment around every thread it starts.
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  // Signal n is bit n-1 of the fdinfo mask: SIGINT (2) is bit 1 and SIGTERM (15) is bit 14, so
  // want is 0x4002.
  const std::uint64_t want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    std::error_code ec;
    // If the process is gone, ec is set, the loop sees no entries and the function returns false
    // below.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // A descriptor closed during the scan simply yields no lines; stoull skips the whitespace
        // after "sigmask:".
        if (line.rfind("sigmask:", 0) == 0 && (std::stoull(line.substr(8), nullptr, 16) & want) == want) return true;
      }
    }
    // The kernel offers no event for a new descriptor; look again shortly.
    if (ec || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// Both streams are labeled, so an empty stdout is still visible in failure messages.
std::string dump(const harness::Process& p) { return "stdout:\n" + p.out() + "\nstderr:\n" + p.err(); }

}  // namespace tervane::peers
