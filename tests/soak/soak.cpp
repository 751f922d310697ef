// Soak run of the whole bridge, measured from outside.
//
// Starts tests/peers/tcp_device.py (--control) and the bridge on one side of
// a pseudo-terminal pair, then acts as the RTU master on the other side,
// writing each request with one write and awaiting its outcome before the
// next, for many requests of mixed kinds: good 0x03/0x04 reads, reads past
// the store, bad quantities, short data, unknown functions, a 256-byte frame,
// bad CRCs, foreign units and frames under 4 bytes. Meanwhile a thread keeps
// changing the device's registers, so nearly every poll copies new values.
//
// What is checked:
// - every frame that must be answered gets exactly the expected reply: the
//   exact bytes for an exception, and for a read the header, the CRC and
//   every value (see Model);
// - a dropped frame gets no reply: the next reply read must be the one for
//   the next request, and nothing may be pending at the end;
// - the ERROR and WARN records the bridge logs are exactly those its inputs
//   call for (one "RTU decode error" per bad CRC, ...), nothing else;
// - the poller still works at the end: the last values set on the device
//   reach the master within a bound;
// - no resident-memory growth and no descriptor leak between the warm-up
//   point (10% of the requests) and the end;
// - the bridge stops with status 0 on SIGTERM (a wrapper such as valgrind
//   turns its own findings into another status).
//
// Why the master watches the bridge's read counter: the bridge takes each
// read(2) as one frame, so a dropped frame must have been read before the
// next request is written, or the two would arrive as one (wrongly) bad
// frame. Nothing on the line says when that happened, so the master waits
// until the RTU thread's rchar in /proc/PID/task/TID/io has counted the
// dropped bytes. The thread is found at start by the bytes it has read.
//
// Usage: soak [--requests N] [--seed S] [--bridge PATH] [--poll-interval D]
//             [--reply-timeout-ms N] [--start-timeout-ms N] [--no-rss-check]
//             [--rss-tolerance-kib N] [-- WRAPPER ARGS...]
// Everything after "--" is put before the bridge's command line (valgrind).
// Exit status 0 when every check held, 1 otherwise, 2 for bad options.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/fd/unique_fd.h"
#include "internal/testing/proc_fields.h"
#include "tests/harness.h"

extern char** environ;

namespace tervane::soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// A failed check or a broken run; main reports it and cleans up.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }
[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
    s += buf;
  }
  return s;
}

// ---- Modbus RTU, written here again so the check does not share the code
// it checks. -----------------------------------------------------------------

constexpr std::uint8_t kUnit = 1;

std::uint16_t crc16(const Bytes& b) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : b) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

Bytes withCrc(Bytes b) {
  std::uint16_t c = crc16(b);
  b.push_back(static_cast<std::uint8_t>(c & 0xFF));
  b.push_back(static_cast<std::uint8_t>(c >> 8));
  return b;
}

Bytes exceptionReply(std::uint8_t fc, std::uint8_t code) {
  return withCrc({kUnit, static_cast<std::uint8_t>(fc | 0x80), code});
}

// ---- The bridge's configuration and the model of its registers. ------------

struct Mapping {
  int tcp;     // device register
  int target;  // store index; RTU address target+1
};
// Gaps between targets, one target at the store's last index, and a device
// window (100..120) with registers nobody maps.
constexpr std::array<Mapping, 6> kMap{{{100, 0}, {101, 1}, {103, 2}, {110, 5}, {120, 9}, {104, 199}}};
constexpr int kStoreSize = 200;

// Device values carry their register in the top bits and a sequence number
// in the low 13, so a value in the wrong register, a swapped byte or a value
// from nowhere cannot pass for a held one.
constexpr int kSeqBits = 13;
constexpr std::uint64_t kSeqMask = (1u << kSeqBits) - 1;
static_assert(kMap.size() < (1u << (16 - kSeqBits)));

std::uint16_t deviceValue(std::size_t k, std::uint64_t seq) {
  return static_cast<std::uint16_t>(((k + 1) << kSeqBits) | (seq & kSeqMask));
}

// What the master may see in each store register.
//
// Unmapped registers stay 0. The k-th target starts at 1000+k and may show
// that only until a device value has been seen there. A device value must be
// one the device held: its sequence number must not be ahead of the newest
// one set, and it must never go back, since the device applies sets in
// order, each poll reads them later than the one before, and the master
// reads one reply after another.
class Model {
 public:
  Model() {
    slot_.fill(-1);
    for (std::size_t k = 0; k < kMap.size(); ++k) slot_[static_cast<std::size_t>(kMap[k].target)] = static_cast<int>(k);
  }

  // The sequence number of the newest set, raised before the set is sent.
  std::uint64_t nextSeq(std::size_t k) { return latest_[k].fetch_add(1) + 1; }
  std::uint64_t latest(std::size_t k) const { return latest_[k].load(); }

  // Empty when `v` may stand in store index `index` now.
  std::string check(int index, std::uint16_t v) {
    int k = slot_[static_cast<std::size_t>(index)];
    if (k < 0) return v == 0 ? "" : "unmapped register holds " + std::to_string(v);
    auto ks = static_cast<std::size_t>(k);
    if (v == 1000 + k) {
      if (seen_[ks]) return "start-up value " + std::to_string(v) + " after device values";
      return "";
    }
    if (v >> kSeqBits != k + 1) return "value " + std::to_string(v) + " was never held by device register " +
                                       std::to_string(kMap[ks].tcp);
    std::uint64_t newest = latest(ks);
    std::uint64_t behind = (newest - (v & kSeqMask)) & kSeqMask;
    if (behind > newest) return "value " + std::to_string(v) + " is ahead of every value set";
    std::uint64_t seq = newest - behind;
    if (seen_[ks] && seq < *seen_[ks]) {
      return "value went back from sequence " + std::to_string(*seen_[ks]) + " to " + std::to_string(seq);
    }
    seen_[ks] = seq;
    return "";
  }

  bool caughtUp(int index, std::uint16_t v) const {
    int k = slot_[static_cast<std::size_t>(index)];
    return k < 0 || v == deviceValue(static_cast<std::size_t>(k), latest(static_cast<std::size_t>(k)));
  }

 private:
  std::array<int, kStoreSize> slot_;
  std::array<std::atomic<std::uint64_t>, kMap.size()> latest_{};
  std::array<std::optional<std::uint64_t>, kMap.size()> seen_;
};

// ---- Child processes. ------------------------------------------------------

class Child {
 public:
  // Starts argv in `cwd` with a clean signal state; stdin and stdout are
  // pipes when asked for, /dev/null and the parent's otherwise; stderr is
  // always the parent's, so sanitizer and valgrind reports show.
  static Child spawn(const std::vector<std::string>& argv, const std::string& cwd, bool pipeIn, bool pipeOut) {
    Child c;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipeIn && ::pipe2(in, O_CLOEXEC) != 0) failErrno("pipe2");
    if (pipeOut && ::pipe2(out, O_CLOEXEC) != 0) failErrno("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipeIn) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Only 0, 1 and 2 pass on, so the bridge's descriptor count and
    // valgrind's list of open descriptors show the bridge's own.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&c.pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pipeIn) { ::close(in[0]); c.in_.reset(in[1]); }
    if (pipeOut) { ::close(out[1]); c.out_.reset(out[0]); }
    if (rc != 0) { errno = rc; failErrno("spawn " + argv[0]); }
    c.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, c.pid_, 0)));
    if (!c.pidfd_.valid()) failErrno("pidfd_open");
    return c;
  }

  Child() = default;
  // A moved-from Child no longer owns the process, so it kills nothing.
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      kill();
      pid_ = std::exchange(o.pid_, -1);
      pidfd_ = std::move(o.pidfd_);
      in_ = std::move(o.in_);
      out_ = std::move(o.out_);
      status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
  }
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  void closeIn() { in_.reset(); }
  fd::UniqueFd takeOut() { return std::move(out_); }

  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The wait status once it has exited within `bound`, nullopt otherwise.
  std::optional<int> wait(milliseconds bound) {
    if (status_ || pid_ <= 0) return status_;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(bound.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
    return status_;
  }

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait(milliseconds(10000));
    }
  }

 private:
  pid_t pid_ = -1;
  fd::UniqueFd pidfd_, in_, out_;
  std::optional<int> status_;
};

std::string describeStatus(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(st));
  return "status " + std::to_string(st);
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 3600000));
}

// Lines from a pipe, each awaited against a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, msLeft(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// ---- The bridge's log, drained on a thread of its own so the bridge never
// blocks on a full pipe. --------------------------------------------------

// "level msg" of a record line, the message unquoted.
std::optional<std::pair<std::string, std::string>> levelAndMessage(const std::string& line) {
  auto lv = line.find(" level=");
  auto ms = line.find(" msg=");
  if (lv == std::string::npos || ms == std::string::npos) return std::nullopt;
  std::string level = line.substr(lv + 7, line.find(' ', lv + 7) - (lv + 7));
  std::size_t i = ms + 5;
  std::string msg;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      msg += line[i];
    }
  } else {
    msg = line.substr(i, line.find(' ', i) - i);
  }
  return std::pair{level, msg};
}

class LogWatch {
 public:
  explicit LogWatch(fd::UniqueFd fd) : fd_(std::move(fd)), thread_([this] { drain(); }) {}
  ~LogWatch() { if (thread_.joinable()) thread_.join(); }

  bool awaitMessage(const std::string& msg, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return ended_ || counts_.count(msg) > 0; }) && counts_.count(msg) > 0;
  }
  // Waits for the end of the output (the bridge has exited).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Records by "LEVEL message", complete once joined.
  std::map<std::string, long> byLevel() const {
    std::lock_guard lock(mu_);
    return levelCounts_;
  }
  long lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // "Poll cycle failed" records of cycles that the stop cut short; they are
  // not in byLevel().
  long cyclesCutByStop() const {
    std::lock_guard lock(mu_);
    return cyclesCutByStop_;
  }
  std::string tail() const {
    std::lock_guard lock(mu_);
    std::string t;
    for (const std::string& l : tail_) t += "  | " + l + "\n";
    return t;
  }

 private:
  void drain() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::lock_guard lock(mu_);
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        ++lines_;
        if (auto lm = levelAndMessage(line)) {
          counts_[lm->second]++;
          if (lm->second == "Received shutdown signal") stopping_ = true;
          // A cycle under way when the stop comes fails with the token's
          // error (and a tick already due may run one more): that is the
          // stop, not a fault the requests call for.
          if (stopping_ && lm->second == "Poll cycle failed" && line.ends_with(": context canceled\"")) {
            ++cyclesCutByStop_;
          } else {
            levelCounts_[lm->first + " " + lm->second]++;
          }
        }
        tail_.push_back(std::move(line));
        if (tail_.size() > 30) tail_.pop_front();
      }
      buf.erase(0, start);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  fd::UniqueFd fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, long> counts_, levelCounts_;
  std::deque<std::string> tail_;
  long lines_ = 0;
  long cyclesCutByStop_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

// ---- Looking at the bridge from /proc. ------------------------------------

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// The RTU thread's count of bytes read, kept open and re-read from offset 0.
class ReadCounter {
 public:
  ReadCounter() = default;
  explicit ReadCounter(const std::string& ioPath) : f_(::open(ioPath.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!f_.valid()) failErrno("open " + ioPath);
  }
  long get() const {
    char buf[512];
    ssize_t n = ::pread(f_.get(), buf, sizeof buf, 0);
    if (n <= 0) failErrno("read the RTU thread's io counters");
    const std::string_view io(buf, static_cast<std::size_t>(n));
    return static_cast<long>(testing::ProcFields::fromText(io).number("rchar"));
  }

 private:
  fd::UniqueFd f_;
};

std::map<std::string, long> rcharByThread(pid_t pid) {
  std::map<std::string, long> r;
  std::string task = "/proc/" + std::to_string(pid) + "/task/";
  for (const std::string& tid : listDir(task)) {
    r[tid] = static_cast<long>(testing::ProcFields(task + tid + "/io").number("rchar"));
  }
  return r;
}

struct Footprint {
  long rssKiB = 0;
  std::size_t fds = 0;
  std::vector<std::string> fdTargets;
};

// The poller holds a socket for part of each cycle, so the descriptor count
// is the least of a few readings spread over more than a poll interval.
Footprint footprint(pid_t pid, milliseconds pollInterval) {
  Footprint fp;
  fp.fds = SIZE_MAX;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
  auto until = Clock::now() + 2 * pollInterval + milliseconds(20);
  do {
    std::vector<std::string> names = listDir(fdDir);
    if (names.size() < fp.fds) {
      fp.fds = names.size();
      fp.fdTargets.clear();
      for (const std::string& n : names) {
        char target[256] = {};
        ssize_t len = ::readlink((fdDir + n).c_str(), target, sizeof target - 1);
        fp.fdTargets.push_back(n + " -> " + (len > 0 ? std::string(target, static_cast<std::size_t>(len)) : "?"));
      }
    }
    std::this_thread::sleep_for(milliseconds(1));  // spreads the readings; readiness plays no part
  } while (Clock::now() < until);
  fp.rssKiB = static_cast<long>(testing::ProcFields("/proc/" + std::to_string(pid) + "/status").number("VmRSS"));
  return fp;
}

// ---- Requests. -------------------------------------------------------------

enum class Kind {
  Valid, PastStore, BadQuantity, ShortData, UnknownFunction, LongFrame,  // answered
  BadCrc, ForeignUnit, TooShort,                                        // dropped
  Count
};
constexpr std::array<const char*, static_cast<int>(Kind::Count)> kKindName{
    "valid read", "past the store", "bad quantity", "short data", "unknown function", "256-byte frame",
    "bad CRC", "foreign unit", "under 4 bytes"};
// Percentages.
constexpr std::array<int, static_cast<int>(Kind::Count)> kWeight{45, 8, 8, 4, 8, 1, 12, 8, 6};

struct Request {
  Kind kind = Kind::Valid;
  Bytes frame;
  Bytes reply;               // expected exactly, for exceptions
  std::uint8_t fc = 0;
  int arrayAddr = 0;         // valid reads: first store index
  int quantity = 0;          // valid reads
  std::string errorRecord;   // the ERROR record it must cause, if any
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Request next() {
    int pick = between(0, 99);
    for (int k = 0; k < static_cast<int>(Kind::Count); ++k) {
      pick -= kWeight[static_cast<std::size_t>(k)];
      if (pick < 0) return make(static_cast<Kind>(k));
    }
    return make(Kind::Valid);
  }

  Request make(Kind kind) {
    switch (kind) {
      case Kind::Valid: return valid();
      case Kind::PastStore: return pastStore();
      case Kind::BadQuantity: return badQuantity();
      case Kind::ShortData: return shortData();
      case Kind::UnknownFunction: return unknownFunction(between(0, 8));
      case Kind::LongFrame: {
        Request r = unknownFunction(252);
        r.kind = Kind::LongFrame;
        return r;
      }
      case Kind::BadCrc: return badCrc();
      case Kind::ForeignUnit: return foreignUnit();
      default: return tooShort();
    }
  }

  // A good read of `quantity` registers from RTU address `address`.
  static Request read(std::uint8_t fc, int address, int quantity, Bytes extra = {}) {
    Request r;
    r.fc = fc;
    r.arrayAddr = std::max(address - 1, 0);
    r.quantity = quantity;
    Bytes f{kUnit, fc, hi(address), lo(address), hi(quantity), lo(quantity)};
    f.insert(f.end(), extra.begin(), extra.end());
    r.frame = withCrc(std::move(f));
    return r;
  }

 private:
  static std::uint8_t hi(int v) { return static_cast<std::uint8_t>(v >> 8); }
  static std::uint8_t lo(int v) { return static_cast<std::uint8_t>(v & 0xFF); }
  int between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
  std::uint8_t readFc() { return between(0, 1) ? 0x03 : 0x04; }
  std::string fcText(std::uint8_t fc) const { return fc == 0x03 ? "FC03" : "FC04"; }
  Bytes randomBytes(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(between(0, 255)));
    return b;
  }

  Request valid() {
    int address, quantity;
    int variant = between(0, 9);
    if (variant < 7) {  // around the first targets, address 0 included
      address = between(0, 12);
      quantity = between(1, 12);
    } else if (variant < 9) {  // up to the store's last register
      address = between(185, kStoreSize);
      quantity = between(1, kStoreSize - std::max(address - 1, 0));
    } else {  // the largest replies
      address = between(0, 1);
      quantity = between(100, 125);
    }
    // Data after the quantity is ignored when the CRC covers it.
    Bytes extra = between(0, 19) == 0 ? randomBytes(between(1, 8)) : Bytes{};
    Request r = read(readFc(), address, quantity, std::move(extra));
    r.kind = Kind::Valid;
    return r;
  }

  Request pastStore() {
    Request r;
    r.kind = Kind::PastStore;
    r.fc = readFc();
    int quantity = between(1, 125);
    // The first address whose range ends one register past the store, or beyond.
    int edge = kStoreSize + 2 - quantity;
    int address = between(0, 2) == 0 ? edge : between(edge, 65535);
    r.frame = withCrc({kUnit, r.fc, hi(address), lo(address), hi(quantity), lo(quantity)});
    r.reply = exceptionReply(r.fc, 0x02);
    r.errorRecord = fcText(r.fc) + " address out of range";
    return r;
  }

  Request badQuantity() {
    Request r;
    r.kind = Kind::BadQuantity;
    r.fc = readFc();
    int quantity = between(0, 1) ? 0 : (between(0, 2) == 0 ? 126 : between(126, 65535));
    int address = between(0, 65535);
    r.frame = withCrc({kUnit, r.fc, hi(address), lo(address), hi(quantity), lo(quantity)});
    r.reply = exceptionReply(r.fc, 0x03);
    r.errorRecord = fcText(r.fc) + " invalid quantity";
    return r;
  }

  Request shortData() {
    Request r;
    r.kind = Kind::ShortData;
    r.fc = readFc();
    Bytes f{kUnit, r.fc};
    Bytes data = randomBytes(between(0, 3));
    f.insert(f.end(), data.begin(), data.end());
    r.frame = withCrc(std::move(f));
    r.reply = exceptionReply(r.fc, 0x03);
    r.errorRecord = fcText(r.fc) + " request too short";
    return r;
  }

  Request unknownFunction(int dataLength) {
    Request r;
    r.kind = Kind::UnknownFunction;
    do r.fc = static_cast<std::uint8_t>(between(0, 255));
    while (r.fc == 0x03 || r.fc == 0x04);
    Bytes f{kUnit, r.fc};
    Bytes data = randomBytes(dataLength);
    f.insert(f.end(), data.begin(), data.end());
    r.frame = withCrc(std::move(f));
    r.reply = exceptionReply(r.fc, 0x01);
    return r;
  }

  Request answerable() {
    switch (between(0, 4)) {
      case 0: return valid();
      case 1: return pastStore();
      case 2: return badQuantity();
      case 3: return shortData();
      default: return unknownFunction(between(0, 8));
    }
  }

  Request dropped(Kind kind, Bytes frame, std::string errorRecord = "") {
    Request r;
    r.kind = kind;
    r.frame = std::move(frame);
    r.errorRecord = std::move(errorRecord);
    return r;
  }

  // One flipped bit after the unit byte, CRC bytes included: CRC-16 catches
  // every single-bit error.
  Request badCrc() {
    Bytes f = answerable().frame;
    std::size_t at = static_cast<std::size_t>(between(1, static_cast<int>(f.size()) - 1));
    f[at] ^= static_cast<std::uint8_t>(1u << between(0, 7));
    return dropped(Kind::BadCrc, std::move(f), "RTU decode error");
  }

  // Dropped before the CRC is looked at, so half keep a CRC that fits.
  Request foreignUnit() {
    Bytes f = answerable().frame;
    f.resize(f.size() - 2);
    do f[0] = static_cast<std::uint8_t>(between(0, 255));
    while (f[0] == kUnit);
    f = withCrc(std::move(f));
    if (between(0, 1)) f.back() ^= 0x5A;
    return dropped(Kind::ForeignUnit, std::move(f));
  }

  Request tooShort() {
    Bytes f = randomBytes(between(1, 3));
    if (between(0, 1)) f[0] = kUnit;
    return dropped(Kind::TooShort, std::move(f));
  }

  std::mt19937_64 rng_;
};

bool answered(Kind k) { return k < Kind::BadCrc; }

// ---- The run. --------------------------------------------------------------

struct Options {
  long requests = 100000;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::string bridge = harness::tervaneBinary();
  std::string pollInterval = "10ms";
  milliseconds pollIntervalMs{10};
  milliseconds replyTimeout{5000};
  milliseconds startTimeout{10000};
  bool rssCheck = true;
  long rssToleranceKiB = 512;
  std::vector<std::string> wrapper;
};

class Soak {
 public:
  explicit Soak(Options o) : opt_(std::move(o)), gen_(opt_.seed) {}

  void run() {
    startDevice();
    startLine();
    startBridge();
    findRtuThread();
    std::thread changer([this] { changeValues(); });
    struct Stop {  // the changer ends on every way out
      Soak* s;
      std::thread& t;
      ~Stop() { s->stopChanger_ = true; if (t.joinable()) t.join(); }
    } stop{this, changer};

    auto begin = Clock::now();
    long warmAt = std::max(1L, opt_.requests / 10);
    for (long i = 0; i < opt_.requests; ++i) {
      if (i == warmAt) warm_ = footprint(bridge_.pid(), opt_.pollIntervalMs);
      exchange(gen_.next());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stopChanger_ = true;
    changer.join();
    if (!changerError_.empty()) fail("device control: " + changerError_);

    awaitCatchUp();
    Footprint end = footprint(bridge_.pid(), opt_.pollIntervalMs);
    expectNothingPending();
    stopBridge();
    report(seconds, end);
    checkFootprint(end);
    checkLog();
    std::printf("soak: PASS\n");
  }

  // Stops the children after a failure, printing what the bridge said last.
  void abandon() {
    if (bridge_.pid() > 0) {
      bridge_.kill();
      if (log_) {
        log_->join();
        std::fprintf(stderr, "soak: last lines of the bridge:\n%s", log_->tail().c_str());
      }
    }
    device_.kill();
  }

 private:
  void startDevice() {
    std::string values;
    for (std::size_t k = 0; k < kMap.size(); ++k) {
      values += (k ? "," : "") + std::to_string(kMap[k].tcp) + "=" + std::to_string(deviceValue(k, 0));
    }
    device_ = Child::spawn({"/usr/bin/python3", SOAK_DEVICE_SCRIPT, "--control", "--values", values}, "", true, true);
    deviceOut_.emplace(device_.out());
    auto line = deviceOut_->next(Clock::now() + milliseconds(20000));
    if (!line || line->rfind("READY ", 0) != 0) fail("the TCP device did not report READY");
    devicePort_ = line->substr(6);
  }

  void startLine() {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) failErrno("openpty");
    master_.reset(m);
    slave_.reset(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    // Raw before the bridge opens it, so nothing written early echoes back.
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::tcgetattr(m, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m, TCSANOW, &t);
    // The master keeps the slave open too: a pty master whose slave has no
    // opener reads EIO. It never reads the slave.
    slavePath_ = ::ttyname(s);
  }

  void startBridge() {
    std::string regs, targets;
    for (std::size_t k = 0; k < kMap.size(); ++k) {
      regs += (k ? "," : "") + std::to_string(kMap[k].tcp);
      targets += (k ? "," : "") + std::to_string(kMap[k].target);
    }
    std::vector<std::string> argv = opt_.wrapper;
    for (const std::string& a : std::vector<std::string>{
             opt_.bridge, "-tcp-ip=127.0.0.1", "-tcp-port=" + devicePort_, "-tcp-unit=1", "-tcp-registers=" + regs,
          "-poll-interval=" + opt_.pollInterval, "-rtu-port=" + slavePath_, "-rtu-unit=1", "-targets=" + targets,
          "-store-size=" + std::to_string(kStoreSize), "-log-level=info"}) {
      argv.push_back(a);
    }
    bridge_ = Child::spawn(argv, dir_.path(), false, true);
    log_.emplace(bridge_.takeOut());
    if (!log_->awaitMessage("RTU server started", Clock::now() + opt_.startTimeout)) {
      fail("the bridge did not log \"RTU server started\"");
    }
  }

  // The RTU thread is the one whose rchar grew by exactly the bytes written
  // to the line; other threads read timers and sockets, never those counts.
  void findRtuThread() {
    for (int round = 0; round < 20; ++round) {
      std::map<std::string, long> before = rcharByThread(bridge_.pid());
      long written = 0;
      for (int address : {1, 3, 10}) {
        Request r = Generator::read(0x03, address, 2);
        r.kind = Kind::Valid;
        written += static_cast<long>(r.frame.size());
        exchange(r, /*countIt=*/false);
      }
      std::vector<std::string> found;
      for (const auto& [tid, rchar] : rcharByThread(bridge_.pid())) {
        if (before.count(tid) && rchar - before[tid] == written) found.push_back(tid);
      }
      if (found.size() == 1) {
        rtuRead_ = ReadCounter("/proc/" + std::to_string(bridge_.pid()) + "/task/" + found[0] + "/io");
        consumed_ = rtuRead_.get();
        return;
      }
    }
    fail("cannot tell which thread of the bridge reads the serial line");
  }

  void changeValues() {
    long rounds = 0;
    try {
      LineReader& out = *deviceOut_;
      while (!stopChanger_) {
        std::string cmds;
        for (std::size_t k = 0; k < kMap.size(); ++k) {
          std::uint64_t seq = model_.nextSeq(k);
          cmds += "set " + std::to_string(kMap[k].tcp) + " " + std::to_string(deviceValue(k, seq)) + "\n";
        }
        if (::write(device_.in(), cmds.data(), cmds.size()) != static_cast<ssize_t>(cmds.size())) {
          failErrno("write to the device");
        }
        for (std::size_t k = 0; k < kMap.size(); ++k) {
          auto line = out.next(Clock::now() + milliseconds(10000));
          if (!line || *line != "ok") fail("device answered " + (line ? "'" + *line + "'" : "nothing") + " to a set");
        }
        ++rounds;
        // Paced so that the values move a few times per poll interval
        // without flooding the device.
        std::this_thread::sleep_for(milliseconds(2));
      }
    } catch (const Failure& e) {
      changerError_ = e.what();
    }
    changeRounds_ = rounds;
  }

  void writeFrame(const Bytes& f) {
    ssize_t n;
    do n = ::write(master_.get(), f.data(), f.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(f.size())) failErrno("write a frame in one write");
  }

  Bytes readReply(std::size_t length, const Request& r) {
    Bytes got(length);
    std::size_t have = 0;
    auto deadline = Clock::now() + opt_.replyTimeout;
    while (have < length) {
      pollfd p{master_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, msLeft(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        got.resize(have);
        fail("no complete reply within " + std::to_string(opt_.replyTimeout.count()) + " ms to " +
             kKindName[static_cast<std::size_t>(r.kind)] + " request " + hex(r.frame) + "; got " +
             std::to_string(have) + " of " + std::to_string(length) + " bytes: " + hex(got));
      }
      ssize_t n = ::read(master_.get(), got.data() + have, length - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failErrno("read the line");
      have += static_cast<std::size_t>(n);
    }
    return got;
  }

  // Waits until the bridge has read everything written so far.
  void awaitConsumed(const Request& r) {
    auto deadline = Clock::now() + opt_.replyTimeout;
    auto pause = std::chrono::microseconds(5);
    while (rtuRead_.get() < consumed_) {
      if (Clock::now() > deadline) {
        fail("the bridge did not read the " + std::string(kKindName[static_cast<std::size_t>(r.kind)]) +
             " frame " + hex(r.frame) + " within " + std::to_string(opt_.replyTimeout.count()) + " ms");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(500));
    }
  }

  void exchange(const Request& r, bool countIt = true) {
    writeFrame(r.frame);
    consumed_ += static_cast<long>(r.frame.size());
    if (countIt) {
      ++kindCount_[static_cast<std::size_t>(r.kind)];
      if (!r.errorRecord.empty()) ++expectedErrors_["ERROR " + r.errorRecord];
    }
    if (!answered(r.kind)) {
      awaitConsumed(r);
      return;
    }
    if (r.kind != Kind::Valid) {
      Bytes got = readReply(r.reply.size(), r);
      if (got != r.reply) {
        fail(std::string(kKindName[static_cast<std::size_t>(r.kind)]) + " request " + hex(r.frame) + ": expected " +
             hex(r.reply) + ", got " + hex(got));
      }
      return;
    }
    Bytes got = readReply(5 + 2 * static_cast<std::size_t>(r.quantity), r);
    std::string problem;
    if (got[0] != kUnit || got[1] != r.fc || got[2] != 2 * r.quantity) problem = "wrong header";
    else if (withCrc(Bytes(got.begin(), got.end() - 2)) != got) problem = "wrong CRC";
    for (int i = 0; problem.empty() && i < r.quantity; ++i) {
      auto v = static_cast<std::uint16_t>(got[3 + 2 * i] << 8 | got[4 + 2 * i]);
      problem = model_.check(r.arrayAddr + i, v);
      if (!problem.empty()) problem = "store index " + std::to_string(r.arrayAddr + i) + ": " + problem;
    }
    if (!problem.empty()) fail("read " + hex(r.frame) + " got " + hex(got) + ": " + problem);
    lastReply_ = std::move(got);
  }

  // After the changer has stopped, the newest values must reach the master:
  // the poller is still at work after all the requests.
  void awaitCatchUp() {
    auto deadline = Clock::now() + milliseconds(10000) + 50 * opt_.pollIntervalMs;
    for (;;) {
      bool all = true;
      for (auto [address, quantity] : {std::pair{1, 10}, std::pair{kStoreSize, 1}}) {
        Request r = Generator::read(0x03, address, quantity);
        exchange(r, false);
        for (int i = 0; i < quantity; ++i) {
          auto v = static_cast<std::uint16_t>(lastReply_[3 + 2 * i] << 8 | lastReply_[4 + 2 * i]);
          all = all && model_.caughtUp(r.arrayAddr + i, v);
        }
      }
      if (all) return;
      if (Clock::now() > deadline) fail("the newest device values did not reach the store: is the poller still polling?");
      std::this_thread::sleep_for(opt_.pollIntervalMs);  // one poll, then look again
    }
  }

  void expectNothingPending() {
    pollfd p{master_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      Bytes extra(512);
      ssize_t n = ::read(master_.get(), extra.data(), extra.size());
      extra.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      fail("unexpected bytes on the line after the last reply: " + hex(extra));
    }
  }

  void stopBridge() {
    bridge_.signal(SIGTERM);
    auto st = bridge_.wait(opt_.startTimeout + milliseconds(15000));
    if (!st) fail("the bridge did not stop after SIGTERM");
    log_->join();
    if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) fail("the bridge ended with " + describeStatus(*st));
    device_.closeIn();  // --control: the device ends when its input closes
    if (!device_.wait(milliseconds(10000))) device_.kill();
  }

  void report(double seconds, const Footprint& end) {
    long answeredCount = 0, droppedCount = 0;
    std::string kinds;
    for (std::size_t k = 0; k < kindCount_.size(); ++k) {
      (answered(static_cast<Kind>(k)) ? answeredCount : droppedCount) += kindCount_[k];
      kinds += std::string(k ? ", " : "") + kKindName[k] + " " + std::to_string(kindCount_[k]);
    }
    std::printf("soak: seed %llu; %ld requests in %.1f s (%.0f/s): %ld answered, %ld dropped\n",
                static_cast<unsigned long long>(opt_.seed), opt_.requests, seconds, opt_.requests / seconds,
                answeredCount, droppedCount);
    std::printf("soak: by kind: %s\n", kinds.c_str());
    std::printf("soak: device changed %ld times per register; bridge log %ld lines\n", changeRounds_, log_->lines());
    std::printf("soak: VmRSS %ld KiB at warm-up, %ld KiB at the end; descriptors %zu at warm-up, %zu at the end\n",
                warm_.rssKiB, end.rssKiB, warm_.fds, end.fds);
  }

  void checkFootprint(const Footprint& end) {
    if (end.fds != warm_.fds) {
      std::string list;
      for (const std::string& t : end.fdTargets) list += "  " + t + "\n";
      fail("descriptors went from " + std::to_string(warm_.fds) + " to " + std::to_string(end.fds) +
           "; open at the end:\n" + list);
    }
    if (opt_.rssCheck && end.rssKiB > warm_.rssKiB + opt_.rssToleranceKiB) {
      fail("resident memory grew by " + std::to_string(end.rssKiB - warm_.rssKiB) + " KiB (tolerance " +
           std::to_string(opt_.rssToleranceKiB) + " KiB)");
    }
  }

  void checkLog() {
    std::map<std::string, long> seen;
    for (const auto& [key, n] : log_->byLevel()) {
      if (key.rfind("ERROR ", 0) == 0 || key.rfind("WARN ", 0) == 0) seen[key] = n;
    }
    if (seen != expectedErrors_) {
      std::string diff;
      std::map<std::string, long> all = seen;
      all.insert(expectedErrors_.begin(), expectedErrors_.end());
      for (const auto& [key, n] : all) {
        long want = expectedErrors_.count(key) ? expectedErrors_.at(key) : 0;
        long got = seen.count(key) ? seen.at(key) : 0;
        if (want != got) diff += "  " + key + ": expected " + std::to_string(want) + ", logged " + std::to_string(got) + "\n";
      }
      fail("the bridge's ERROR and WARN records differ from what the requests call for:\n" + diff);
    }
    // One cycle under way and at most one more for a tick already due.
    if (log_->cyclesCutByStop() > 2) {
      fail(std::to_string(log_->cyclesCutByStop()) + " poll cycles failed with \"context canceled\" after the stop");
    }
    if (log_->byLevel()["INFO REV Ididiv Erirav stopped"] != 1) fail("no \"REV Ididiv Erirav stopped\" record");
  }

  Options opt_;
  Generator gen_;
  Model model_;
  harness::TempDir dir_;  // the bridge's working directory: no stray tervane.yaml
  Child device_, bridge_;
  std::optional<LineReader> deviceOut_;
  std::string devicePort_, slavePath_;
  fd::UniqueFd master_, slave_;
  std::optional<LogWatch> log_;
  ReadCounter rtuRead_;
  long consumed_ = 0;  // bytes written to the line, all of which the bridge must read
  Bytes lastReply_;
  std::array<long, static_cast<std::size_t>(Kind::Count)> kindCount_{};
  std::map<std::string, long> expectedErrors_;
  Footprint warm_;
  std::atomic<bool> stopChanger_{false};
  std::string changerError_;
  long changeRounds_ = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--requests N] [--seed S] [--bridge PATH] [--poll-interval D]\n"
               "            [--reply-timeout-ms N] [--start-timeout-ms N] [--no-rss-check]\n"
               "            [--rss-tolerance-kib N] [-- WRAPPER ARGS...]\n",
               why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  auto number = [&](int& i) {
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    char* end = nullptr;
    long long v = std::strtoll(argv[++i], &end, 10);
    if (*end != '\0' || v < 0) usage(std::string("bad number: ") + argv[i]);
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      o.wrapper.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "--requests") {
      o.requests = std::max(20LL, number(i));
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(number(i));
      o.seedGiven = true;
    } else if (a == "--bridge" && i + 1 < argc) {
      // The bridge runs in a directory of its own.
      o.bridge = std::filesystem::absolute(argv[++i]).string();
    } else if (a == "--poll-interval" && i + 1 < argc) {
      o.pollInterval = argv[++i];
      long ms = std::strtol(o.pollInterval.c_str(), nullptr, 10);
      if (o.pollInterval.size() < 3 || o.pollInterval.substr(o.pollInterval.size() - 2) != "ms" || ms <= 0) {
        usage("--poll-interval takes milliseconds, such as 10ms");
      }
      o.pollIntervalMs = milliseconds(ms);
    } else if (a == "--reply-timeout-ms") {
      o.replyTimeout = milliseconds(number(i));
    } else if (a == "--start-timeout-ms") {
      o.startTimeout = milliseconds(number(i));
    } else if (a == "--no-rss-check") {
      o.rssCheck = false;
    } else if (a == "--rss-tolerance-kib") {
      o.rssToleranceKiB = static_cast<long>(number(i));
    } else {
      usage("unknown option " + a);
    }
  }
  if (!o.seedGiven) o.seed = std::random_device{}();
  return o;
}

}  // namespace
}  // namespace tervane::soak

int main(int argc, char** argv) {
  using namespace tervane::soak;
  ::signal(SIGPIPE, SIG_IGN);  // a device that died shows as a failed write
  if (withCrc({1, 3, 0, 0, 0, 1}) != Bytes{1, 3, 0, 0, 0, 1, 0x84, 0x0A}) {
    std::fprintf(stderr, "soak: the master's own CRC is wrong\n");
    return 1;
  }
  Options opt = parse(argc, argv);
  Soak soak(opt);
  try {
    soak.run();
    return 0;
  } catch (const Failure& e) {
    std::fprintf(stderr, "soak: FAIL (seed %llu): %s\n", static_cast<unsigned long long>(opt.seed), e.what());
    soak.abandon();
    return 1;
  }
}
