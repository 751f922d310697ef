#include "internal/context/context.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/new_threads_refused.h"

namespace tervane::context {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass during a test, short enough to read as "a deadline".
constexpr Clock::duration kFar = 1h;

std::string errText(const Token& t) {
  std::optional<errors::Error> e = t.err();
  return e ? e->message() : "<none>";
}

// Polls a source's descriptors once without blocking.
bool readyNow(const Waitable& w) {
  std::vector<int> fds;
  w.readinessFds(fds);
  std::vector<struct pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  return ::poll(pfds.data(), pfds.size(), 0) > 0;
}

// The value of a factory expected to succeed; a refusal fails the test.
template <class T>
T made(errors::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

template <class T>
std::unique_ptr<OneSlotQueue<T>> newQueue() {
  return made(OneSlotQueue<T>::create());
}

int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

TEST(TokenTest, RootIsNotDoneUntilCancelledAndStaysDone) {
  TokenPtr root = newRoot();
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(root->err());
  EXPECT_FALSE(root->deadline());
  EXPECT_FALSE(readyNow(*root));

  root->cancel();
  EXPECT_TRUE(root->done());
  EXPECT_EQ(errText(*root), "context canceled");
  EXPECT_TRUE(readyNow(*root));
  root->cancel();  // idempotent
  EXPECT_EQ(errText(*root), "context canceled");
  EXPECT_TRUE(readyNow(*root));  // the eventfd is never read, so it stays readable
}

TEST(TokenTest, ErrorTextIsWhicheverCameFirst) {
  // Deadline first: a later cancel keeps "deadline exceeded".
  TokenPtr expired = withTimeout(nullptr, 1ms);
  waitFirst({expired.get()});
  EXPECT_TRUE(expired->done());
  expired->cancel();
  EXPECT_EQ(errText(*expired), "context deadline exceeded");

  // Cancel first: the deadline passing later does not change the error.
  auto deadline = Clock::now() + 50ms;
  TokenPtr cancelled = withDeadline(nullptr, deadline);
  cancelled->cancel();
  if (Clock::now() >= deadline) GTEST_SKIP() << "the deadline passed before the cancel";
  EXPECT_EQ(errText(*cancelled), "context canceled");
  while (Clock::now() < deadline) std::this_thread::sleep_for(deadline - Clock::now());
  EXPECT_EQ(errText(*cancelled), "context canceled");
}

TEST(TokenTest, DeadlineWakesWaiterWithoutCancel) {
  TokenPtr t = withTimeout(nullptr, 10ms);
  EXPECT_EQ(waitFirst({t.get()}), 0u);
  EXPECT_GE(Clock::now(), *t->deadline());
  EXPECT_EQ(errText(*t), "context deadline exceeded");
}

TEST(TokenTest, PastDeadlineIsDoneAtOnce) {
  TokenPtr t = withDeadline(nullptr, Clock::now() - 1s);
  EXPECT_TRUE(t->done());
  EXPECT_EQ(errText(*t), "context deadline exceeded");
  EXPECT_TRUE(readyNow(*t));
}

TEST(TokenTest, HugeTimeoutSaturatesInsteadOfOverflowing) {
  TokenPtr t = withTimeout(nullptr, Clock::duration::max());
  EXPECT_EQ(*t->deadline(), Clock::time_point::max());
  EXPECT_FALSE(t->done());
  EXPECT_FALSE(readyNow(*t));  // the timer accepts the far-away time and does not fire
}

TEST(TokenTest, ChildIsDoneWithItsParentAndNotTheOtherWay) {
  TokenPtr root = newRoot();
  TokenPtr child = withTimeout(root, kFar);
  TokenPtr grandchild = withTimeout(child, kFar);
  TokenPtr sibling = withTimeout(root, kFar);
  EXPECT_FALSE(readyNow(*grandchild));  // descriptors made before the cancel

  child->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(errText(*grandchild), "context canceled");
  EXPECT_TRUE(readyNow(*grandchild));
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());

  root->cancel();
  EXPECT_EQ(errText(*sibling), "context canceled");
  EXPECT_TRUE(readyNow(*sibling));  // descriptors made after the cancel
}

TEST(TokenTest, ChildOfDoneParentIsBornDone) {
  TokenPtr root = newRoot();
  root->cancel();
  TokenPtr child = withTimeout(root, kFar);
  EXPECT_EQ(errText(*child), "context canceled");
  EXPECT_TRUE(readyNow(*child));

  TokenPtr expired = withDeadline(nullptr, Clock::now() - 1ms);
  EXPECT_EQ(errText(*withTimeout(expired, kFar)), "context deadline exceeded");
}

TEST(TokenTest, DeadlineIsTheEarliestOfOwnAndAncestors) {
  auto now = Clock::now();
  TokenPtr root = newRoot();
  TokenPtr outer = withDeadline(root, now + 10s);
  EXPECT_EQ(*withDeadline(outer, now + 20s)->deadline(), now + 10s);
  EXPECT_EQ(*withDeadline(outer, now + 5s)->deadline(), now + 5s);
  EXPECT_EQ(*withDeadline(withDeadline(outer, now + 20s), now + 30s)->deadline(), now + 10s);
}

TEST(TokenTest, ParentDeadlineMakesChildDoneWithDeadlineExceeded) {
  TokenPtr parent = withTimeout(nullptr, 10ms);
  TokenPtr child = withTimeout(parent, kFar);
  EXPECT_EQ(waitFirst({child.get()}), 0u);
  EXPECT_EQ(errText(*child), "context deadline exceeded");
}

TEST(TokenTest, CancelFromAnotherThreadWakesWaiter) {
  TokenPtr root = newRoot();
  TokenPtr child = withTimeout(root, kFar);
  std::thread canceller([&] { root->cancel(); });
  EXPECT_EQ(waitFirst({child.get()}), 0u);
  canceller.join();
  EXPECT_EQ(errText(*child), "context canceled");
}

// The poller makes and cancels one child per cycle for the life of the process.
TEST(TokenTest, ShortLivedChildrenLeaveNoDescriptorsBehind) {
  TokenPtr root = newRoot();
  int before = openFdCount();
  for (int i = 0; i < 20000; ++i) {
    TokenPtr child = withTimeout(root, 30s);
    if (i % 2 == 0) {
      std::vector<int> fds;
      child->readinessFds(fds);
      ASSERT_EQ(fds.size(), 2u);
    }
    if (i % 3 != 0) child->cancel();  // some are only dropped
  }
  EXPECT_EQ(openFdCount(), before);
  root->cancel();  // finds no stale children to trip over
  EXPECT_EQ(errText(*root), "context canceled");
}

TEST(TokenTest, ConcurrentCancelAndChildLifecycle) {
  for (int round = 0; round < 50; ++round) {
    TokenPtr root = newRoot();
    std::atomic<bool> go{false};
    std::thread maker([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 200; ++i) {
        TokenPtr c = withTimeout(root, kFar);
        TokenPtr gc = withTimeout(c, kFar);
        if (i % 2) c->cancel();
        if (root->done()) {
          EXPECT_TRUE(gc->done());
        }
      }
    });
    go = true;
    root->cancel();
    maker.join();
  }
}

TEST(WaitFirstTest, ReturnsIndexOfTheReadySource) {
  auto a = newQueue<int>(), b = newQueue<int>(), c = newQueue<int>();
  ASSERT_TRUE(b->tryPut(7));
  EXPECT_EQ(waitFirst({a.get(), b.get(), c.get()}), 1u);
  EXPECT_EQ(b->tryTake(), 7);

  TokenPtr t = newRoot();
  std::thread late([&] { c->tryPut(9); });
  EXPECT_EQ(waitFirst({t.get(), a.get(), c.get()}), 2u);
  late.join();
}

TEST(WaitFirstTest, PicksAtRandomAmongReadySources) {
  auto a = newQueue<int>(), b = newQueue<int>(), idle = newQueue<int>();
  TokenPtr cancelled = withTimeout(nullptr, kFar);
  cancelled->cancel();  // two ready descriptors must not double its chance
  ASSERT_TRUE(a->tryPut(1));
  ASSERT_TRUE(b->tryPut(2));
  int counts[4] = {0, 0, 0, 0};
  const int trials = 3000;
  for (int i = 0; i < trials; ++i) ++counts[waitFirst({a.get(), idle.get(), cancelled.get(), b.get()})];
  EXPECT_EQ(counts[1], 0);
  // Each of three has chance 1/3; 700 is over eleven standard deviations below
  // the mean of 1000.
  EXPECT_GT(counts[0], 700);
  EXPECT_GT(counts[2], 700);
  EXPECT_GT(counts[3], 700);
}

TEST(WaitFirstTest, UntilGivesUpAtTheDeadlineWithoutOpeningDescriptors) {
  TokenPtr t = withTimeout(newRoot(), kFar);
  ASSERT_TRUE(t->prepareWait());
  auto q = newQueue<int>();
  const int before = openFdCount();

  const Clock::time_point deadline = Clock::now() + 20ms;
  EXPECT_EQ(waitFirstUntil({t.get(), q.get()}, deadline), std::nullopt);
  EXPECT_GE(Clock::now(), deadline);

  ASSERT_TRUE(q->tryPut(1));
  EXPECT_EQ(waitFirstUntil({t.get(), q.get()}, Clock::now() - 1s), 1u);  // a passed deadline still looks once
  std::thread canceller([&] { t->cancel(); });
  EXPECT_EQ(waitFirstUntil({t.get()}, Clock::time_point::max()), 0u);
  canceller.join();
  EXPECT_EQ(openFdCount(), before);
}

// Lowers the soft limit on descriptors to the lowest free number for the
// scope, so that the next descriptor the process asks for is refused.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowestFree = ::dup(STDIN_FILENO);
    ::close(lowestFree);
    struct rlimit full = saved_;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  }
  ~FullDescriptorTable() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

 private:
  struct rlimit saved_ {};
};

// The refusal's text, or "<made>".
template <class T>
std::string refusal(const errors::Result<T>& r) {
  return r ? "<made>" : r.error().message();
}

TEST(RefusalTest, RefusedDescriptorsAreErrorsNamingTheCall) {
  TokenPtr unprepared = withTimeout(newRoot(), kFar);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* err;
  };
  const Case cases[] = {
      {"queue", [] { return refusal(OneSlotQueue<int>::create()); }, "eventfd: too many open files"},
      {"ticker", [] { return refusal(Ticker::start(1h)); }, "timerfd_create: too many open files"},
      {"signals", [] { return refusal(SignalQueue::subscribe()); }, "signalfd: too many open files"},
      {"token", [&] { return refusal(unprepared->prepareWait()); }, "eventfd: too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    {
      FullDescriptorTable full;
      got = c.make();
    }
    EXPECT_EQ(got, c.err);
  }
  // The refused subscription left the signal mask as it was.
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  // With room again, the token makes what it could not.
  ASSERT_TRUE(unprepared->prepareWait());
  std::vector<int> fds;
  unprepared->readinessFds(fds);
  EXPECT_EQ(fds.size(), 2u);
}

TEST(OneSlotQueueTest, SecondPutIsRefusedAndTakeEmpties) {
  auto owned = newQueue<std::string>();
  OneSlotQueue<std::string>& q = *owned;
  EXPECT_FALSE(q.tryTake());
  EXPECT_FALSE(readyNow(q));
  EXPECT_TRUE(q.tryPut("first"));
  EXPECT_FALSE(q.tryPut("second"));  // returns at once instead of blocking
  EXPECT_TRUE(readyNow(q));
  EXPECT_EQ(q.tryTake(), "first");
  EXPECT_FALSE(readyNow(q));
  EXPECT_FALSE(q.tryTake());
  EXPECT_TRUE(q.tryPut("third"));
  EXPECT_EQ(q.take(), "third");
}

TEST(OneSlotQueueTest, TakeWaitsForPutFromAnotherThread) {
  auto q = newQueue<errors::Error>();
  std::thread producer([&] { EXPECT_TRUE(q->tryPut(errors::New("done"))); });
  EXPECT_EQ(q->take().message(), "done");
  producer.join();
}

TEST(TickerTest, TicksOnTheGridAndCollapsesMissedTicks) {
  const auto period = 20ms;
  auto created = Clock::now();  // at or before the ticker's own start
  Ticker t = made(Ticker::start(period));
  EXPECT_EQ(waitFirst({&t}), 0u);
  EXPECT_GE(Clock::now() - created, period);
  std::uint64_t seen = t.consume();
  EXPECT_GE(seen, 1u);

  std::this_thread::sleep_for(5 * period);  // misses several grid points
  std::uint64_t missed = t.consume();
  EXPECT_GT(missed, 1u);  // all taken at once
  seen += missed;
  // Nothing else was queued and the grid did not move: the next wake-up is
  // the next grid point, not earlier.
  waitFirst({&t});
  EXPECT_GE(Clock::now(), created + (seen + 1) * period);
  EXPECT_GE(t.consume(), 1u);
}

TEST(TickerTest, StopEndsTicks) {
  Ticker t = made(Ticker::start(1ms));
  std::this_thread::sleep_for(3ms);
  t.stop();
  EXPECT_EQ(t.consume(), 0u);
  EXPECT_FALSE(readyNow(t));
}

TEST(TickerTest, PeriodTooLongToAddDoesNotTickAtOnce) {
  // creation + period overflows the clock; the first tick must not wrap
  // around into the past.
  Ticker t = made(Ticker::start(Clock::duration::max() - 1s));
  EXPECT_FALSE(readyNow(t));
  EXPECT_EQ(t.consume(), 0u);
}

TEST(WorkerTest, WorkerRunsWithSignalsBlockedAndCallerMaskIsKept) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  auto blocked = newQueue<bool>();
  ASSERT_TRUE(startWorker([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked->tryPut(sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1);
  }));
  EXPECT_TRUE(blocked->take());
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

TEST(WorkerTest, RefusedThreadIsAnErrorAndTheBodyNeverRuns) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  std::atomic<bool> ran{false};
  errors::Result<void> started = [&] {
    testing::NewThreadsRefused refused;
    return startWorker([&] { ran = true; });
  }();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "pthread_create: resource temporarily unavailable");
  EXPECT_FALSE(ran);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

// Blocks the signals and raises them for the whole process, so it runs in a
// child: a re-executed copy of this binary ("threadsafe" death tests), which
// also keeps fork away from a process that already has threads. The child
// reports through its exit status.
void receiveRaisedSignals() {
  auto workerDone = newQueue<bool>();
  SignalQueue sigs = made(SignalQueue::subscribe());
  if (sigs.tryTake()) ::_exit(10);
  // A worker exists as in the bridge, so the kernel must pick the subscribing
  // thread for a process-wide signal.
  if (!startWorker([&] { workerDone->tryPut(true); })) ::_exit(15);
  workerDone->take();
  ::kill(::getpid(), SIGTERM);
  if (waitFirst({&sigs}) != 0) ::_exit(11);
  if (sigs.tryTake() != SIGTERM) ::_exit(12);
  ::kill(::getpid(), SIGINT);
  waitFirst({&sigs});
  if (sigs.tryTake() != SIGINT) ::_exit(13);
  if (sigs.tryTake()) ::_exit(14);
  ::_exit(0);
}

TEST(SignalQueueTest, ReceivesProcessSignalsInsteadOfDying) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(receiveRaisedSignals(), ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorTest, AllAreCloseOnExec) {
  TokenPtr t = withTimeout(newRoot(), kFar);
  auto q = newQueue<int>();
  Ticker tick = made(Ticker::start(1h));
  std::vector<int> fds;
  t->readinessFds(fds);
  q->readinessFds(fds);
  tick.readinessFds(fds);
  ASSERT_EQ(fds.size(), 4u);
  for (int fd : fds) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

}  // namespace
}  // namespace tervane::context
