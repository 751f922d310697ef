#include "internal/tcp/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/context/context.h"

namespace tervane::tcp {

namespace {

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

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

errors::Error lookupError(const std::string& op, int rc, int sysErr) {
  // EAI_SYSTEM's own text is only "System error": the errno behind it says what.
  if (rc == EAI_SYSTEM && sysErr != 0) return errors::FromErrno(op, sysErr);
  return errors::New(op + ": " + ::gai_strerror(rc));
}

// getaddrinfo reads the host as a C string, which ends at the first NUL: a
// text that holds one would be looked up as the part before it, a name the
// text does not give. Such a text names no host, so it fails as a name the
// resolver does not know, without reaching the resolver.
std::optional<errors::Error> nulInHost(const std::string& host) {
  if (host.find('\0') == std::string::npos) return std::nullopt;
  return lookupError("lookup " + host, EAI_NONAME, 0);
}

// One blocking getaddrinfo on a thread of its own, shared by that thread and
// the dialer. A started lookup cannot be stopped, so one the dialer gives up
// on must outlive the dialer: whichever of the two lets go last frees the
// state and the addresses that nobody took.
//
// Not getaddrinfo_a: glibc runs its SIGEV_THREAD notification on a thread
// whose signal mask it empties, where the kernel may then deliver SIGINT or
// SIGTERM and end the process by the default action; and when glibc cannot
// start that thread, a finished request is never reported, so the dialer
// waits out its deadline and nothing ever frees the request.
struct Lookup {
  std::mutex mu;
  std::condition_variable finishedCv;
  bool finished = false;     // guarded by mu
  int rc = 0;                // guarded by mu: getaddrinfo's result
  int sysErr = 0;            // guarded by mu: errno behind EAI_SYSTEM
  addrinfo* list = nullptr;  // guarded by mu; owned here until taken

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }

  // The lookup thread's body.
  void run(const std::string& host, const std::string& port) {
    const addrinfo hints = streamHints(AI_NUMERICSERV);
    addrinfo* got = nullptr;
    const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &got);
    const int savedErrno = errno;
    std::lock_guard lock(mu);
    rc = result;
    sysErr = result == EAI_SYSTEM ? savedErrno : 0;
    list = got;
    finished = true;
    finishedCv.notify_one();
  }
};

errors::Result<AddrInfoPtr> lookupName(const std::string& host, const std::string& port, Clock::time_point deadline) {
  const std::string op = "lookup " + host;
  auto lookup = std::make_shared<Lookup>();
  // startWorker blocks SIGINT and SIGTERM in the new thread (and in whatever
  // threads the resolver's modules start from it), so the signals keep
  // reaching only the thread that subscribed to them. A refused thread drops
  // the body, and with it the thread's share of the state, unrun.
  if (errors::Result<void> started = context::startWorker([lookup, host, port] { lookup->run(host, port); });
      !started) {
    return errors::Wrap(op, started.error());
  }
  // Only the lookup's end or the deadline can end this wait (a stop does not
  // interrupt a dial), so a condition variable serves, and unlike a
  // descriptor to poll, a full descriptor table cannot refuse it.
  std::unique_lock lock(lookup->mu);
  if (!lookup->finishedCv.wait_until(lock, deadline, [&] { return lookup->finished; })) return timedOut(op);
  if (lookup->rc != 0) return lookupError(op, lookup->rc, lookup->sysErr);
  return errors::Result<AddrInfoPtr>(AddrInfoPtr(std::exchange(lookup->list, nullptr), &::freeaddrinfo));
}

errors::Result<std::vector<Endpoint>> resolve(const HostPort& hp, Clock::time_point deadline) {
  if (auto noHost = nulInHost(hp.host)) return *noHost;
  // A literal (or the empty host: the local system) never needs the resolver.
  const addrinfo hints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* list = nullptr;
  const char* node = hp.host.empty() ? nullptr : hp.host.c_str();
  const int rc = ::getaddrinfo(node, hp.port.c_str(), &hints, &list);
  const int savedErrno = errno;
  if (rc == 0) {
    AddrInfoPtr owned(list, &::freeaddrinfo);
    return toEndpoints(list);
  }
  if (rc != EAI_NONAME) return lookupError("lookup " + hp.host, rc, savedErrno);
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
  if (auto noHost = nulInHost(host)) return *noHost;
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
