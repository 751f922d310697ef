// The built bridge with a standard output that does not keep up: a pipe that
// is full before the bridge starts and is never drained, as behind a log
// reader that has stalled; a pipe drained slowly; a pseudo-terminal master
// whose slave nobody opened; a terminal of another user that nobody reads.
// The bridge still starts, its RTU side still answers (also after frames that
// it logs) at its own pace, its poller still refreshes the registers, and
// SIGTERM still ends it with status 0. Its last message ("Error: ...") starts
// a line of its own also after a log line that the write bound cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fd/unique_fd.h"
#include "tests/harness.h"
#include "tests/logline.h"
#include "tests/peers_util.h"

namespace tervane {
namespace {

using harness::Clock;
using harness::Exit;
using peers::kBound;
using std::chrono::milliseconds;

constexpr std::size_t kPage = 4096;

// The two ends of a pipe that the test has partly or wholly filled.
struct FullPipe {
  fd::UniqueFd r, w;
};

// A pipe of `size` bytes whose first `filled` bytes are 'x'.
FullPipe pipeOf(std::size_t size, std::size_t filled) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FullPipe p{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
  EXPECT_EQ(::fcntl(p.w.get(), F_SETPIPE_SZ, static_cast<int>(size)), static_cast<int>(size));
  const std::string fill(filled, 'x');
  EXPECT_EQ(::write(p.w.get(), fill.data(), fill.size()), static_cast<ssize_t>(filled));
  return p;
}

// A pipe of one page that holds a full page already, so that not one more
// byte fits until someone reads it.
FullPipe fullPipe() { return pipeOf(kPage, kPage); }

// Everything in the pipe, once its last writer has gone.
std::string readAll(const FullPipe& p) {
  std::string out;
  char buf[kPage];
  for (ssize_t n; (n = ::read(p.r.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A frame whose CRC does not match: the bridge logs "RTU decode error" at
// ERROR and does not answer.
const std::string kDamaged = peers::unhex("01 03 00 00 00 01 84 0B");

// Sends a damaged frame, then reads holding register 0 until the reply shows
// `value`. The damaged frame and the first read may reach the bridge as one
// frame, which gets no answer; the read is then sent again.
bool answersAfterADamagedFrame(peers::Pty& pty, int value) {
  const std::string request = peers::withCrc(peers::unhex("01 03 00 00 00 01"));
  std::string reply = peers::unhex("01 03 02");
  reply += static_cast<char>(value >> 8);
  reply += static_cast<char>(value & 0xFF);
  reply = peers::withCrc(reply);
  if (!pty.send(kDamaged).ok()) return false;
  const Clock::time_point deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    if (!pty.send(request).ok()) return false;
    // A reply shows an older value until the poll that brings `value`; a
    // request that joined the damaged frame gets none, so the wait is short.
    if (pty.receive(reply.size(), milliseconds(250)) == reply) return true;
  }
  return false;
}

TEST(OutputStallTest, TheBridgeAnswersAndStopsWhileStandardOutputIsNeverRead) {
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    harness::TempDir dir;
    auto device = peers::TcpDevice::start({.values = "1=5", .control = true});
    ASSERT_TRUE(device.ok()) << device.error().message();
    auto pty = peers::Pty::open();
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    FullPipe out = fullPipe();

    harness::Options o;
    o.cwd = dir.path();
    o.stdoutFd = out.w.get();
    auto started = harness::Process::start(
        harness::tervaneBinary(),
        {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(device->port()), "-tcp-registers=1", "-targets=0",
         "-rtu-port=" + pty->path(), "-poll-interval=100ms", std::string("-log-level=") + level},
        o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    harness::Process& bridge = started.value();

    // Past every start-up record: SIGTERM now stops the bridge in order.
    ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid())) << "stderr:\n" << bridge.err();
    // The RTU side answers after logging, and the poller keeps the register
    // up to date with the device.
    EXPECT_TRUE(answersAfterADamagedFrame(pty.value(), 5));
    ASSERT_TRUE(device->set(1, 6).ok());
    EXPECT_TRUE(answersAfterADamagedFrame(pty.value(), 6));

    ASSERT_TRUE(bridge.signal(SIGTERM));
    const std::optional<Exit> exit = bridge.wait(kBound);
    EXPECT_EQ(exit, (Exit{0, 0})) << "stderr:\n" << bridge.err();
    EXPECT_EQ(bridge.err(), "");
    if (!exit) continue;
    // Not one byte of a record got into the full pipe, not even part of a line.
    out.w.reset();
    EXPECT_EQ(readAll(out), std::string(kPage, 'x'));
  }
}

// A worker that fails ends the bridge with "Error: ..." on standard error,
// after the main thread has taken SIGINT and SIGTERM into its own hands;
// standard error shared with the stalled log pipe (2>&1) must not hold it.
TEST(OutputStallTest, AFailedWorkerEndsTheBridgeWhileBothOutputsAreNeverRead) {
  harness::TempDir dir;
  FullPipe out = fullPipe();
  harness::Options o;
  o.cwd = dir.path();
  o.stdoutFd = out.w.get();
  o.stderrToStdout = true;
  auto started = harness::Process::start(harness::tervaneBinary(),
                                         {"-tcp-ip=127.0.0.1", "-tcp-port=1", "-tcp-registers=1", "-targets=0",
                                          "-rtu-port=" + dir.path() + "/no-such-tty"},
                                         o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(started->wait(kBound), (Exit{1, 0}));
}

// A log reader in a thread of its own: it takes what the bridge wrote to a
// pipe or stream socket in portions of `portion` bytes at most, pausing
// `pause` after each, and keeps it. It starts once `start` says so and reads
// until the last writer has gone; once finish() is called, without pauses.
class LogReader {
 public:
  LogReader(fd::UniqueFd r, std::size_t portion, milliseconds pause, std::function<void(int)> start = nullptr)
      : r_(std::move(r)), thread_([this, portion, pause, start = std::move(start)] {
          if (start) start(r_.get());
          std::string buf(portion, '\0');
          for (ssize_t n; (n = ::read(r_.get(), buf.data(), buf.size())) > 0;) {
            {
              std::lock_guard<std::mutex> lock(mu_);
              text_.append(buf.data(), static_cast<std::size_t>(n));
            }
            if (!hurry_.load()) std::this_thread::sleep_for(pause);
          }
        }) {}
  ~LogReader() { finish(); }

  // Waits until the last writer has gone and everything is read; the text.
  const std::string& finish() {
    hurry_ = true;
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  fd::UniqueFd r_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> hurry_{false};
  std::thread thread_;
};

// Every line of `text` after `prefix` parses as a log record, the last one
// ended too; otherwise the first line that does not.
std::optional<std::string> strayLine(const std::string& text, std::size_t prefix) {
  std::size_t start = prefix;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    if (!logline::parse(line).ok()) return line.substr(0, 200);
  }
  if (start != text.size()) return "unended: " + text.substr(start, 200);
  return std::nullopt;
}

const std::string kRead = peers::withCrc(peers::unhex("01 03 00 00 00 01"));
// Holding register 0 before any poll: the start-up value 1000 of target 0.
const std::string kStartUpValue = peers::withCrc(peers::unhex("01 03 02 03 E8"));

// How many reads of register 0 the bridge answers back to back within
// `window`, `enough` at most; every reply must be the right one.
int answeredWithin(peers::Pty& pty, milliseconds window, int enough) {
  int answered = 0;
  for (const Clock::time_point end = Clock::now() + window; Clock::now() < end && answered < enough; ++answered) {
    if (!pty.send(kRead).ok()) return answered;
    const std::string reply = pty.receive(kStartUpValue.size());
    EXPECT_EQ(peers::hex(reply), peers::hex(kStartUpValue)) << "after " << answered << " replies";
    if (reply != kStartUpValue) return answered;
  }
  return answered;
}

class SlowOutputTest : public peers::QuietBridgeTest {
 protected:
  // A quiet bridge at level debug, which logs every RTU request and every
  // register read, on the serial line `rtuPort` with `o` for standard output,
  // run by `program` with `before` ahead of the bridge's arguments if given.
  harness::Process startDebugBridge(const std::string& rtuPort, harness::Options o, std::string program = "",
                                    std::vector<std::string> before = {}) {
    std::vector<std::string> args = std::move(before);
    if (program.empty()) program = harness::tervaneBinary();
    for (std::string& a : peers::quietBridgeArgs(refusedPort, rtuPort)) args.push_back(std::move(a));
    args.push_back("-log-level=debug");
    o.cwd = dir.path();
    auto started = harness::Process::start(program, args, o);
    EXPECT_TRUE(started.ok()) << started.error().message();
    return std::move(started).value();
  }

  // The bridge answers at its own pace, which behind a reader that never
  // reads is thousands of requests a second (the benchmark tells): kFloor
  // reads back to back within kWindow, a tenth of that pace or less. Then it
  // stops on SIGTERM with status 0 and nothing on standard error.
  static constexpr milliseconds kWindow{4000};
  static constexpr int kFloor = 400;
  static void expectItsPaceAndAStop(harness::Process& bridge, peers::Pty& pty) {
    ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid())) << "stderr:\n" << bridge.err();
    const int answered = answeredWithin(pty, kWindow, kFloor);
    EXPECT_GE(answered, kFloor) << "answered in " << kWindow.count() << " ms";
    ASSERT_TRUE(bridge.signal(SIGTERM));
    EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << "stderr:\n" << bridge.err();
    EXPECT_EQ(bridge.err(), "");
  }

  // The bridge answers `count` reads in a row, then stops on SIGTERM with
  // status 0 and nothing on standard error.
  static void expectAnswersAndStops(harness::Process& bridge, peers::Pty& pty, int count) {
    ASSERT_TRUE(peers::awaitSignalsHeld(bridge.pid())) << "stderr:\n" << bridge.err();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(pty.send(kRead).ok());
      ASSERT_EQ(peers::hex(pty.receive(kStartUpValue.size())), peers::hex(kStartUpValue)) << "read " << i;
    }
    ASSERT_TRUE(bridge.signal(SIGTERM));
    EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << "stderr:\n" << bridge.err();
    EXPECT_EQ(bridge.err(), "");
  }
};

// A reader that drains 2 KiB every 0.2 s (10 KB/s) is slower than the
// records of a bridge at level debug that answers back to back. Once a line
// has been dropped, the bridge no longer waits for that reader's room, so it
// answers at its own pace, not at the reader's (a few dozen requests a
// second).
TEST_F(SlowOutputTest, ASlowlyDrainedLogPipeDoesNotSetThePaceOfTheRtuSide) {
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  FullPipe out = pipeOf(kPage, 0);
  LogReader reader(std::move(out.r), 2048, milliseconds(200));
  harness::Options o;
  o.stdoutFd = out.w.get();
  harness::Process bridge = startDebugBridge(pty->path(), o);
  out.w.reset();
  expectItsPaceAndAStop(bridge, pty.value());
  // Lines dropped, but none cut or joined.
  EXPECT_EQ(strayLine(reader.finish(), 0), std::nullopt);
}

// A journal reads a service's standard output from a stream socket; one
// that takes 150 bytes every 45 ms makes room for a record now and then, each
// time just before a record would give up on it as stalled. Once the waits
// for that room have added up, the bridge no longer waits for it, and
// answers at the pace it has behind a reader that never reads, as for the
// slowly drained pipe above, while its polls succeed and log too.
TEST_F(SlowOutputTest, ASlowlyReadLogSocketDoesNotSetThePaceOfTheRtuSide) {
  auto device = peers::TcpDevice::start({.values = "1=1000"});  // the start-up value: every reply is the same
  ASSERT_TRUE(device.ok()) << device.error().message();
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fd::UniqueFd journal(fds[0]), out(fds[1]);
  LogReader reader(std::move(journal), 150, milliseconds(45));
  harness::Options o;
  o.stdoutFd = out.get();
  auto started = peers::startBridgeWith(
      dir,
      {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(device->port()), "-tcp-registers=1", "-targets=0",
       "-rtu-port=" + pty->path(), "-poll-interval=100ms", "-log-level=debug"},
      o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();
  out.reset();
  expectItsPaceAndAStop(bridge, pty.value());
  const std::string& text = reader.finish();
  EXPECT_EQ(strayLine(text, 0), std::nullopt);
  EXPECT_NE(text.find(" msg=\"TCP read successful\" "), std::string::npos) << "no poll succeeded";
}

// A pseudo-terminal master whose slave nobody opened takes some 17 KB and
// then no more, and opening it anew would make another terminal.
TEST_F(SlowOutputTest, APseudoTerminalMasterThatNobodyReadsNeitherHoldsNorHangsTheBridge) {
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  fd::UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  harness::Options o;
  o.stdoutFd = master.get();
  harness::Process bridge = startDebugBridge(pty->path(), o);
  expectAnswersAndStops(bridge, pty.value(), 200);
}

// Fills the terminal whose slave is `slave` through a description of the
// test's own until it takes no more, then reads `room` bytes on `master`: a
// terminal that holds unread output and has a little room left. Poll then
// reports room, while a write longer than that room takes only part of it.
void fillTerminal(int slave, int master, std::size_t room) {
  const std::string path = "/proc/self/fd/" + std::to_string(slave);
  const fd::UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(own.valid());
  const std::string line(199, 'x');
  // The line discipline takes more for a moment after it first refuses.
  for (pollfd p{own.get(), POLLOUT, 0}; ::write(own.get(), line.data(), line.size()) > 0 || ::poll(&p, 1, 200) > 0;) {
  }
  std::string buf(room, '\0');
  ASSERT_EQ(::read(master, buf.data(), buf.size()), static_cast<ssize_t>(room));
}

// The path of a link to `target` in `dir`, a thousand bytes long, so that the
// bridge's first record, which names it, is longer than that.
std::string longLinkTo(const harness::TempDir& dir, const std::string& target) {
  std::string path = dir.path();
  for (int i = 0; i < 3; ++i) {
    path += "/" + std::string(250, static_cast<char>('a' + i));
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
  path += "/" + std::string(250, 'l');
  EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  return path;
}

// A supervisor that runs the bridge as another user on its own terminal
// (setpriv, sudo -u) leaves it a terminal that it may not open anew. Nobody
// reads it here, and it has less room left than the bridge's first record.
TEST_F(SlowOutputTest, ATerminalOfAnotherUserThatNobodyReadsNeitherHoldsNorHangsTheBridge) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the bridge as nobody on root's terminal";
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  // The serial line and the working directory are the bridge's to use.
  ASSERT_EQ(::chmod(pty->path().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int m = -1, s = -1;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  const fd::UniqueFd master(m), slave(s);
  struct stat st {};
  ASSERT_EQ(::fstat(slave.get(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 0006, 0u) << "the terminal must be closed to others";
  fillTerminal(slave.get(), master.get(), 768);
  harness::Options o;
  o.stdoutFd = slave.get();
  harness::Process bridge =
      startDebugBridge(longLinkTo(dir, pty->path()), o, "/usr/bin/setpriv",
                       {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", harness::tervaneBinary()});
  expectAnswersAndStops(bridge, pty.value(), 200);
}

// With 2>&1, a long record that the write bound cuts short (the reader drains
// only after 0.6 s) is finished before "Error: ..." follows it, so the
// message starts a line of its own. The pipe has one page free; the serial
// device's path of 4500 bytes makes both the first record and the error
// longer than that page.
TEST(OutputStallTest, TheLastMessageStartsALineAfterARecordCutShort) {
  harness::TempDir dir;
  FullPipe out = pipeOf(2 * kPage, kPage);
  const std::string longPort = dir.path() + "/" + std::string(4500, 'p');
  // Waits until the bridge has filled the pipe, then leaves it full for
  // longer than the bound, as a reader that is slow to resume.
  LogReader reader(std::move(out.r), kPage, milliseconds(0), [](int r) {
    for (int queued = 0; ::ioctl(r, FIONREAD, &queued) == 0 && queued < static_cast<int>(2 * kPage);) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Past the record's bound, however late this thread runs, and well within
    // the last message's own bound, which starts once the record has given up.
    std::this_thread::sleep_for(milliseconds(600));
  });
  harness::Options o;
  o.cwd = dir.path();
  o.stdoutFd = out.w.get();
  o.stderrToStdout = true;
  auto started = harness::Process::start(
      harness::tervaneBinary(),
      {"-tcp-ip=127.0.0.1", "-tcp-port=1", "-tcp-registers=1", "-targets=0", "-rtu-port=" + longPort}, o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  out.w.reset();
  EXPECT_EQ(started->wait(kBound), (Exit{1, 0}));

  const std::string& text = reader.finish();
  ASSERT_EQ(text.substr(0, kPage), std::string(kPage, 'x'));
  const std::size_t error = text.find("Error: RTU server failed: ");
  ASSERT_NE(error, std::string::npos) << text.substr(0, 300);
  EXPECT_EQ(text[error - 1], '\n') << text.substr(error - 100, 200);
  // What came before the message is whole records, the cut one included.
  EXPECT_EQ(strayLine(text.substr(0, error), kPage), std::nullopt);
  EXPECT_NE(text.find(" rtu_port=" + longPort + " "), std::string::npos);
}

// A tmpfs of a few pages mounted on `path` for the life of this object
// (root only); unmounted, with what it holds, when destroyed.
class SmallFileSystem {
 public:
  SmallFileSystem(std::string path, std::size_t bytes) : path_(std::move(path)) {
    EXPECT_EQ(::mkdir(path_.c_str(), 0755), 0);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Blocks free for an unprivileged writer.
  std::uint64_t freeBlocks() const {
    struct statvfs st {};
    return ::statvfs(path_.c_str(), &st) == 0 ? st.f_bavail : 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Standard output appended to a file on a file system that fills up: the
// record being written when it fills goes out in part and the write fails
// with ENOSPC, and so does every record after it while nothing is freed.
// Once another file is removed, the rest of the cut record goes out first,
// so each record after it starts a line of its own.
TEST(OutputStallTest, ARecordCutByAFullFileSystemIsFinishedOnceThereIsRoomAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  harness::TempDir dir;
  const std::string fsPath = dir.path() + "/fs";
  const SmallFileSystem fs(fsPath, 16 * kPage);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  const std::string filler = fsPath + "/filler";
  {
    const fd::UniqueFd f(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string bytes(10 * kPage, 'f');
    ASSERT_EQ(::write(f.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  const std::string logPath = fsPath + "/tervane.log";
  const fd::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(log.valid());
  auto refused = peers::freePort();
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  auto pty = peers::Pty::open();
  ASSERT_TRUE(pty.ok()) << pty.error().message();

  harness::Options o;
  o.stdoutFd = log.get();
  // A failed poll every 10 ms: records keep coming.
  auto started = peers::startBridgeWith(dir,
                                        {"-tcp-ip=127.0.0.1", "-tcp-port=" + std::to_string(refused.value()),
                                         "-tcp-registers=1", "-targets=0", "-rtu-port=" + pty->path(),
                                         "-poll-interval=10ms"},
                                        o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  harness::Process& bridge = started.value();

  // Full: no block left, and the log's last page used to its end, by the
  // part of a record that fitted (or, rarely, by a record that ended there).
  auto logSize = [&] {
    struct stat st {};
    return ::fstat(log.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  };
  const Clock::time_point deadline = Clock::now() + kBound;
  while ((fs.freeBlocks() > 0 || logSize() % kPage != 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const std::size_t full = logSize();
  ASSERT_TRUE(fs.freeBlocks() == 0 && full % kPage == 0) << "the file system did not fill up";

  // Room again, as after a log rotation: a few more records come.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  while (logSize() < full + 2 * kPage && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GE(logSize(), full + 2 * kPage) << "no records after room came back";
  ASSERT_TRUE(bridge.signal(SIGTERM));
  EXPECT_EQ(bridge.wait(kBound), (Exit{0, 0})) << "stderr:\n" << bridge.err();

  // Whole records, one per line; the file system may have filled up again by
  // the end, so the last line may be cut for good.
  const std::string text = harness::readFile(logPath);
  ASSERT_GT(text.size(), full);
  EXPECT_EQ(strayLine(text.substr(0, text.rfind('\n') + 1), 0), std::nullopt);
}

}  // namespace
}  // namespace tervane
