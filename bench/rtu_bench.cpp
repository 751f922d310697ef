// Measurements of the tervane binary from the outside, for bench/run.sh.
//
//   rtu_bench rtt  TERVANE [--requests N] [--warmup N]
//     Round trip over pseudo-terminals, measured by an RTU master written
//     here: the time from the write of a raw 0x03 request on the master side
//     of a pty until the whole reply has been read with poll(2). Also the
//     server's CPU time and voluntary context switches per request. Two servers
//     run side by side in the same invocation, each on a pty of its own:
//     tervane on the slave path of one, a libmodbus RTU server (a forked
//     child of this program) on the slave path of the other. Both serve the
//     same registers, so their replies must be byte-equal; the program checks
//     that. Requests alternate between the servers in blocks, so a slow phase
//     of the machine hits both alike.
//
//   rtu_bench idle TERVANE [--seconds S]
//     CPU time and context switches of an idle bridge: the TCP device is a
//     closed local port and the poll interval is one hour, so after the
//     initial (failing) poll the bridge has nothing to do but wait.
//
//   rtu_bench poll TERVANE [--seconds S] [--interval D]
//     CPU time per poll cycle against a reachable device (a libmodbus TCP
//     server forked by this program, which reports every request it answers).
//
//   rtu_bench slowlog TERVANE [--seconds S]
//     RTU requests answered back to back in S seconds (default 4) by a bridge
//     at level debug whose standard output is a pipe that a reader drains by
//     2 KiB every 0.2 s (10 KB/s, slower than the bridge's records), or a
//     stream socket that a reader takes 150 bytes from every 45 ms (as a
//     journal reads a service), against the same bridge whose pipe is never
//     read (the reference: a slow reader should cost no more than a stopped
//     one), and whose standard output is a pseudo-terminal master that nobody
//     reads.
//
// Every figure comes from /proc: utime+stime of /proc/PID/stat in clock ticks,
// the nanosecond run time and the count of times scheduled in of
// /proc/PID/task/TID/schedstat, and the voluntary/non-voluntary context
// switches of /proc/PID/task/TID/status. Thread roles are told by creation
// order: the main thread, then the poller worker, then the RTU worker.
//
// Nothing here passes or fails on a timing; the exit status is non-zero only
// when a measurement could not be made at all (a server that did not start,
// a wrong reply).
#include <dirent.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rtu_bench: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------- Modbus RTU

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::array<std::uint8_t, 8> readRequest(std::uint8_t unit, std::uint16_t address, std::uint16_t count) {
  std::array<std::uint8_t, 8> f{unit,
                                0x03,
                                static_cast<std::uint8_t>(address >> 8),
                                static_cast<std::uint8_t>(address),
                                static_cast<std::uint8_t>(count >> 8),
                                static_cast<std::uint8_t>(count),
                                0,
                                0};
  const std::uint16_t crc = crc16(f.data(), 6);
  f[6] = static_cast<std::uint8_t>(crc);  // CRC goes low byte first
  f[7] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

// ---------------------------------------------------------------- processes

struct Pty {
  int master = -1;
  int slave = -1;  // kept open by this process, so the master never sees a hang-up
  std::string path;
};

Pty openPty() {
  Pty p;
  char name[128];
  struct termios raw {};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  if (::openpty(&p.master, &p.slave, name, &raw, nullptr) < 0) dieErrno("openpty");
  p.path = name;
  for (int fd : {p.master, p.slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
  return p;
}

// A local TCP port that refuses connections: bound, never listening, held
// for the life of this process so nobody else takes it.
int closedPort(int* holder) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) dieErrno("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *holder = s;
  return ntohs(a.sin_port);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forks; the child gets SIGTERM when this process ends, however it ends, so
// no server outlives a measurement (the setting survives tervane's exec).
pid_t forkChild() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) dieErrno("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
  }
  return pid;
}

struct Child {
  pid_t pid = -1;
  std::string log;  // tervane's output file, empty for forked servers
};

void stopChild(Child& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// Forks a child that runs tervane with `args`, its standard output on `out`
// and its standard error on `err` (descriptors of this process).
pid_t spawnTervane(const std::string& binary, std::vector<std::string> args, int out, int err) {
  args.insert(args.begin(), binary);
  const pid_t pid = forkChild();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::signal(SIGPIPE, SIG_DFL);  // ignored here, and an ignored signal stays so across exec
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Starts tervane with `args` and waits until it logs that the RTU server
// runs. Its output goes to a file in the working directory.
Child startTervane(const std::string& binary, std::vector<std::string> args, const std::string& logName) {
  Child c;
  c.log = logName;
  const int out = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) dieErrno("open " + logName);
  c.pid = spawnTervane(binary, std::move(args), out, out);
  ::close(out);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (readFile(logName).find("RTU server started") != std::string::npos) return c;
    if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) die("tervane exited at start-up; see " + logName);
    std::this_thread::sleep_for(milliseconds(10));
  }
  stopChild(c);
  die("tervane did not start its RTU server within 5 s; see " + logName);
}

// The registers both servers serve: wire address N (N >= 1) holds what
// tervane's store index N-1 holds, i.e. 1000 at address 1 (the start-up value
// of target 0) and 0 elsewhere.
constexpr int kMappedRegisters = 1001;

// A libmodbus RTU server on `path` in a forked child, until SIGTERM.
Child startLibmodbusRtu(const std::string& path) {
  Child c;
  c.pid = forkChild();
  if (c.pid > 0) return c;
  ::signal(SIGTERM, SIG_DFL);
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
  if (ctx == nullptr || modbus_set_slave(ctx, 1) < 0 || modbus_connect(ctx) < 0) {
    std::fprintf(stderr, "libmodbus RTU server: %s\n", modbus_strerror(errno));
    ::_exit(1);
  }
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kMappedRegisters, kMappedRegisters);
  map->tab_registers[1] = 1000;
  map->tab_input_registers[1] = 1000;
  std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> query{};
  for (;;) {
    int rc = modbus_receive(ctx, query.data());
    if (rc > 0) modbus_reply(ctx, query.data(), rc, map);
  }
}

// A libmodbus TCP server on a free local port in a forked child, until
// SIGTERM. Writes one byte to `reportFd` for every request it answers.
Child startLibmodbusTcp(int* port, int reportFd) {
  int portPipe[2];
  if (::pipe(portPipe) < 0) dieErrno("pipe");
  Child c;
  c.pid = forkChild();
  if (c.pid > 0) {
    ::close(portPipe[1]);
    if (::read(portPipe[0], port, sizeof *port) != static_cast<ssize_t>(sizeof *port)) die("TCP server did not start");
    ::close(portPipe[0]);
    return c;
  }
  ::signal(SIGTERM, SIG_DFL);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  int listener = ctx == nullptr ? -1 : modbus_tcp_listen(ctx, 4);
  if (listener < 0) ::_exit(1);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int p = ntohs(a.sin_port);
  if (::write(portPipe[1], &p, sizeof p) < 0) ::_exit(1);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kMappedRegisters, kMappedRegisters);
  for (int i = 0; i < kMappedRegisters; ++i) map->tab_registers[i] = static_cast<std::uint16_t>(40000 + i);
  std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) continue;
    for (;;) {
      int rc = modbus_receive(ctx, query.data());
      if (rc <= 0) break;
      modbus_reply(ctx, query.data(), rc, map);
      const char one = 1;
      if (::write(reportFd, &one, 1) < 0) ::_exit(1);
    }
    modbus_close(ctx);  // closes the client socket only
  }
}

// ---------------------------------------------------------------- /proc

struct ThreadSample {
  std::string comm;
  std::uint64_t runNs = 0;   // schedstat: time on a CPU
  std::uint64_t slices = 0;  // schedstat: times scheduled in
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
};

struct ProcSample {
  Clock::time_point at;
  std::uint64_t ticks = 0;  // utime + stime, in clock ticks
  std::map<int, ThreadSample> threads;
};

std::uint64_t statusField(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

ProcSample sample(pid_t pid) {
  ProcSample s;
  s.at = Clock::now();
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // After the command: field 3 (state) is f[0], so utime (14) is f[11].
  s.ticks = std::stoull(f.at(11)) + std::stoull(f.at(12));
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(taskDir.c_str());
  if (d == nullptr) dieErrno("opendir " + taskDir);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    const std::string dir = taskDir + "/" + e->d_name;
    ThreadSample t;
    t.comm = readFile(dir + "/comm");
    if (!t.comm.empty() && t.comm.back() == '\n') t.comm.pop_back();
    std::istringstream ss(readFile(dir + "/schedstat"));
    std::uint64_t wait = 0;
    ss >> t.runNs >> wait >> t.slices;
    const std::string status = readFile(dir + "/status");
    t.voluntary = statusField(status, "voluntary_ctxt_switches");
    t.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
    s.threads[tid] = t;
  }
  ::closedir(d);
  return s;
}

std::string roleOf(pid_t pid, int tid, const std::map<int, ThreadSample>& threads) {
  if (tid == pid) return "main";
  int rank = 0;
  for (const auto& [other, t] : threads) {
    if (other == pid) continue;
    if (other == tid) break;
    ++rank;
  }
  return rank == 0 ? "poller" : rank == 1 ? "rtu" : "thread" + std::to_string(rank);
}

struct Delta {
  double seconds = 0;
  std::uint64_t ticks = 0;
  std::uint64_t runNs = 0;
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
  std::uint64_t slices = 0;
  std::map<std::string, ThreadSample> byRole;  // per-thread differences
};

Delta diff(pid_t pid, const ProcSample& a, const ProcSample& b) {
  Delta d;
  d.seconds = std::chrono::duration<double>(b.at - a.at).count();
  d.ticks = b.ticks - a.ticks;
  for (const auto& [tid, tb] : b.threads) {
    auto ta = a.threads.find(tid);
    if (ta == a.threads.end()) continue;
    ThreadSample t;
    t.comm = tb.comm;
    t.runNs = tb.runNs - ta->second.runNs;
    t.slices = tb.slices - ta->second.slices;
    t.voluntary = tb.voluntary - ta->second.voluntary;
    t.involuntary = tb.involuntary - ta->second.involuntary;
    d.runNs += t.runNs;
    d.slices += t.slices;
    d.voluntary += t.voluntary;
    d.involuntary += t.involuntary;
    d.byRole[roleOf(pid, tid, b.threads)] = t;
  }
  return d;
}

void printDelta(const char* title, const Delta& d) {
  std::printf("%s over %.2f s: %" PRIu64 " clock ticks (utime+stime, %ld/s), %.3f ms on CPU (schedstat)\n", title,
              d.seconds, d.ticks, ::sysconf(_SC_CLK_TCK), static_cast<double>(d.runNs) / 1e6);
  std::printf("  %-8s %12s %10s %10s %10s\n", "thread", "cpu_us", "vol_cs", "invol_cs", "sched_in");
  for (const auto& [role, t] : d.byRole) {
    std::printf("  %-8s %12.1f %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "\n", role.c_str(),
                static_cast<double>(t.runNs) / 1e3, t.voluntary, t.involuntary, t.slices);
  }
  std::printf("  %-8s %12.1f %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "\n", "total", static_cast<double>(d.runNs) / 1e3,
              d.voluntary, d.involuntary, d.slices);
}

// One row of the summary table that bench/run.sh prints at the end:
// "SUMMARY|what|tervane|reference|tervane/reference".
void summary(const std::string& what, double tervane, double reference) {
  if (reference != 0) {
    std::printf("SUMMARY|%s|%.1f|%.1f|%.2f\n", what.c_str(), tervane, reference, tervane / reference);
  } else {
    std::printf("SUMMARY|%s|%.1f|%.1f|-\n", what.c_str(), tervane, reference);
  }
}

// ---------------------------------------------------------------- rtt

struct Master {
  const char* name;
  pid_t server = -1;
  Pty pty;
  std::vector<double> samplesUs;
  std::vector<std::uint8_t> lastReply;
  int failures = 0;
};

void drain(int fd) {
  std::array<std::uint8_t, 512> junk;
  while (::read(fd, junk.data(), junk.size()) > 0) {
  }
}

// One request and its whole reply; the time in microseconds, or nullopt on a
// timeout or a malformed reply.
std::optional<double> roundTrip(Master& m, const std::array<std::uint8_t, 8>& req, std::size_t replyLen) {
  std::array<std::uint8_t, 512> buf;
  std::size_t have = 0;
  const auto start = Clock::now();
  if (::write(m.pty.master, req.data(), req.size()) != static_cast<ssize_t>(req.size())) dieErrno("write request");
  const auto deadline = start + milliseconds(1000);
  while (have < replyLen) {
    const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return std::nullopt;
    pollfd p{m.pty.master, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::read(m.pty.master, buf.data() + have, buf.size() - have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  const auto end = Clock::now();
  if (have != replyLen || crc16(buf.data(), replyLen - 2) != (buf[replyLen - 2] | (buf[replyLen - 1] << 8)) ||
      buf[0] != req[0] || buf[1] != 0x03) {
    return std::nullopt;
  }
  m.lastReply.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(replyLen));
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

int runRtt(const std::string& tervane, int requests, int warmup) {
  int holder = -1;
  const int port = closedPort(&holder);
  Master tv{"tervane", -1, openPty(), {}, {}, 0};
  Master lm{"libmodbus", -1, openPty(), {}, {}, 0};
  Child server =
      startTervane(tervane,
                   {"-tcp-ip", "127.0.0.1", "-tcp-port", std::to_string(port), "-tcp-registers", "1", "-targets", "0",
                    "-rtu-port", tv.pty.path, "-rtu-baudrate", "115200", "-log-level", "info"},
                   "rtt-tervane.log");
  Child peer = startLibmodbusRtu(lm.pty.path);
  tv.server = server.pid;
  lm.server = peer.pid;
  std::this_thread::sleep_for(milliseconds(200));  // let libmodbus open and flush its line
  drain(tv.pty.master);
  drain(lm.pty.master);

  std::printf("round trip, %d requests per case (+%d warm-up), ptys %s (tervane) and %s (libmodbus)\n", requests,
              warmup, tv.pty.path.c_str(), lm.pty.path.c_str());
  std::printf("  both set to 115200 Bd, which a pty ignores: no time is spent on the wire\n");
  std::printf("  %-9s %5s %10s %10s %10s %10s %6s %12s %10s\n", "server", "regs", "median_us", "p99_us", "min_us",
              "max_us", "fails", "srv_cpu_us", "srv_cs");
  int status = 0;
  std::map<int, std::pair<double, double>> ratios;
  std::map<int, std::tuple<double, double, double, double>> stats;  // tervane median, p99; libmodbus median, p99
  for (std::uint16_t count : {std::uint16_t{1}, std::uint16_t{125}}) {
    const auto req = readRequest(1, 1, count);
    const std::size_t replyLen = 5 + 2 * std::size_t{count};
    for (Master* m : {&tv, &lm}) {
      m->samplesUs.clear();
      m->failures = 0;
      for (int i = 0; i < warmup; ++i) (void)roundTrip(*m, req, replyLen);
    }
    std::map<const Master*, std::pair<ProcSample, ProcSample>> cpu;
    for (Master* m : {&tv, &lm}) cpu[m].first = sample(m->server);
    constexpr int kBlock = 500;
    for (int done = 0; done < requests; done += kBlock) {
      for (Master* m : {&tv, &lm}) {
        for (int i = done; i < std::min(requests, done + kBlock); ++i) {
          if (auto us = roundTrip(*m, req, replyLen)) {
            m->samplesUs.push_back(*us);
          } else {
            ++m->failures;
            std::this_thread::sleep_for(milliseconds(20));
            drain(m->pty.master);
          }
        }
      }
    }
    for (Master* m : {&tv, &lm}) cpu[m].second = sample(m->server);
    for (Master* m : {&tv, &lm}) {
      const auto& s = m->samplesUs;
      // The server's CPU time and voluntary switches per request, all
      // threads, over the whole case (its idle share is negligible).
      const Delta d = diff(m->server, cpu[m].first, cpu[m].second);
      std::printf("  %-9s %5u %10.1f %10.1f %10.1f %10.1f %6d %12.2f %10.2f\n", m->name, count, percentile(s, 50),
                  percentile(s, 99), s.empty() ? 0 : *std::min_element(s.begin(), s.end()),
                  s.empty() ? 0 : *std::max_element(s.begin(), s.end()), m->failures,
                  static_cast<double>(d.runNs) / 1e3 / requests, static_cast<double>(d.voluntary) / requests);
      if (m->failures > 0) status = 1;
    }
    if (tv.lastReply != lm.lastReply) {
      std::printf("  WARNING: the two servers' replies differ for %u registers\n", count);
      status = 1;
    }
    stats[count] = {percentile(tv.samplesUs, 50), percentile(tv.samplesUs, 99), percentile(lm.samplesUs, 50),
                    percentile(lm.samplesUs, 99)};
    ratios[count] = {std::get<0>(stats[count]) / std::get<2>(stats[count]),
                     std::get<1>(stats[count]) / std::get<3>(stats[count])};
  }
  for (const auto& [count, r] : ratios) {
    std::printf("  ratio tervane/libmodbus, %3d regs: median %.2f, p99 %.2f\n", count, r.first, r.second);
  }
  for (std::uint16_t count : {std::uint16_t{1}, std::uint16_t{125}}) {
    const auto& [tvMedian, tvP99, lmMedian, lmP99] = stats[count];
    summary("round trip, " + std::to_string(count) + " reg, median us", tvMedian, lmMedian);
    summary("round trip, " + std::to_string(count) + " reg, p99 us", tvP99, lmP99);
  }
  stopChild(server);
  stopChild(peer);
  ::close(holder);
  return status;
}

// ---------------------------------------------------------------- idle, poll

// A process that does nothing but wait for input on a pty slave with a
// 2-second timeout, the same wake-up pattern (and the same system call) an
// idle RTU worker should have: what a bare wake-up costs on this machine,
// measured over the same window.
Child startSleeper() {
  Pty pty = openPty();
  Child c;
  c.pid = forkChild();
  if (c.pid > 0) return c;
  ::signal(SIGTERM, SIG_DFL);
  const struct timespec twoSeconds { 2, 0 };
  for (;;) {
    pollfd p{pty.slave, POLLIN, 0};
    ::ppoll(&p, 1, &twoSeconds, nullptr);
  }
}

int runIdle(const std::string& tervane, double seconds) {
  int holder = -1;
  const int port = closedPort(&holder);
  Pty pty = openPty();
  Child server =
      startTervane(tervane,
                   {"-tcp-ip", "127.0.0.1", "-tcp-port", std::to_string(port), "-tcp-registers", "1", "-targets", "0",
                    "-rtu-port", pty.path, "-rtu-baudrate", "115200", "-log-level", "info", "-poll-interval", "1h"},
                   "idle-tervane.log");
  Child sleeper = startSleeper();
  std::this_thread::sleep_for(milliseconds(500));  // past the initial poll
  const ProcSample a = sample(server.pid);
  const ProcSample ra = sample(sleeper.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcSample b = sample(server.pid);
  const ProcSample rb = sample(sleeper.pid);
  printDelta("idle bridge (unreachable device, poll interval 1h)", diff(server.pid, a, b));
  const Delta ref = diff(sleeper.pid, ra, rb);
  std::printf(
      "reference, a bare loop of ppoll(2) on a pty with a 2 s timeout over the same window: %.1f us on CPU, %" PRIu64
      " voluntary switches, %" PRIu64 " times scheduled in\n",
      static_cast<double>(ref.runNs) / 1e3, ref.voluntary, ref.slices);
  const Delta d = diff(server.pid, a, b);
  const double per10s = 10.0 / d.seconds;
  summary("idle: CPU us per 10 s (ref: bare 2 s ppoll loop)", static_cast<double>(d.runNs) / 1e3 * per10s,
          static_cast<double>(ref.runNs) / 1e3 * per10s);
  summary("idle: clock ticks per 10 s", static_cast<double>(d.ticks) * per10s, static_cast<double>(ref.ticks) * per10s);
  summary("idle: voluntary switches per 10 s (all threads)", static_cast<double>(d.voluntary) * per10s,
          static_cast<double>(ref.voluntary) * per10s);
  stopChild(sleeper);
  stopChild(server);
  ::close(holder);
  return 0;
}

std::size_t drainCount(int fd) {
  std::size_t total = 0;
  std::array<char, 256> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

int runPoll(const std::string& tervane, double seconds, const std::string& interval) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) dieErrno("pipe");
  int port = 0;
  Child device = startLibmodbusTcp(&port, report[1]);
  ::fcntl(report[0], F_SETFL, O_NONBLOCK);
  Pty pty = openPty();
  Child server = startTervane(tervane,
                              {"-tcp-ip", "127.0.0.1", "-tcp-port", std::to_string(port), "-tcp-registers",
                               "1,2,3,4,5,6,7,8,9,10", "-targets", "0,1,2,3,4,5,6,7,8,9", "-rtu-port", pty.path,
                               "-rtu-baudrate", "115200", "-log-level", "info", "-poll-interval", interval},
                              "poll-tervane.log");
  // Wait for the initial poll, then start half a second after it, well
  // between two ticks.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (drainCount(report[0]) == 0) {
    if (Clock::now() > deadline) die("tervane never polled the device; see poll-tervane.log");
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::this_thread::sleep_for(milliseconds(500));
  (void)drainCount(report[0]);
  const ProcSample a = sample(server.pid);
  const ProcSample da = sample(device.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcSample b = sample(server.pid);
  const ProcSample db = sample(device.pid);
  const std::size_t cycles = drainCount(report[0]);
  const Delta d = diff(server.pid, a, b);
  const Delta dev = diff(device.pid, da, db);
  printDelta(("polling bridge (reachable device, 10 registers, poll interval " + interval + ")").c_str(), d);
  const auto poller = d.byRole.find("poller");
  if (cycles > 0 && poller != d.byRole.end()) {
    std::printf(
        "  %zu poll cycles answered by the device: %.1f us CPU and %.1f voluntary switches per cycle on the "
        "poller thread; %.1f us per cycle for the whole process, RTU idle wake-ups included\n",
        cycles, static_cast<double>(poller->second.runNs) / 1e3 / static_cast<double>(cycles),
        static_cast<double>(poller->second.voluntary) / static_cast<double>(cycles),
        static_cast<double>(d.runNs) / 1e3 / static_cast<double>(cycles));
    std::printf(
        "reference, the libmodbus TCP device over the same window (accept, answer, close per cycle): %.1f us "
        "on CPU and %.1f voluntary switches per cycle\n",
        static_cast<double>(dev.runNs) / 1e3 / static_cast<double>(cycles),
        static_cast<double>(dev.voluntary) / static_cast<double>(cycles));
    const double n = static_cast<double>(cycles);
    summary("poll cycle: poller thread CPU us (ref: device)", static_cast<double>(poller->second.runNs) / 1e3 / n,
            static_cast<double>(dev.runNs) / 1e3 / n);
    summary("poll cycle: poller voluntary switches", static_cast<double>(poller->second.voluntary) / n,
            static_cast<double>(dev.voluntary) / n);
  } else {
    std::printf("  no poll cycle in the window\n");
  }
  stopChild(server);
  stopChild(device);
  return cycles > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- slowlog

// Starts tervane with `args` and standard output `out`, standard error
// /dev/null, and waits until its RTU side answers.
Child startTervaneOn(const std::string& binary, std::vector<std::string> args, int out, Master& m) {
  Child c;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) dieErrno("open /dev/null");
  c.pid = spawnTervane(binary, std::move(args), out, null);
  ::close(null);
  m.server = c.pid;
  const auto req = readRequest(1, 1, 1);
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    if (roundTrip(m, req, 7)) return c;
    drain(m.pty.master);
  }
  stopChild(c);
  die("tervane did not answer within 10 s");
}

// Requests answered back to back within `seconds` by a bridge at level debug
// whose standard output is `out`.
int answeredWithin(const std::string& tervane, int out, double seconds) {
  int holder = -1;
  const int port = closedPort(&holder);
  Master m{"tervane", -1, openPty(), {}, {}, 0};
  Child server = startTervaneOn(tervane,
                                {"-tcp-ip", "127.0.0.1", "-tcp-port", std::to_string(port), "-tcp-registers", "1",
                                 "-targets", "0", "-rtu-port", m.pty.path, "-poll-interval", "1h", "-log-level", "debug"},
                                out, m);
  const auto req = readRequest(1, 1, 1);
  int answered = 0;
  for (const auto end = Clock::now() + duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
       Clock::now() < end;) {
    if (roundTrip(m, req, 7)) {
      ++answered;
    } else {
      drain(m.pty.master);
    }
  }
  stopChild(server);
  ::close(holder);
  ::close(m.pty.master);
  ::close(m.pty.slave);
  return answered;
}

// Requests answered within `seconds` by a bridge whose standard output is
// `out`, the writing end of a channel whose reading end `in` a reader takes
// `portion` bytes from every `pause`.
int answeredBehindSlowReader(const std::string& tervane, int out, int in, std::size_t portion, milliseconds pause,
                             double seconds) {
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<char> buf(portion);
    while (reading.load() && ::read(in, buf.data(), buf.size()) > 0) std::this_thread::sleep_for(pause);
  });
  const int count = answeredWithin(tervane, out, seconds);
  reading = false;
  ::close(out);
  reader.join();
  ::close(in);
  return count;
}

int runSlowLog(const std::string& tervane, double seconds) {
  std::printf("RTU requests answered back to back in %.1f s at level debug, by standard output\n", seconds);
  int slow[2], socket[2], stopped[2];
  if (::pipe2(slow, O_CLOEXEC) < 0 || ::pipe2(stopped, O_CLOEXEC) < 0) dieErrno("pipe2");
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket) < 0) dieErrno("socketpair");
  const int slowCount = answeredBehindSlowReader(tervane, slow[1], slow[0], 2048, milliseconds(200), seconds);
  // As a journal reads a service's output: a little at a time, each time
  // before a record would give up on the socket as stalled.
  const int socketCount = answeredBehindSlowReader(tervane, socket[1], socket[0], 150, milliseconds(45), seconds);
  const int stoppedCount = answeredWithin(tervane, stopped[1], seconds);
  ::close(stopped[0]);
  ::close(stopped[1]);
  const int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) dieErrno("open /dev/ptmx");
  const int masterCount = answeredWithin(tervane, master, seconds);
  ::close(master);
  std::printf("  %-46s %8d\n", "pipe drained 2 KiB every 0.2 s", slowCount);
  std::printf("  %-46s %8d\n", "stream socket read 150 B every 45 ms", socketCount);
  std::printf("  %-46s %8d\n", "pipe never read", stoppedCount);
  std::printf("  %-46s %8d\n", "pseudo-terminal master nobody reads", masterCount);
  summary("slow log reader: requests answered (ref: stopped reader)", slowCount, stoppedCount);
  summary("slowly read log socket: requests answered (ref: stopped reader)", socketCount, stoppedCount);
  summary("pty master nobody reads: requests answered (ref: stopped reader)", masterCount, stoppedCount);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: rtu_bench rtt  TERVANE [--requests N] [--warmup N]\n"
               "       rtu_bench idle TERVANE [--seconds S]\n"
               "       rtu_bench poll TERVANE [--seconds S] [--interval D]\n"
               "       rtu_bench slowlog TERVANE [--seconds S]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string mode = argv[1];
  const std::string tervane = argv[2];
  int requests = 10000;
  int warmup = 200;
  double seconds = 10;
  bool secondsGiven = false;
  std::string interval = "5s";
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--requests") {
      requests = std::atoi(value);
    } else if (key == "--warmup") {
      warmup = std::atoi(value);
    } else if (key == "--seconds") {
      seconds = std::atof(value);
      secondsGiven = true;
    } else if (key == "--interval") {
      interval = value;
    } else {
      usage();
    }
  }
  if (::access(tervane.c_str(), X_OK) != 0) die("not an executable: " + tervane);
  // A child that dies must not take this process down through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "rtt") return runRtt(tervane, requests, warmup);
  if (mode == "idle") return runIdle(tervane, seconds);
  if (mode == "poll") return runPoll(tervane, seconds, interval);
  if (mode == "slowlog") return runSlowLog(tervane, secondsGiven ? seconds : 4);
  usage();
}
