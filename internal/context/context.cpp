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

#include "internal/fd/poll_until.h"
#include "internal/fd/write_until.h"

namespace tervane::context {

namespace {

constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// For what cannot fail with valid arguments (poll, timerfd_settime,
// pthread_sigmask) and for a token descriptor that nobody made ahead: there
// is nothing sensible to hand back. write(2) rather than stdio, so the
// message is out before abort.
[[noreturn]] void fatal(const errors::Error& err) {
  fd::writeLastMessage(STDERR_FILENO, "fatal: " + err.message() + "\n");
  std::abort();
}

[[noreturn]] void fatal(const char* op, int errnum) { fatal(errors::FromErrno(op, errnum)); }

// CLOCK_MONOTONIC is the clock behind std::chrono::steady_clock on Linux, so a
// time point converts to the timerfd's absolute time directly.
struct timespec toTimespec(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1) ns = 1;  // all zeros would disarm the timer; 1 ns is long past
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// A timerfd armed with `setting` (absolute), or the refused call.
errors::Result<fd::UniqueFd> newTimerFd(const struct itimerspec& setting) {
  fd::UniqueFd tfd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!tfd.valid()) return errors::FromErrno("timerfd_create", errno);
  if (::timerfd_settime(tfd.get(), TFD_TIMER_ABSTIME, &setting, nullptr) < 0) {
    return errors::FromErrno("timerfd_settime", errno);
  }
  return tfd;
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

errors::Result<fd::UniqueFd> newEventFd() {
  fd::UniqueFd efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!efd.valid()) return errors::FromErrno("eventfd", errno);
  return efd;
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

  // Makes whichever of the two descriptors is still missing. Caller holds mu.
  errors::Result<void> makeFdsLocked() {
    if (!doneFd.valid()) {
      errors::Result<fd::UniqueFd> efd = detail::newEventFd();
      if (!efd) return efd.error();
      doneFd = std::move(efd).value();
      if (errLocked()) detail::raiseEventFd(doneFd.get());
    }
    if (deadline && !deadlineFd.valid()) {
      errors::Result<fd::UniqueFd> tfd = newTimerFd({{0, 0}, toTimespec(deadline->time_since_epoch())});
      if (!tfd) return tfd.error();
      deadlineFd = std::move(tfd).value();
    }
    return errors::Ok();
  }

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

errors::Result<void> Token::prepareWait() const {
  std::lock_guard lock(state_->mu);
  return state_->makeFdsLocked();
}

void Token::readinessFds(std::vector<int>& out) const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (errors::Result<void> made = s.makeFdsLocked(); !made) fatal(made.error());
  out.push_back(s.doneFd.get());
  if (s.deadlineFd.valid()) out.push_back(s.deadlineFd.get());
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

TokenPtr withTimeout(const TokenPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, deadlineAfter(timeout));
}

// ---- waitFirst -------------------------------------------------------------

namespace {

// The one wait behind waitFirst and waitFirstUntil; nullopt when `deadline`
// passed with nothing ready.
std::optional<std::size_t> waitReady(std::initializer_list<const Waitable*> sources,
                                     std::optional<Clock::time_point> deadline) {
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
  errors::Result<int> polled = fd::pollUntil(pfds, deadline);
  if (!polled) fatal(polled.error());
  if (polled.value() == 0) return std::nullopt;
  // Owners are in ascending order, so a source with several ready descriptors
  // is counted once and every ready source has the same chance.
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < pfds.size(); ++i) {
    if (pfds[i].revents != 0 && (ready.empty() || ready.back() != owner[i])) ready.push_back(owner[i]);
  }
  if (ready.size() == 1) return ready.front();
  return ready[arc4random_uniform(static_cast<std::uint32_t>(ready.size()))];
}

}  // namespace

std::size_t waitFirst(std::initializer_list<const Waitable*> sources) { return *waitReady(sources, std::nullopt); }

std::optional<std::size_t> waitFirstUntil(std::initializer_list<const Waitable*> sources, Clock::time_point deadline) {
  return waitReady(sources, deadline);
}

// ---- Ticker ----------------------------------------------------------------

errors::Result<Ticker> Ticker::start(Clock::duration period) {
  // An absolute first expiry with an interval keeps the kernel on the grid
  // start + k * period; expirations nobody reads are counted, not queued.
  errors::Result<fd::UniqueFd> timer =
      newTimerFd({toTimespec(period), toTimespec(deadlineAfter(period).time_since_epoch())});
  if (!timer) return timer.error();
  return Ticker(std::move(timer).value());
}

std::uint64_t Ticker::consume() { return readCounter(timer_.get()); }

void Ticker::stop() {
  const struct itimerspec disarm {};
  if (::timerfd_settime(timer_.get(), 0, &disarm, nullptr) < 0) fatal("timerfd_settime", errno);
}

// ---- SignalQueue -----------------------------------------------------------

errors::Result<SignalQueue> SignalQueue::subscribe() {
  sigset_t set = shutdownSignals();
  sigset_t old;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0) fatal("pthread_sigmask", rc);
  fd::UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sfd.valid()) {
    errors::Error refused = errors::FromErrno("signalfd", errno);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return refused;
  }
  return SignalQueue(std::move(sfd));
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

errors::Result<void> startWorker(std::function<void()> body) {
  // A new thread inherits its creator's mask: block, start, restore.
  sigset_t set = shutdownSignals();
  sigset_t old;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0) fatal("pthread_sigmask", rc);
  errors::Result<void> started = errors::Ok();
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    started = errors::FromErrno("pthread_create", e.code().value());
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace tervane::context
