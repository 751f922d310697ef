#include "internal/tcp/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tervane::tcp {

namespace {

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// ThreadSanitizer cannot follow the threads that glibc starts for
// getaddrinfo_a (they are not made through the pthread_create it
// intercepts) and crashes in them. Its builds look names up with the
// blocking call instead, which only the resolver's own time-outs bound.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

errors::Error dialError(std::string_view addr, const errors::Error& inner) {
  std::string context("dial tcp ");
  context.append(addr);
  return errors::Wrap(context, inner);
}

errors::Error timedOut(std::string_view op) { return errors::FromErrno(op, ETIMEDOUT); }

errors::Result<void> checkPort(std::string_view port) {
  unsigned long value = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || value > 65535) return errors::New("invalid port \"" + std::string(port) + "\"");
  return errors::Ok();
}

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

std::vector<Endpoint> toEndpoints(const addrinfo* list) {
  std::vector<Endpoint> eps;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    eps.push_back(ep);
  }
  return eps;
}

// One getaddrinfo_a request. glibc runs it on a thread of its own and, once
// it is finished, calls onFinished on another. A started lookup cannot be
// stopped, so one the dialer gives up on must outlive the dialer: it is then
// marked abandoned and onFinished frees it and its result.
struct Lookup {
  std::string host;
  std::string port;
  addrinfo hints = streamHints(AI_NUMERICSERV);
  gaicb request{};
  fd::UniqueFd finishedFd;  // eventfd, readable once the lookup is finished
  std::mutex mu;
  bool finished = false;   // guarded by mu
  bool abandoned = false;  // guarded by mu

  static void onFinished(sigval v) {
    auto* self = static_cast<Lookup*>(v.sival_ptr);
    std::unique_lock lock(self->mu);
    self->finished = true;
    if (self->abandoned) {
      lock.unlock();
      if (self->request.ar_result != nullptr) ::freeaddrinfo(self->request.ar_result);
      delete self;
      return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(self->finishedFd.get(), &one, sizeof one);
  }
};

errors::Result<AddrInfoPtr> lookupName(const std::string& host, const std::string& port, Clock::time_point deadline) {
  const std::string op = "lookup " + host;
  if constexpr (kThreadSanitizer) {
    const addrinfo hints = streamHints(AI_NUMERICSERV);
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return errors::New(op + ": " + ::gai_strerror(rc));
    }
    return errors::Result<AddrInfoPtr>(AddrInfoPtr(list, &::freeaddrinfo));
  }
  auto owned = std::make_unique<Lookup>();
  Lookup* l = owned.get();
  l->host = host;
  l->port = port;
  l->finishedFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->finishedFd.valid()) return errors::FromErrno(op + ": eventfd", errno);
  l->request.ar_name = l->host.c_str();
  l->request.ar_service = l->port.c_str();
  l->request.ar_request = &l->hints;

  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &Lookup::onFinished;
  sev.sigev_value.sival_ptr = l;
  gaicb* list[1] = {&l->request};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    return errors::New(op + ": " + ::gai_strerror(rc));
  }

  pollfd p{l->finishedFd.get(), POLLIN, 0};
  auto waited = pollUntil(std::span<pollfd>(&p, 1), deadline);
  std::unique_lock lock(l->mu);
  if (!l->finished) {
    l->abandoned = true;
    // Only a request still queued can be cancelled, and then no notification
    // follows; any other is finishing and onFinished will free it.
    if (::gai_cancel(&l->request) != EAI_CANCELED) (void)owned.release();
    lock.unlock();
    if (!waited) return errors::Wrap(op, waited.error());
    return timedOut(op);
  }
  lock.unlock();
  AddrInfoPtr result(l->request.ar_result, &::freeaddrinfo);
  if (int rc = ::gai_error(&l->request); rc != 0) return errors::New(op + ": " + ::gai_strerror(rc));
  return errors::Result<AddrInfoPtr>(std::move(result));
}

errors::Result<std::vector<Endpoint>> resolve(const HostPort& hp, Clock::time_point deadline) {
  // A literal (or the empty host: the local system) never needs the resolver.
  const addrinfo hints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* list = nullptr;
  const char* node = hp.host.empty() ? nullptr : hp.host.c_str();
  const int rc = ::getaddrinfo(node, hp.port.c_str(), &hints, &list);
  if (rc == 0) {
    AddrInfoPtr owned(list, &::freeaddrinfo);
    return toEndpoints(list);
  }
  if (rc != EAI_NONAME) return errors::New("lookup " + hp.host + ": " + ::gai_strerror(rc));
  if (Clock::now() >= deadline) return timedOut("lookup " + hp.host);
  return lookupHost(hp.host, hp.port, deadline);
}

// The addresses of one family, tried one after another.
class Chain {
 public:
  explicit Chain(std::vector<Endpoint> eps) : eps_(std::move(eps)) {}

  bool started() const { return next_ > 0; }
  bool connected() const { return connected_; }
  bool inProgress() const { return sock_.valid() && !connected_; }
  // Every address has failed (or there were none).
  bool failed() const { return next_ >= eps_.size() && !sock_.valid(); }
  int fd() const { return sock_.get(); }
  Clock::time_point attemptEnd() const { return attemptEnd_; }
  const std::optional<errors::Error>& firstError() const { return firstErr_; }
  fd::UniqueFd take() { return std::move(sock_); }

  // Starts attempts from the next address until one is under way or has
  // connected, or none is left.
  void advance(Clock::time_point now, Clock::time_point deadline) {
    while (!sock_.valid() && next_ < eps_.size()) {
      const Endpoint& ep = eps_[next_];
      const std::size_t remaining = eps_.size() - next_;
      ++next_;
      if (now >= deadline) {
        fail(ep, timedOut("connect"));
        next_ = eps_.size();
        return;
      }
      attemptEnd_ = attemptDeadline(now, deadline, remaining);
      start(ep);
    }
  }

  // The socket reported an event: the attempt has ended one way or the other.
  void finish(Clock::time_point now, Clock::time_point deadline) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
    if (soErr == 0) {
      connected_ = true;
      return;
    }
    fail(eps_[next_ - 1], errors::FromErrno("connect", soErr));
    advance(now, deadline);
  }

  // Gives up the attempt under way when its share of the time is spent.
  void expire(Clock::time_point now, Clock::time_point deadline) {
    if (!inProgress() || now < attemptEnd_) return;
    fail(eps_[next_ - 1], timedOut("connect"));
    advance(now, deadline);
  }

 private:
  void start(const Endpoint& ep) {
    fd::UniqueFd s(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.valid()) {
      fail(ep, errors::FromErrno("socket", errno));
      return;
    }
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) {
      connected_ = true;
    } else if (errno != EINPROGRESS && errno != EINTR) {
      // EINTR leaves the connect going on in the background, like EINPROGRESS.
      fail(ep, errors::FromErrno("connect", errno));
      return;
    }
    sock_ = std::move(s);
  }

  void fail(const Endpoint& ep, const errors::Error& err) {
    sock_.reset();
    if (!firstErr_) firstErr_ = dialError(endpointText(ep), err);
  }

  std::vector<Endpoint> eps_;
  std::size_t next_ = 0;
  fd::UniqueFd sock_;
  bool connected_ = false;
  Clock::time_point attemptEnd_{};
  std::optional<errors::Error> firstErr_;
};

errors::Error chainsFailed(const Chain& primary, const Chain& fallback) {
  if (primary.firstError()) return *primary.firstError();
  if (fallback.firstError()) return *fallback.firstError();
  return errors::New("dial tcp: no address to connect to");
}

}  // namespace

errors::Result<HostPort> splitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errors::New("missing port in address");
  HostPort hp;
  std::size_t closeFrom = 0;  // from where ']' may no longer appear
  std::size_t openFrom = 0;   // from where '[' may no longer appear
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in address");
    if (close + 1 == addr.size()) return errors::New("missing port in address");
    if (close + 1 != colon) {
      if (addr[close + 1] == ':') return errors::New("too many colons in address");
      return errors::New("missing port in address");
    }
    hp.host = std::string(addr.substr(1, close - 1));
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return errors::New("too many colons in address");
  }
  if (addr.find('[', openFrom) != std::string_view::npos) return errors::New("unexpected '[' in address");
  if (addr.find(']', closeFrom) != std::string_view::npos) return errors::New("unexpected ']' in address");
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

errors::Result<std::vector<Endpoint>> lookupHost(const std::string& host, const std::string& port,
                                                 Clock::time_point deadline) {
  auto list = lookupName(host, port, deadline);
  if (!list) return list.error();
  return toEndpoints(list.value().get());
}

std::string endpointText(const Endpoint& ep) {
  char ip[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  const bool v6 = ep.addr.ss_family == AF_INET6;
  if (v6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ep.addr);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
    port = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ep.addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
    port = ntohs(sa->sin_port);
  }
  // Appended piece by piece: g++ 12 at -O2 misreads the operator+ chain as
  // an overlapping memcpy (-Wrestrict).
  std::string text;
  if (v6) text.push_back('[');
  text.append(ip);
  if (v6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline, std::size_t remaining) {
  const Clock::duration left = deadline - now;
  if (left <= Clock::duration::zero()) return deadline;
  Clock::duration share = left / static_cast<Clock::rep>(std::max<std::size_t>(remaining, 1));
  if (share < kMinAttemptTimeout) share = std::min(left, kMinAttemptTimeout);
  return now + share;
}

errors::Result<fd::UniqueFd> dialEndpoints(std::span<const Endpoint> endpoints, Clock::time_point deadline) {
  std::vector<Endpoint> first, other;
  for (const Endpoint& ep : endpoints) {
    (ep.addr.ss_family == endpoints[0].addr.ss_family ? first : other).push_back(ep);
  }
  Chain primary(std::move(first)), fallback(std::move(other));
  Clock::time_point now = Clock::now();
  const Clock::time_point fallbackAt = now + kFallbackDelay;
  primary.advance(now, deadline);

  for (;;) {
    if (primary.connected()) return primary.take();
    if (fallback.connected()) return fallback.take();
    if (!fallback.started() && !fallback.failed() && (now >= fallbackAt || primary.failed())) {
      fallback.advance(now, deadline);
      continue;
    }
    if (primary.failed() && fallback.failed()) return chainsFailed(primary, fallback);

    pollfd fds[2];
    Chain* owners[2];
    std::size_t n = 0;
    Clock::time_point wake = deadline;
    for (Chain* c : {&primary, &fallback}) {
      if (!c->inProgress()) continue;
      fds[n] = pollfd{c->fd(), POLLOUT, 0};
      owners[n++] = c;
      wake = std::min(wake, c->attemptEnd());
    }
    if (!fallback.started() && !fallback.failed()) wake = std::min(wake, fallbackAt);
    auto ready = pollUntil(std::span<pollfd>(fds, n), wake);
    if (!ready) return dialError(endpointText(endpoints[0]), ready.error());
    now = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (fds[i].revents != 0) {
        owners[i]->finish(now, deadline);
      } else {
        owners[i]->expire(now, deadline);
      }
    }
  }
}

errors::Result<fd::UniqueFd> Dial(std::string_view addr, Clock::duration timeout) {
  const Clock::time_point deadline = deadlineAfter(timeout);
  auto hp = splitHostPort(addr);
  if (!hp) return dialError(addr, hp.error());
  if (auto port = checkPort(hp->port); !port) return dialError(addr, port.error());
  if (timeout <= Clock::duration::zero()) return dialError(addr, timedOut("connect"));
  auto eps = resolve(hp.value(), deadline);
  if (!eps) return dialError(addr, eps.error());
  if (eps->empty()) return dialError(addr, errors::New("lookup " + hp->host + ": no addresses"));
  return dialEndpoints(eps.value(), deadline);
}

}  // namespace tervane::tcp
