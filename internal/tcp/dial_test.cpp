#include "internal/tcp/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/fd/unique_fd.h"
#include "internal/testing/new_threads_refused.h"
#include "internal/testing/proc_fields.h"

namespace tervane::tcp {
namespace {

using namespace std::chrono_literals;

std::optional<Endpoint> endpoint(const char* ip, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(ip, std::to_string(port).c_str(), &hints, &ai) != 0) return std::nullopt;
  Endpoint ep;
  std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
  ep.len = ai->ai_addrlen;
  freeaddrinfo(ai);
  return ep;
}

int localPort(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
            : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)) < 0) {
    return -1;
  }
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The threads of this process.
int threadCount() { return static_cast<int>(testing::ProcFields("/proc/self/status").number("Threads")); }

// A socket bound to a free port of `ip`. With `backlog` it listens; without,
// connects to its port are refused, and the port stays taken meanwhile.
struct Socket {
  fd::UniqueFd fd;
  int port = 0;
  Socket(const char* ip, std::optional<int> backlog) {
    auto ep = endpoint(ip, 0);
    if (!ep) return;
    fd.reset(socket(ep->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ep->addr), ep->len) < 0) return;
    if (backlog && listen(fd.get(), *backlog) < 0) return;
    port = localPort(fd.get(), false);
  }
};

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it neither succeeds nor fails until it gives up.
struct BlackHole {
  Socket listener;
  fd::UniqueFd filler;
  int port = 0;
  explicit BlackHole(const char* ip) : listener(ip, 0) {
    if (listener.port == 0) return;
    auto ep = endpoint(ip, listener.port);
    filler.reset(socket(ep->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(filler.get(), reinterpret_cast<sockaddr*>(&ep->addr), ep->len) < 0) return;
    port = listener.port;
  }
};

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* addr;
    const char* host;  // null: error
    const char* portOrErr;
  };
  const Case cases[] = {
      {"127.0.0.1:502", "127.0.0.1", "502"},
      {"[::1]:502", "::1", "502"},
      {"[fe80::1%lo]:502", "fe80::1%lo", "502"},
      {"plc.local:1502", "plc.local", "1502"},
      {":502", "", "502"},
      {"127.0.0.1:-1", "127.0.0.1", "-1"},
      {"::1:502", nullptr, "too many colons in address"},
      {"127.0.0.1", nullptr, "missing port in address"},
      {"[::1]", nullptr, "missing port in address"},
      {"[::1]502", nullptr, "missing port in address"},
      {"[::1]:5:02", nullptr, "too many colons in address"},
      {"[::1:502", nullptr, "missing ']' in address"},
      {"a[b:502", nullptr, "unexpected '[' in address"},
      {"a]b:502", nullptr, "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = splitHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.portOrErr);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.portOrErr);
    }
  }
}

TEST(AttemptDeadline, EqualSharesOfAtLeastTwoSeconds) {
  const Clock::time_point now{};
  struct Case {
    Clock::duration left;
    std::size_t remaining;
    Clock::duration want;
  };
  const Case cases[] = {
      {10s, 1, 10s}, {10s, 2, 5s}, {10s, 3, std::chrono::nanoseconds(10s) / 3}, {10s, 10, 2s},
      {1500ms, 3, 1500ms},  // less than 2 s left: all of it
      {0s, 2, 0s},          {-1s, 1, -1s},  // already past: the deadline itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left.count()) + "/" + std::to_string(c.remaining));
    EXPECT_EQ(attemptDeadline(now, now + c.left, c.remaining) - now, c.want);
  }
}

TEST(EndpointText, BracketsIPv6) {
  EXPECT_EQ(endpointText(*endpoint("127.0.0.1", 502)), "127.0.0.1:502");
  EXPECT_EQ(endpointText(*endpoint("::1", 1502)), "[::1]:1502");
}

TEST(Dial, RefusesMalformedAddressesWithoutConnecting) {
  struct Case {
    const char* addr;
    const char* err;
  };
  const Case cases[] = {
      {"::1:502", "dial tcp ::1:502: too many colons in address"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: invalid port \"-1\""},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: invalid port \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = Dial(c.addr, 1s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(Dial, ConnectsToLiteralsAndNames) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Socket server(ip, 8);
    if (server.port == 0) {
      ASSERT_STRNE(ip, "127.0.0.1");
      continue;  // no IPv6 loopback on this machine
    }
    const std::string host = std::string(ip).find(':') == std::string::npos ? ip : "[" + std::string(ip) + "]";
    auto conn = Dial(host + ":" + std::to_string(server.port), 5s);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(localPort(conn->get(), true), server.port);
    EXPECT_NE(fcntl(conn->get(), F_GETFD) & FD_CLOEXEC, 0);
  }

  // A name goes through the resolver; localhost may give ::1 first, which
  // nothing listens on, so this also walks the list.
  Socket server("127.0.0.1", 8);
  auto conn = Dial("localhost:" + std::to_string(server.port), 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(localPort(conn->get(), true), server.port);
}

TEST(Dial, ReportsFailuresWithTheAddress) {
  Socket closed("127.0.0.1", std::nullopt);
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port);
  auto got = Dial(refused, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial tcp " + refused + ": connect: connection refused");

  Socket server("127.0.0.1", 8);
  const std::string listening = "127.0.0.1:" + std::to_string(server.port);
  for (Clock::duration timeout : {Clock::duration::zero(), Clock::duration(-1s)}) {
    got = Dial(listening, timeout);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "dial tcp " + listening + ": connect: connection timed out");
  }
  pollfd p{server.fd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a timed-out dial must not have connected";

  BlackHole hole("127.0.0.1");
  ASSERT_NE(hole.port, 0);
  const std::string silent = "127.0.0.1:" + std::to_string(hole.port);
  got = Dial(silent, 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial tcp " + silent + ": connect: connection timed out");

  got = Dial("nosuch.invalid:502", 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("dial tcp nosuch.invalid:502: lookup nosuch.invalid: ", 0), 0u)
      << got.error().message();
}

TEST(Dial, HostWithANulByteNamesNoHost) {
  // The part before the NUL would connect: a literal of a listening socket,
  // or a name the resolver knows. Nothing reaches it.
  Socket server("127.0.0.1", 8);
  ASSERT_NE(server.port, 0);
  const std::string port = std::to_string(server.port);
  for (const std::string& host :
       {std::string("127.0.0.1\0.evil.example", 23), std::string("localhost\0", 10), std::string("\0", 1)}) {
    SCOPED_TRACE(host);
    const std::string unknown = "lookup " + host + ": Name or service not known";
    auto dialed = Dial(host + ":" + port, 5s);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message(), "dial tcp " + host + ":" + port + ": " + unknown);
    auto looked = lookupHost(host, port, Clock::now() + 5s);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().message(), unknown);
  }
  pollfd p{server.fd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the address before the NUL";
}

TEST(LookupHost, AbandonedLookupsCleanUpAfterThemselves) {
  // A deadline already past gives up on each lookup while its thread still
  // runs it. The threads end on their own; the sanitizer builds check that
  // nothing they leave is leaked or used after free. (A first thread, made
  // and joined, lets a sanitizer start its own helper thread beforehand.)
  std::thread([] {}).join();
  const int threadsBefore = threadCount();
  for (int i = 0; i < 20; ++i) {
    auto got = lookupHost("localhost", "502", Clock::now());
    if (got) continue;  // the lookup won the race
    EXPECT_EQ(got.error().message(), "lookup localhost: connection timed out");
  }
  const Clock::time_point giveUp = Clock::now() + 20s;
  while (threadCount() > threadsBefore && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  EXPECT_LE(threadCount(), threadsBefore);

  // Which addresses come, and in which order, is up to /etc/hosts and
  // gai.conf: Debian's standard hosts file names localhost for ::1 too, and
  // glibc then puts ::1 first.
  auto got = lookupHost("localhost", "502", Clock::now() + 5s);
  ASSERT_TRUE(got) << got.error().message();
  std::set<std::string> texts;
  for (const Endpoint& ep : got.value()) texts.insert(endpointText(ep));
  texts.erase("[::1]:502");
  EXPECT_EQ(texts, std::set<std::string>{"127.0.0.1:502"});
}

TEST(LookupHost, RefusedThreadFailsAtOnce) {
  std::optional<errors::Result<std::vector<Endpoint>>> looked;
  std::optional<errors::Result<fd::UniqueFd>> dialed;
  {
    testing::NewThreadsRefused refused;
    looked.emplace(lookupHost("localhost", "502", Clock::now() + 10s));
    dialed.emplace(Dial("localhost:502", 10s));
  }
  ASSERT_FALSE(*looked);
  EXPECT_EQ(looked->error().message(), "lookup localhost: pthread_create: resource temporarily unavailable");
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().message(),
            "dial tcp localhost:502: lookup localhost: pthread_create: resource temporarily unavailable");
}

TEST(DialEndpoints, TriesAddressesInTurn) {
  Socket closed("127.0.0.1", std::nullopt);
  Socket server("127.0.0.1", 8);
  const Endpoint eps[] = {*endpoint("127.0.0.1", closed.port), *endpoint("127.0.0.1", server.port)};
  auto conn = dialEndpoints(eps, Clock::now() + 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(localPort(conn->get(), true), server.port);

  // All refused: the first failure is the one reported.
  const Endpoint refused[] = {eps[0], eps[0]};
  auto got = dialEndpoints(refused, Clock::now() + 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial tcp " + endpointText(eps[0]) + ": connect: connection refused");
}

TEST(DialEndpoints, RacesTheOtherFamily) {
  BlackHole hole6("::1");
  if (hole6.port == 0) GTEST_SKIP() << "no IPv6 loopback";
  Socket server4("127.0.0.1", 8);
  Socket closed4("127.0.0.1", std::nullopt);
  Socket server6("::1", 8);

  // The first family hangs: the other one is tried after the fallback delay
  // and wins.
  const Endpoint hangThenV4[] = {*endpoint("::1", hole6.port), *endpoint("127.0.0.1", server4.port)};
  auto conn = dialEndpoints(hangThenV4, Clock::now() + 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(localPort(conn->get(), true), server4.port);

  // The first family fails at once: the other one starts at once.
  const Endpoint refusedThenV6[] = {*endpoint("127.0.0.1", closed4.port), *endpoint("::1", server6.port)};
  conn = dialEndpoints(refusedThenV6, Clock::now() + 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(localPort(conn->get(), true), server6.port);

  // Both fail: the first family's error is reported, here its time-out.
  const Endpoint bothFail[] = {*endpoint("::1", hole6.port), *endpoint("127.0.0.1", closed4.port)};
  auto got = dialEndpoints(bothFail, Clock::now() + 500ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial tcp [::1]:" + std::to_string(hole6.port) + ": connect: connection timed out");
}

}  // namespace
}  // namespace tervane::tcp
