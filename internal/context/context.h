// Cancellation, one-slot queues, the ticker, signal delivery, worker threads,
// and the wait for the first of several events.
//
// Every event a thread may wait for is a file descriptor that becomes readable
// when the event is ready, so waiting for the first of several is one poll(2):
//   - a Token's done state: an eventfd written once on cancel and never read,
//     so it stays readable for every waiter; a deadline is a timerfd armed at
//     the deadline (an expired timerfd stays readable until read, and nobody
//     reads it);
//   - a OneSlotQueue: an eventfd that is readable while the slot is full;
//   - the Ticker: a timerfd on a fixed grid;
//   - the SignalQueue: a signalfd.
// Nothing spins; an idle thread sleeps in poll(2). A wait with a deadline
// (waitFirstUntil) uses poll's own timeout and opens nothing. Every descriptor
// is opened close-on-exec and non-blocking.
//
// The kernel may refuse a descriptor or a thread (the descriptor table is
// full, memory or threads are exhausted). What makes one reports the refusal
// as an error naming the call ("eventfd: too many open files"):
// OneSlotQueue::create, Ticker::start, SignalQueue::subscribe, startWorker
// and Token::prepareWait. The one descriptor made behind the caller's back is
// a token's, on the first readinessFds (or wait) of a token that prepareWait
// did not prepare: a refusal there leaves nothing sensible to hand back, since
// a token without its descriptor could never wake its waiter, so the process
// writes "fatal: <call>: <reason>" on standard error and aborts. A program
// that must not abort prepares every token it waits on before it needs it.
//
// Thread safety: every operation of every class here may be called from any
// thread unless its comment says otherwise.
//
// Lifetime: an object must outlive every waitFirst call and every poll(2)
// that uses its descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/fd/poll_until.h"
#include "internal/fd/unique_fd.h"

namespace tervane::context {

using Clock = std::chrono::steady_clock;

// Something a thread can wait for.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Appends the descriptors whose readability means "ready"; any one of them
  // being readable is enough.
  virtual void readinessFds(std::vector<int>& out) const = 0;
};

// Blocks until at least one source is ready and returns the index of one
// ready source; when several are ready it picks one uniformly at random, so no
// source has priority. It consumes nothing: the caller then takes the queued
// value (OneSlotQueue::tryTake, SignalQueue::tryTake) or the ticks
// (Ticker::consume). An interrupted poll is restarted.
// Precondition: at least one source, none null.
std::size_t waitFirst(std::initializer_list<const Waitable*> sources);

// waitFirst that gives up at `deadline`: nullopt when the deadline passes
// with no source ready. The deadline is poll's own timeout, so the wait opens
// no descriptor beyond what the sources' readinessFds make; a deadline that
// has already passed still looks once, so a ready source is reported.
// Precondition: no source null.
std::optional<std::size_t> waitFirstUntil(std::initializer_list<const Waitable*> sources, Clock::time_point deadline);

// A cancellation token. Done once cancelled, once its deadline has passed, or
// once its parent is done, whichever comes first; done stays done.
//
// A child registers with its parent so that cancelling the parent cancels it;
// it unregisters when it is cancelled or destroyed, so a parent that outlives
// millions of short-lived children keeps no trace of them. A child keeps its
// parent alive. Descriptors are made only when someone asks for them
// (readinessFds), so a token that is only tested with done() costs none.
class Token : public Waitable, public std::enable_shared_from_this<Token> {
 public:
  ~Token() override;

  // Makes this token and every token derived from it done with "context
  // canceled" (unless already done; a token whose deadline has passed keeps
  // "context deadline exceeded") and detaches it from its parent. Calling it
  // again, or on a done token, has no effect. Call it also when finished with
  // a token, to unregister it at once.
  void cancel();

  // Tests, without blocking, whether the token is done.
  bool done() const;

  // None while not done; "context canceled" or "context deadline exceeded",
  // whichever came first.
  std::optional<errors::Error> err() const;

  // The deadline, if the token (or an ancestor) has one: the earliest.
  std::optional<Clock::time_point> deadline() const;

  // Makes the descriptors that readinessFds hands out (the done eventfd and,
  // with a deadline, the deadline timerfd) now, so that no later wait on this
  // token opens one. Fails with the refused call ("eventfd: too many open
  // files"); what was made stays and a later call makes the rest. Calling it
  // again once it succeeded does nothing.
  errors::Result<void> prepareWait() const;

  // The done eventfd and, with a deadline, the deadline timerfd. Made by
  // prepareWait or else on the first call, where a refusal aborts the
  // process; they live as long as the token.
  void readinessFds(std::vector<int>& out) const override;

  // Use the factory functions below.
  struct Private;
  explicit Token(const Private&);

 private:
  friend std::shared_ptr<Token> newRoot();
  friend std::shared_ptr<Token> withDeadline(const std::shared_ptr<Token>& parent, Clock::time_point deadline);
  struct State;
  std::unique_ptr<State> state_;
};

using TokenPtr = std::shared_ptr<Token>;

// A root token without a deadline.
TokenPtr newRoot();
// A token with a deadline; a child of `parent` when parent is not null (done
// when the parent is), otherwise independent. A parent that is already done
// gives a child that is done with the parent's error.
TokenPtr withDeadline(const TokenPtr& parent, Clock::time_point deadline);
// Now plus a timeout, held at the clock's end (internal/fd/poll_until.h).
using fd::deadlineAfter;

// withDeadline(parent, deadlineAfter(timeout)).
TokenPtr withTimeout(const TokenPtr& parent, Clock::duration timeout);

namespace detail {
// The eventfd behind a OneSlotQueue: counter 0, non-blocking, close-on-exec.
// Fails with "eventfd: <reason>".
errors::Result<fd::UniqueFd> newEventFd();
// Makes the eventfd readable.
void raiseEventFd(int fd);
// Makes the eventfd unreadable again.
void clearEventFd(int fd);
}  // namespace detail

// Cancels a token when the scope ends, on every way out: the release that
// every user of a token owes it once finished.
class CancelOnExit {
 public:
  explicit CancelOnExit(TokenPtr token) : token_(std::move(token)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { token_->cancel(); }

 private:
  TokenPtr token_;
};

// A queue that holds at most one value. A put never blocks; a put into a full
// queue is refused. One consumer is assumed.
template <class T>
class OneSlotQueue : public Waitable {
 public:
  // An empty queue, or the refusal of its eventfd ("eventfd: <reason>").
  static errors::Result<std::unique_ptr<OneSlotQueue>> create() {
    errors::Result<fd::UniqueFd> ready = detail::newEventFd();
    if (!ready) return ready.error();
    return std::unique_ptr<OneSlotQueue>(new OneSlotQueue(std::move(ready).value()));
  }

  // Puts v when the slot is empty; returns false (and drops v) when full.
  bool tryPut(T v) {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_.emplace(std::move(v));
    detail::raiseEventFd(ready_.get());
    return true;
  }

  // Takes the value when there is one.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    detail::clearEventFd(ready_.get());
    return v;
  }

  // Blocks until a value is there and takes it.
  T take() {
    for (;;) {
      if (std::optional<T> v = tryTake()) return std::move(*v);
      waitFirst({this});
    }
  }

  void readinessFds(std::vector<int>& out) const override { out.push_back(ready_.get()); }

 private:
  explicit OneSlotQueue(fd::UniqueFd ready) : ready_(std::move(ready)) {}

  mutable std::mutex mu_;
  std::optional<T> slot_;
  fd::UniqueFd ready_;  // eventfd: readable while the slot is full
};

// A ticker on a fixed grid: creation time + k * period (k = 1, 2, ...).
// Ticks that fall while nobody consumes collapse into one pending tick; missed
// grid points are not made up and do not shift the grid.
class Ticker : public Waitable {
 public:
  // A running ticker, or the refusal of its timerfd ("timerfd_create:
  // <reason>"). Precondition: period > 0.
  static errors::Result<Ticker> start(Clock::duration period);
  // Takes the pending tick(s) without blocking; returns how many grid points
  // passed since the last consume (0 when none).
  std::uint64_t consume();
  // Disarms the ticker; no further ticks, and a pending one is dropped.
  void stop();
  void readinessFds(std::vector<int>& out) const override { out.push_back(timer_.get()); }

 private:
  explicit Ticker(fd::UniqueFd timer) : timer_(std::move(timer)) {}
  fd::UniqueFd timer_;
};

// SIGINT and SIGTERM as a queue. subscribe blocks both signals in the calling
// thread and opens a signalfd for them; from then on an arrival waits in the
// kernel (one pending per signal) instead of taking its default action.
// Other threads must already have them blocked (startWorker does that).
// One consumer: the thread that subscribed.
class SignalQueue : public Waitable {
 public:
  // The subscription, or the refusal of the signalfd ("signalfd: <reason>"),
  // after which the calling thread's signal mask is as it was.
  static errors::Result<SignalQueue> subscribe();
  // Takes one pending signal number, if any, without blocking.
  std::optional<int> tryTake();
  void readinessFds(std::vector<int>& out) const override { out.push_back(sfd_.get()); }

 private:
  explicit SignalQueue(fd::UniqueFd sfd) : sfd_(std::move(sfd)) {}
  fd::UniqueFd sfd_;
};

// Starts a detached thread running `body` with SIGINT and SIGTERM blocked, so
// that the signals only ever reach the thread that subscribes to them; the
// calling thread's own signal mask is left as it was, also when the thread
// cannot be started. Fails with "pthread_create: <reason>" when the system
// refuses the thread; `body` is then dropped without running.
errors::Result<void> startWorker(std::function<void()> body);

}  // namespace tervane::context
