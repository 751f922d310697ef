// Test harness: runs the built tervane binary (or any program) as a user
// would, in a directory of its own, and watches what it prints.
//
// - TempDir: a fresh directory per case, removed with its contents, so that
//   no stray tervane.yaml of the working directory is ever read.
// - run(): start a program, capture standard output and standard error
//   completely, and wait for its exit, all within one bound.
// - Process: a long-running child whose standard output is read line by line
//   against a deadline, which can be sent signals and whose exit is awaited
//   with a bound. A child still running when its Process is destroyed is
//   killed (SIGKILL) and reaped, so no test leaves a process behind.
//
// Every wait is bounded and none sleeps for readiness: the harness polls the
// child's pipes and a pidfd, so it wakes as soon as something happens.
// Children start with an empty signal mask and default signal dispositions,
// standard input from /dev/null (or a pipe that the test writes, with
// Options::stdinPipe), no descriptor but 0, 1 and 2 (whatever the test
// program inherited or holds), and the parent's environment plus `env`.
//
// Thread safety: none; each object belongs to one test thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/fd/unique_fd.h"

namespace tervane::harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Path of the built tervane binary.
std::string tervaneBinary();

// A directory under $TMPDIR (or /tmp), removed recursively on destruction.
class TempDir {
 public:
  TempDir();  // aborts the test program when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes `content` to path()/name (created or truncated) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  // Binds a Unix socket at path()/name: a file with a status that open(2)
  // refuses, even for root. Returns the socket, or an invalid descriptor.
  fd::UniqueFd bindSocket(std::string_view name) const;

 private:
  std::string path_;
};

struct Options {
  std::string cwd;                   // working directory; empty keeps the parent's
  std::vector<std::string> env;      // "NAME=value" entries added to (or replacing in) the parent's
  std::optional<std::string> argv0;  // the child's argv[0]; the program path when unset
  milliseconds timeout{10000};       // for run(): the whole run, output and exit included
  bool stdinPipe = false;            // Process only: standard input is a pipe fed by writeStdin()
  std::vector<int> closedStdFds;     // standard descriptors (0, 1, 2) the child starts without
  // The child's soft limit on descriptors (RLIMIT_NOFILE). The test program
  // holds it for the moment of the spawn, so no other thread of the test may
  // open descriptors meanwhile.
  std::optional<rlim_t> fdLimit;
  int stdoutFd = -1;                 // when set, the child's standard output (borrowed), which the
                                     // harness never reads: lines() stays empty
  bool stderrToStdout = false;       // the child's standard error is its standard output (2>&1); err() stays empty
};

// How a child ended.
struct Exit {
  int code = -1;   // exit status, -1 when it was killed by a signal
  int signal = 0;  // the terminating signal, 0 when it exited
  bool operator==(const Exit&) const = default;
};

struct RunResult {
  Exit exit;
  bool timedOut = false;  // the bound passed; the child was killed with SIGKILL
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

// Runs `program` with `args` until it exits and both its output pipes are
// closed, or until options.timeout. Fails only when the child cannot be
// started.
errors::Result<RunResult> run(const std::string& program, const std::vector<std::string>& args,
                              const Options& options = {});

// The whole of a file such as /proc/PID/stat, read with read(2) until its
// end; empty when it cannot be opened.
std::string readFile(const std::string& path);

// Waits until the task whose /proc directory is `procDir` ("/proc/PID" for a
// single-threaded child, "/proc/self/task/TID" for a thread of the test) is
// blocked inside system call `nr` (a number from <sys/syscall.h>, such as
// SYS_openat), as its syscall file shows: an open that waits for a FIFO's
// writer, for instance. False once the task has ended (its directory is gone
// or it is a zombie) or `timeout` has passed.
bool awaitBlockedInSyscall(const std::string& procDir, long nr, milliseconds timeout);

// A child that keeps running while the test talks to it.
class Process {
 public:
  // Starts the child. Fails when it cannot be started.
  static errors::Result<Process> start(const std::string& program, const std::vector<std::string>& args,
                                       const Options& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }

  // Reads standard output until a complete line satisfies `match` or the
  // timeout passes; returns that line (without its line feed), or nullopt on
  // timeout or when the output ends first. Lines read on the way are kept in
  // lines(); standard error is collected meanwhile, so the child never
  // blocks on a full pipe.
  std::optional<std::string> waitForLine(const std::function<bool(std::string_view)>& match, milliseconds timeout);
  // waitForLine for a line containing `needle`.
  std::optional<std::string> waitForLineContaining(std::string_view needle, milliseconds timeout);

  // Sends `sig` to the child. False when it could not be sent (already reaped).
  bool signal(int sig);

  // With Options::stdinPipe: writes all of `text` to the child's standard
  // input. Fails when there is no such pipe or the child no longer reads it
  // (the broken pipe is reported, never raised as a signal in the test).
  errors::Result<void> writeStdin(std::string_view text);
  // Closes the child's standard input, so that it sees the end of its input.
  void closeStdin() { in_.reset(); }

  // Waits for the child's exit within the bound, collecting the rest of both
  // outputs. nullopt when it is still running after `timeout`.
  std::optional<Exit> wait(milliseconds timeout);

  // True once the child has exited and both its pipes have been read to the end.
  bool finished() const { return exit_.has_value() && !out_.valid() && !errPipe_.valid(); }

  // The complete lines of standard output seen so far, and everything on
  // standard error so far (after the last wait or waitForLine).
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& err() const { return err_; }
  // Everything on standard output so far, partial last line included.
  const std::string& out() const { return outText_; }

 private:
  Process() = default;
  // Reads what is available on either pipe, waiting up to `deadline` for
  // something to happen; false when nothing more can come (both pipes closed).
  bool pump(Clock::time_point deadline);
  void takeLines();
  // Kills and reaps a child still running.
  void kill();

  pid_t pid_ = -1;
  fd::UniqueFd pidfd_;
  fd::UniqueFd out_;
  fd::UniqueFd errPipe_;
  fd::UniqueFd in_;  // write end of the child's standard input, with Options::stdinPipe
  std::string outText_;
  std::string partial_;  // standard output after the last line feed
  std::vector<std::string> lines_;
  std::size_t nextLine_ = 0;  // first line not yet offered to waitForLine
  std::string err_;
  std::optional<Exit> exit_;
};

}  // namespace tervane::harness
