// The harness itself, against /bin/sh: what the system tests rely on.
#include "tests/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace tervane::harness {
namespace {

using std::chrono::seconds;

// The two HARNESS_X entries show a later extra replacing an earlier one, and pwd shows that cwd
// took effect.
TEST(Run, CapturesBothOutputsExitStatusDirectoryAndEnvironment) {
  TempDir dir;
  Options o;
  o.cwd = dir.path();
  o.env = {"HARNESS_X=1", "HARNESS_X=2"};
  auto r = run("/bin/sh", {"-c", "pwd; echo \"$HARNESS_X\"; echo err >&2; exit 3"}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit, (Exit{3, 0}));
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->out, dir.path() + "\n2\n");
  EXPECT_EQ(r->err, "err\n");
}

// Each 300000-byte stream far exceeds a pipe's usual capacity, so the child would block on
// whichever pipe went unread; pump draining both keeps it going.
TEST(Run, LargeOutputOnBothPipesDoesNotBlock) {
  auto r = run("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

// exec makes sleep the child itself, so the SIGKILL ends the process holding the pipes, and the
// output written before it is kept.
TEST(Run, TimeoutKillsTheChild) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = run("/bin/sh", {"-c", "echo started; exec sleep 60"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exit, (Exit{-1, SIGKILL}));
  EXPECT_EQ(r->out, "started\n");
}

TEST(Run, ChildStartsWithDefaultSignals) {
  // Even when the test program ignores SIGTERM, the child must not.
  auto old = std::signal(SIGTERM, SIG_IGN);
  // The shell signals itself; with SIGTERM back at its default action in the child, it dies of
  // SIGTERM instead of sleeping out its 5 s.
  auto r = run("/bin/sh", {"-c", "kill -TERM $$; sleep 5"});
  std::signal(SIGTERM, old);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit, (Exit{-1, SIGTERM}));
}

// The error number from posix_spawn becomes the message compared here.
TEST(Run, MissingProgramFailsToStart) {
  auto r = run("/nonexistent/program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "spawn /nonexistent/program: no such file or directory");
}

// Covers lines kept across calls, a wait that runs out while the child lives, the trap's exit code
// 7, and signal() returning false once the child has been reaped.
TEST(Process, LinesSignalsAndExit) {
  auto started = Process::start("/bin/sh", {"-c",
                                            "trap 'echo got term; exit 7' TERM; echo one; echo ready; "
                                            "while :; do sleep 0.05; done"});
  ASSERT_TRUE(started.ok());
  Process p = std::move(started).value();
  ASSERT_EQ(p.waitForLineContaining("ready", seconds(10)), "ready");
  EXPECT_EQ(p.lines(), (std::vector<std::string>{"one", "ready"}));
  EXPECT_FALSE(p.waitForLineContaining("never", std::chrono::milliseconds(50)).has_value());
  EXPECT_FALSE(p.wait(std::chrono::milliseconds(20)).has_value());  // still running
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.wait(seconds(10)), (Exit{7, 0}));
  EXPECT_TRUE(p.finished());
  EXPECT_EQ(p.lines().back(), "got term");
  EXPECT_FALSE(p.signal(SIGTERM));
}

// The output ends with no matching line, so the wait returns at EOF rather than after 10 s; the
// text without a line feed appears only in out().
TEST(Process, EndOfOutputStopsTheWaitForALine) {
  auto started = Process::start("/bin/sh", {"-c", "printf 'a\\nno newline'"});
  ASSERT_TRUE(started.ok());
  Process p = std::move(started).value();
  EXPECT_FALSE(p.waitForLineContaining("never", seconds(10)).has_value());
  EXPECT_EQ(p.wait(seconds(10)), (Exit{0, 0}));
  EXPECT_EQ(p.out(), "a\nno newline");
}

// The second write meets a reader that closed standard input and gets EPIPE as an error; the
// second child has no stdinPipe, so its write fails at once.
TEST(Process, StdinPipeFeedsTheChildAndReportsAGoneReader) {
  Options o;
  o.stdinPipe = true;
  auto started = Process::start("/bin/sh", {"-c", "read x; exec 0<&-; echo \"got $x\"; exec sleep 60"}, o);
  ASSERT_TRUE(started.ok());
  Process p = std::move(started).value();
  ASSERT_TRUE(p.writeStdin("hello\n").ok());
  EXPECT_EQ(p.waitForLineContaining("got", seconds(10)), "got hello");
  // The reader closed its end: the write fails instead of killing the test.
  auto again = p.writeStdin("more\n");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "write to standard input: broken pipe");

  auto plain = Process::start("/bin/sh", {"-c", "exec sleep 60"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->writeStdin("x").ok());
}

TEST(Process, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto started = Process::start("/bin/sh", {"-c", "exec sleep 60"});
    ASSERT_TRUE(started.ok());
    // The Process is destroyed at the end of this scope while its child still sleeps.
    pid = started->pid();
  }
  // Killed and reaped already: there is no child of that pid left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Removal is recursive: the subdirectory and its file go with the rest, so the path no longer
// exists afterwards.
TEST(TempDir, WritesFilesAndRemovesEverything) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::string f = dir.write("a.yaml", "x: 1\n");
    EXPECT_EQ(f, path + "/a.yaml");
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "x: 1\n");
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    dir.write("sub/b", "y");
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tervane::harness
