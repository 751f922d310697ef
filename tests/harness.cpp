/*
 * Starts child programs with posix_spawn for tests and collects what they print, with small
 * helpers for temporary directories and for reading /proc. Process::start sets up the child's
 * descriptors: pipes for standard output and error, and optionally for standard input. It also
 * resets the child's signal state and merges its environment, then keeps the read ends and a
 * pidfd. pump is the one place that waits: it polls the open pipes and the pidfd, appends what it
 * reads to the output and error buffers, splits standard output into lines, and reaps the child
 * once it has exited. waitForLine, wait and run all loop over pump against a single deadline.
 * kill, called on move assignment and destruction, kills and reaps any child not yet reaped.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

// POSIX leaves this declaration to the program; childEnv copies the parent's environment from it.
extern char** environ;

namespace tervane::harness {
namespace {

// Without a pidfd (a kernel before 5.3), the child's exit is checked at
// this interval instead of being waited for.
constexpr milliseconds kExitCheck{5};

// The child's environment: the parent's, with `extra` added or replacing
// entries of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& add : extra) {
    // The name keeps its '=', so "HARNESS_X=2" removes "HARNESS_X=..." but not "HARNESS_XY=...".
    // Earlier extras are already in env, so with {"HARNESS_X=1", "HARNESS_X=2"} only the last
    // entry remains, as the Run test checks.
    std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(add);
  }
  return env;
}

// Pointers into `strings`, ended by a null pointer as argv and envp need; they stay valid only
// while `strings` lives unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A normal exit gives {code, 0} and a death by signal gives {-1, signal}; any other status gives
// the default Exit of {-1, 0}.
Exit decodeStatus(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

// Rounds up, so 2.3 ms left gives 3 and poll never wakes just before the deadline. A passed
// deadline gives 0, so poll only checks. The clamp to one hour keeps the value inside poll's int.
int pollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Spawn attributes that give the child a clean signal state whatever the
// test program has blocked or ignored.
class SpawnAttr {
 public:
  // The child gets an empty mask and the default action for the listed signals. Setting the
  // defaults matters because an ignored disposition survives exec, so a SIGTERM the test ignores
  // would otherwise stay ignored in the child.
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns a posix_spawn file-actions list and destroys it with the object, so each return path of
// Process::start frees it.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Both ends are close-on-exec, so the child receives an end only through a dup2 action, which
// clears the flag on the copy.
errors::Result<std::pair<fd::UniqueFd, fd::UniqueFd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::FromErrno("pipe2", errno);
  return std::pair{fd::UniqueFd(p[0]), fd::UniqueFd(p[1])};
}

}  // namespace

std::string tervaneBinary() { return TERVANE_BINARY; }

// mkdtemp replaces the XXXXXX in templ in place and creates the directory with mode 0700; an empty
// TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tervane-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in a destructor; such a failure
  // leaves the directory behind without notice.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

// The path must fit sun_path with its terminating NUL, so a path of sizeof sun_path characters or
// more is refused before bind. That refusal, a failed socket and a failed bind each give an
// invalid descriptor.
fd::UniqueFd TempDir::bindSocket(std::string_view name) const {
  const std::string p = file(name);
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!s.valid() || p.size() >= sizeof addr.sun_path) return fd::UniqueFd();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fd::UniqueFd();
  return s;
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string p = file(name);
  fd::UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.valid()) {
    std::perror(p.c_str());
    std::abort();
  }
  // write may take only part of the content, so the loop writes the rest and retries on EINTR; any
  // other failure aborts the test program.
  while (!content.empty()) {
    ssize_t n = ::write(f.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror(p.c_str());
      std::abort();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return p;
}

errors::Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args,
                                       const Options& options) {
  std::optional<std::pair<fd::UniqueFd, fd::UniqueFd>> outPipe;
  if (options.stdoutFd < 0) {
    auto made = makePipe();
    if (!made.ok()) return made.error();
    outPipe = std::move(made).value();
  }
  // The standard-error pipe is made even with stderrToStdout. Its write end then reaches no child
  // descriptor and is closed in the parent after the spawn, so pump reads EOF from it at once and
  // err() stays empty.
  auto errPipe = makePipe();
  if (!errPipe.ok()) return errPipe.error();
  std::optional<std::pair<fd::UniqueFd, fd::UniqueFd>> inPipe;
  if (options.stdinPipe) {
    auto made = makePipe();
    if (!made.ok()) return made.error();
    inPipe = std::move(made).value();
  }

  // The pipes first, then everything else closed, and only then /dev/null
  // opened: under a low descriptor limit the open needs a low free number.
  FileActions fa;
  // The standard-output action comes before the standard-error one, so that with stderrToStdout
  // descriptor 2 copies the already redirected descriptor 1.
  if (inPipe) posix_spawn_file_actions_adddup2(fa.get(), inPipe->first.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(fa.get(), outPipe ? outPipe->second.get() : options.stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(fa.get(), options.stderrToStdout ? STDOUT_FILENO : errPipe->second.get(),
                                   STDERR_FILENO);
  // Closes every child descriptor above 2, including the original pipe numbers and whatever the
  // test program holds.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
  if (!inPipe) posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // These run after the dup2 and /dev/null actions, so a descriptor listed here starts closed even
  // though a pipe or /dev/null was first put on it.
  for (int fd : options.closedStdFds) posix_spawn_file_actions_addclose(fa.get(), fd);
  // An empty cwd adds no action, so the child keeps the parent's working directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd.c_str());
  SpawnAttr attr;

  // argv[0] is argv0 when set, else the program path; args follow it.
  std::vector<std::string> argvStrings{options.argv0.value_or(program)};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnv(options.env);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  // posix_spawn has no limit action: the child inherits the test program's
  // own limit, lowered for the moment of the spawn.
  struct rlimit saved {};
  if (options.fdLimit) {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return errors::FromErrno("getrlimit", errno);
    struct rlimit lowered = saved;
    lowered.rlim_cur = *options.fdLimit;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return errors::FromErrno("setrlimit", errno);
  }
  Process p;
  // posix_spawn returns its error number rather than setting errno, so rc is passed to FromErrno;
  // a missing program yields "spawn /nonexistent/program: no such file or directory".
  int rc = ::posix_spawn(&p.pid_, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  // The limit is restored whether or not the spawn succeeded. Only the soft limit was lowered, and
  // the child keeps the lowered value.
  if (options.fdLimit) ::setrlimit(RLIMIT_NOFILE, &saved);
  if (rc != 0) {
    // pid_ is reset so that p's destructor, through kill(), neither signals nor waits on whatever
    // value the failed spawn left there.
    p.pid_ = -1;
    return errors::FromErrno("spawn " + program, rc);
  }
  if (outPipe) p.out_ = std::move(outPipe->first);
  p.errPipe_ = std::move(errPipe->first);
  // The write ends belong to the child now; keeping them would hide its EOF.
  outPipe.reset();
  errPipe->second.reset();
  if (inPipe) p.in_ = std::move(inPipe->second);
  // When pidfd_open fails, pidfd_ stays invalid and pump falls back to trying waitpid every
  // kExitCheck.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid_, 0));
  if (pidfd >= 0) p.pidfd_.reset(pidfd);
  return p;
}

// pid_ defaults to -1, so the kill() inside the assignment does nothing for this new object.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

// First kills and reaps this object's own child, then takes over other's. Setting other.pid_ to -1
// keeps other's destructor away from the child that moved.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    out_ = std::move(other.out_);
    errPipe_ = std::move(other.errPipe_);
    in_ = std::move(other.in_);
    outText_ = std::move(other.outText_);
    partial_ = std::move(other.partial_);
    lines_ = std::move(other.lines_);
    nextLine_ = other.nextLine_;
    err_ = std::move(other.err_);
    exit_ = other.exit_;
  }
  return *this;
}

Process::~Process() { kill(); }

// SIGKILL cannot be caught, so the blocking waitpid returns once the child is gone, retrying on
// EINTR. Recording exit_ makes a second call, and signal(), do nothing.
void Process::kill() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = decodeStatus(status);
  }
}

// Nothing is sent once exit_ is set: after the child has been reaped, its pid may belong to
// another process.
bool Process::signal(int sig) { return pid_ > 0 && !exit_ && ::kill(pid_, sig) == 0; }

errors::Result<void> Process::writeStdin(std::string_view text) {
  if (!in_.valid()) return errors::New("write to standard input: no pipe");
  // A child that has gone makes the write raise SIGPIPE; keep it blocked on
  // this thread and swallow the pending signal, so the test sees EPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // The mask is changed for this thread only and restored before returning.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  int failure = 0;
  while (!text.empty()) {
    ssize_t n = ::write(in_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only an EPIPE leaves a SIGPIPE pending. A zero timeout lets sigtimedwait take that signal
  // without waiting, so restoring the old mask cannot deliver it.
  if (failure == EPIPE) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failure != 0) return errors::FromErrno("write to standard input", failure);
  return errors::Ok();
}

// Moves each complete line of partial_ into lines_ and keeps the text after the last line feed;
// for example, "a\nbc" yields the line "a" and leaves "bc".
void Process::takeLines() {
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines_.push_back(partial_.substr(start, nl - start));
  }
  partial_.erase(0, start);
}

bool Process::pump(Clock::time_point deadline) {
  pollfd fds[3];
  nfds_t n = 0;
  int outIdx = -1, errIdx = -1, pidIdx = -1;
  if (out_.valid()) {
    outIdx = static_cast<int>(n);
    fds[n++] = {out_.get(), POLLIN, 0};
  }
  if (errPipe_.valid()) {
    errIdx = static_cast<int>(n);
    fds[n++] = {errPipe_.get(), POLLIN, 0};
  }
  if (!exit_ && pidfd_.valid()) {
    pidIdx = static_cast<int>(n);
    fds[n++] = {pidfd_.get(), POLLIN, 0};
  }
  // With the child reaped and both pipes closed there is nothing to poll, so pump reports that
  // nothing more can come.
  if (n == 0 && exit_) return false;

  int timeout = pollTimeout(deadline);
  // Without a pidfd nothing wakes poll when the child exits, so the wait is cut to kExitCheck and
  // waitpid is tried after each one.
  if (!exit_ && !pidfd_.valid()) timeout = std::min<int>(timeout, static_cast<int>(kExitCheck.count()));
  int ready = ::poll(fds, n, timeout);
  // An interrupted poll counts as progress so the caller loops again; any other poll error ends
  // the caller's wait.
  if (ready < 0) return errno == EINTR;

  char buf[65536];
  // At most one read of up to 64 KiB per ready pipe per call. EOF, or any error other than EINTR,
  // closes the pipe, which is how pump and finished() learn that the output has ended.
  auto drain = [&](int idx, fd::UniqueFd& f, std::string& sink) {
    if (idx < 0 || fds[idx].revents == 0) return;
    ssize_t got = ::read(f.get(), buf, sizeof buf);
    if (got > 0) {
      sink.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      f.reset();
    }
  };
  std::size_t before = outText_.size();
  drain(outIdx, out_, outText_);
  // Only the bytes read in this call go to partial_, so outText_ keeps everything while partial_
  // keeps only the unfinished line.
  partial_.append(outText_, before, std::string::npos);
  takeLines();
  drain(errIdx, errPipe_, err_);

  // With a pidfd, waitpid runs only once the pidfd reports the exit; without one it runs on every
  // call, and WNOHANG keeps it from blocking on a running child.
  if (!exit_ && (pidIdx < 0 || fds[pidIdx].revents != 0)) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) exit_ = decodeStatus(status);
  }
  // The pipes can close before the exit is seen, or still hold output after it, so either
  // condition keeps the caller pumping.
  return out_.valid() || errPipe_.valid() || !exit_;
}

std::optional<std::string> Process::waitForLine(const std::function<bool(std::string_view)>& match,
                                                milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // Lines are offered from nextLine_, so each line reaches a matcher only once over successive
    // calls, and the matching line is skipped by the next call.
    for (; nextLine_ < lines_.size(); ++nextLine_) {
      if (match(lines_[nextLine_])) return lines_[nextLine_++];
    }
    // A closed standard output means no more lines can arrive; this also holds when stdoutFd was
    // given, since no pipe exists then.
    if (!out_.valid() || Clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

std::optional<std::string> Process::waitForLineContaining(std::string_view needle, milliseconds timeout) {
  return waitForLine([needle](std::string_view line) { return line.find(needle) != std::string_view::npos; }, timeout);
}

// Loops until the child is reaped and both pipes reach EOF, since a child can exit before its last
// output is read. After the timeout it returns exit_ as it stands, so a reaped exit can come back
// while finished() is still false.
std::optional<Exit> Process::wait(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while ((!exit_ || out_.valid() || errPipe_.valid()) && Clock::now() < deadline) {
    if (!pump(deadline)) break;
  }
  return exit_;
}

std::string readFile(const std::string& path) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!f.valid()) return text;
  char buf[4096];
  // Stops at the first read that returns 0 or fails, EINTR included, keeping what was read before.
  for (ssize_t n; (n = ::read(f.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

bool awaitBlockedInSyscall(const std::string& procDir, long nr, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // The state follows the command name, which may itself hold spaces and
    // parentheses, so it is read after the last ')'.
    const std::string stat = readFile(procDir + "/stat");
    const std::size_t close = stat.rfind(')');
    // The state letter sits two characters after the last ')', so "123 (a b) S ..." gives 'S'. A
    // missing file reads as empty text and also gives false.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    // "NR ARGS... SP PC" while blocked in a call, "running" while running.
    const std::string call = readFile(procDir + "/syscall");
    // strtol parses the leading call number and stops at the first space.
    if (!call.empty() && call != "running\n" && std::strtol(call.c_str(), nullptr, 10) == nr) return true;
    // The kernel offers no event for a task going to sleep; look again shortly.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// Waits within options.timeout; if the run has not finished, the child gets SIGKILL and up to 5 s
// more for its exit and remaining output. A child never reaped leaves the default Exit{-1, 0}.
errors::Result<RunResult> run(const std::string& program, const std::vector<std::string>& args,
                              const Options& options) {
  auto started = Process::start(program, args, options);
  if (!started.ok()) return started.error();
  Process p = std::move(started).value();
  RunResult r;
  std::optional<Exit> exit = p.wait(options.timeout);
  // An exit with output still unread counts as unfinished too: the test
  // could not see all of it.
  if (!p.finished()) {
    r.timedOut = true;
    p.signal(SIGKILL);
    exit = p.wait(milliseconds(5000));
  }
  r.exit = exit.value_or(Exit{});
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace tervane::harness
