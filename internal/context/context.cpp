#include "internal/context/context.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace tervane::context {

namespace {

constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// A refused descriptor leaves nothing sensible to hand back: a token or queue
// without one could never wake its waiter. write(2) rather than stdio, so the
// message is out before abort.
[[noreturn]] void fatal(const char* op, int errnum) {
  std::string line = "fatal: ";
  line += op;
  line += ": ";
  line += errors::errnoText(errnum);
  line += "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

// CLOCK_MONOTONIC is the clock behind std::chrono::steady_clock on Linux, so a
// time point converts to the timerfd's absolute time directly.
struct timespec toTimespec(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1) ns = 1;  // all zeros would disarm the timer; 1 ns is long past
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

fd::UniqueFd newTimerFd() {
  int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (tfd < 0) fatal("timerfd_create", errno);
  return fd::UniqueFd(tfd);
}

void armTimer(int tfd, const struct itimerspec& setting) {
  if (::timerfd_settime(tfd, TFD_TIMER_ABSTIME, &setting, nullptr) < 0) fatal("timerfd_settime", errno);
}

// Reads the 8-byte counter of an eventfd or timerfd; 0 when it is not readable.
std::uint64_t readCounter(int fd) {
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd, &count, sizeof count);
    if (n == static_cast<ssize_t>(sizeof count)) return count;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

namespace detail {

fd::UniqueFd newEventFd() {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) fatal("eventfd", errno);
  return fd::UniqueFd(efd);
}

void raiseEventFd(int fd) {
  const std::uint64_t one = 1;
  // Only an overflowing counter (2^64 - 2 writes) could refuse this, and the
  // callers write at most once between reads.
  for (;;) {
    ssize_t n = ::write(fd, &one, sizeof one);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void clearEventFd(int fd) { (void)readCounter(fd); }

}  // namespace detail

// ---- Token -----------------------------------------------------------------

struct Token::Private {};

struct Token::State {
  std::mutex mu;
  // Fixed before the token is shared; read without the lock.
  std::optional<Clock::time_point> deadline;
  // Guarded by mu.
  std::shared_ptr<Token> parent;  // dropped when cancelled
  std::optional<errors::Error> err;  // latched once done
  bool cancelled = false;
  std::vector<std::pair<State*, std::weak_ptr<Token>>> children;
  fd::UniqueFd doneFd;      // eventfd, made on demand
  fd::UniqueFd deadlineFd;  // timerfd, made on demand

  // The error if done, latching a deadline that has passed or a parent that
  // is done. Asking the parent, and not only waiting for cancelWith to arrive,
  // means no one can see a parent done and its child not yet. Caller holds mu;
  // locks nest only from child to parent.
  const std::optional<errors::Error>& errLocked() {
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) {
      err = errors::New(kDeadlineExceeded);
    } else if (parent) {
      std::lock_guard parentLock(parent->state_->mu);
      err = parent->state_->errLocked();
    }
    return err;
  }

  // Makes this token done with `reason` unless it already is, detaches it from
  // its parent and passes the cancellation on to its children. The parent's
  // and the children's locks are taken only after this one is released, so
  // the one nesting order (child, then parent) holds.
  void cancelWith(const errors::Error& reason) {
    std::shared_ptr<Token> oldParent;
    std::vector<std::pair<State*, std::weak_ptr<Token>>> kids;
    errors::Error final = reason;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      if (!errLocked()) err = reason;
      final = *err;
      if (doneFd.valid()) detail::raiseEventFd(doneFd.get());
      oldParent = std::move(parent);
      kids.swap(children);
    }
    if (oldParent) oldParent->state_->forget(this);
    for (auto& [key, weak] : kids) {
      if (std::shared_ptr<Token> child = weak.lock()) child->state_->cancelWith(final);
    }
  }

  // Registers a child; when this token is already done the child is not
  // registered and this token's error is returned for it instead.
  std::optional<errors::Error> adopt(State* key, std::weak_ptr<Token> child) {
    std::lock_guard lock(mu);
    if (cancelled || errLocked()) return err;
    children.emplace_back(key, std::move(child));
    return std::nullopt;
  }

  void forget(State* key) {
    std::lock_guard lock(mu);
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->first == key) {
        children.erase(it);
        return;
      }
    }
  }
};

Token::Token(const Private&) : state_(std::make_unique<State>()) {}

Token::~Token() {
  // Nobody else can reach this token any more; its parent may still list it.
  if (state_->parent) state_->parent->state_->forget(state_.get());
}

void Token::cancel() { state_->cancelWith(errors::New(kCanceled)); }

bool Token::done() const { return err().has_value(); }

std::optional<errors::Error> Token::err() const {
  std::lock_guard lock(state_->mu);
  return state_->errLocked();
}

std::optional<Clock::time_point> Token::deadline() const { return state_->deadline; }

void Token::readinessFds(std::vector<int>& out) const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.doneFd.valid()) {
    s.doneFd = detail::newEventFd();
    if (s.errLocked()) detail::raiseEventFd(s.doneFd.get());
  }
  out.push_back(s.doneFd.get());
  if (s.deadline) {
    if (!s.deadlineFd.valid()) {
      s.deadlineFd = newTimerFd();
      armTimer(s.deadlineFd.get(), {{0, 0}, toTimespec(s.deadline->time_since_epoch())});
    }
    out.push_back(s.deadlineFd.get());
  }
}

TokenPtr newRoot() { return std::make_shared<Token>(Token::Private{}); }

TokenPtr withDeadline(const TokenPtr& parent, Clock::time_point deadline) {
  TokenPtr tok = std::make_shared<Token>(Token::Private{});
  Token::State& s = *tok->state_;
  s.deadline = deadline;
  if (!parent) return tok;
  if (std::optional<Clock::time_point> inherited = parent->deadline(); inherited && *inherited < deadline) {
    s.deadline = inherited;
  }
  // Set before adopt publishes the child: from then on a cancelling parent
  // may reach it from another thread.
  s.parent = parent;
  if (std::optional<errors::Error> parentErr = parent->state_->adopt(&s, tok)) {
    s.parent.reset();
    s.cancelled = true;
    s.err = std::move(parentErr);
  }
  return tok;
}

Clock::time_point deadlineAfter(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

TokenPtr withTimeout(const TokenPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, deadlineAfter(timeout));
}

// ---- waitFirst -------------------------------------------------------------

std::size_t waitFirst(std::initializer_list<const Waitable*> sources) {
  std::vector<struct pollfd> pfds;
  std::vector<std::size_t> owner;
  std::vector<int> fds;
  std::size_t index = 0;
  for (const Waitable* src : sources) {
    fds.clear();
    src->readinessFds(fds);
    for (int fd : fds) {
      pfds.push_back({fd, POLLIN, 0});
      owner.push_back(index);
    }
    ++index;
  }
  while (::poll(pfds.data(), pfds.size(), -1) < 0) {
    if (errno != EINTR) fatal("poll", errno);
  }
  // Owners are in ascending order, so a source with several ready descriptors
  // is counted once and every ready source has the same chance.
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < pfds.size(); ++i) {
    if (pfds[i].revents != 0 && (ready.empty() || ready.back() != owner[i])) ready.push_back(owner[i]);
  }
  if (ready.size() == 1) return ready.front();
  return ready[arc4random_uniform(static_cast<std::uint32_t>(ready.size()))];
}

// ---- Ticker ----------------------------------------------------------------

Ticker::Ticker(Clock::duration period) : timer_(newTimerFd()) {
  // An absolute first expiry with an interval keeps the kernel on the grid
  // start + k * period; expirations nobody reads are counted, not queued.
  armTimer(timer_.get(), {toTimespec(period), toTimespec(deadlineAfter(period).time_since_epoch())});
}

std::uint64_t Ticker::consume() { return readCounter(timer_.get()); }

void Ticker::stop() { armTimer(timer_.get(), {{0, 0}, {0, 0}}); }

// ---- SignalQueue -----------------------------------------------------------

SignalQueue::SignalQueue() {
  sigset_t set = shutdownSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) fatal("pthread_sigmask", rc);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) fatal("signalfd", errno);
  sfd_.reset(sfd);
}

std::optional<int> SignalQueue::tryTake() {
  struct signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(sfd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// ---- startWorker -----------------------------------------------------------

void startWorker(std::function<void()> body) {
  // A new thread inherits its creator's mask: block, start, restore.
  sigset_t set = shutdownSignals();
  sigset_t old;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0) fatal("pthread_sigmask", rc);
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal("pthread_create", e.code().value());
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace tervane::context
