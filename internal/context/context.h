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
// Nothing spins; an idle thread sleeps in poll(2).
//
// Thread safety: every operation of every class here may be called from any
// thread unless its comment says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/errors/errors.h"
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
// ready source; when several are ready it picks one at random, so no source
// has priority. It consumes nothing: the caller then takes the queued value
// (OneSlotQueue::tryTake, SignalQueue::tryTake) or the ticks (Ticker::consume).
std::size_t waitFirst(std::initializer_list<const Waitable*> sources);

// A cancellation token. Done once cancelled, once its deadline has passed, or
// once its parent is done, whichever comes first; done stays done.
class Token : public Waitable, public std::enable_shared_from_this<Token> {
 public:
  ~Token() override;

  // Makes this token and every token derived from it done with "context
  // canceled" (unless already done) and releases its deadline timer. Calling
  // it again, or on a done token, has no effect.
  void cancel();

  // Tests, without blocking, whether the token is done.
  bool done() const;

  // None while not done; "context canceled" or "context deadline exceeded",
  // whichever came first.
  std::optional<errors::Error> err() const;

  // The deadline, if the token (or an ancestor) has one: the earliest.
  std::optional<Clock::time_point> deadline() const;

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
// when the parent is), otherwise independent.
TokenPtr withDeadline(const TokenPtr& parent, Clock::time_point deadline);
// withDeadline(parent, now + timeout).
TokenPtr withTimeout(const TokenPtr& parent, Clock::duration timeout);

// A queue that holds at most one value. A put never blocks; a put into a full
// queue is refused. One consumer is assumed.
template <class T>
class OneSlotQueue : public Waitable {
 public:
  OneSlotQueue();

  // Puts v when the slot is empty; returns false (and drops v) when full.
  bool tryPut(T v);
  // Takes the value when there is one.
  std::optional<T> tryTake();
  // Blocks until a value is there and takes it.
  T take();

  void readinessFds(std::vector<int>& out) const override { out.push_back(ready_.get()); }

 private:
  mutable std::mutex mu_;
  std::optional<T> slot_;
  fd::UniqueFd ready_;  // eventfd: readable while the slot is full
};

// A ticker on a fixed grid: creation time + k * period (k = 1, 2, ...).
// Ticks that fall while nobody consumes collapse into one pending tick; missed
// grid points are not made up and do not shift the grid.
class Ticker : public Waitable {
 public:
  // Precondition: period > 0.
  explicit Ticker(Clock::duration period);
  // Takes the pending tick(s); returns how many grid points passed.
  std::uint64_t consume();
  // Disarms the ticker; no further ticks.
  void stop();
  void readinessFds(std::vector<int>& out) const override { out.push_back(timer_.get()); }

 private:
  fd::UniqueFd timer_;
};

// SIGINT and SIGTERM as a queue. Construction blocks both signals in the
// calling thread and opens a signalfd for them; from then on an arrival waits
// in the kernel (one pending per signal) instead of taking its default action.
// Other threads must already have them blocked (startWorker does that).
class SignalQueue : public Waitable {
 public:
  SignalQueue();
  // Takes one pending signal number, if any.
  std::optional<int> tryTake();
  void readinessFds(std::vector<int>& out) const override { out.push_back(sfd_.get()); }

 private:
  fd::UniqueFd sfd_;
};

// Starts a detached thread running `body` with SIGINT and SIGTERM blocked, so
// that the signals only ever reach the thread that subscribes to them; the
// calling thread's own signal mask is left as it was.
void startWorker(std::function<void()> body);

}  // namespace tervane::context
