// Opening a TCP connection to "host:port" within a time limit.
//
// The host is an IPv4 literal, an IPv6 literal in square brackets, or a name
// for the system resolver. Literals are converted without the resolver, so
// they never wait on it. A name is looked up with the blocking getaddrinfo
// on a thread started for that lookup with SIGINT and SIGTERM blocked
// (context::startWorker), while the dialer waits for it no longer than the
// deadline shared with the connect: getaddrinfo alone could block past it
// for as long as the resolver's own retries last.
//
// Several addresses are tried one after another, each attempt given an equal
// share of the time left but at least 2 s (all of it when less remains). When
// a name gives both IPv4 and IPv6 addresses, those of the other family than
// the first are raced against the first family from 300 ms after the first
// attempt began, or at once when the first family has failed (RFC 6555
// "Happy Eyeballs"). Every attempt is a non-blocking socket watched with
// ppoll(2) on the calling thread: no thread is started per connection, only
// one per name looked up.
//
// A host text that holds a NUL byte names no host: the resolver and the
// conversion of literals read only up to the NUL, so such a text never
// reaches them and fails as a name that cannot be resolved
// ("lookup HOST: Name or service not known").
//
// Errors read "dial tcp ADDR: ..." where ADDR is the address given for
// malformed addresses and failed lookups, and the address attempted for a
// failed connect ("dial tcp 127.0.0.1:1: connect: connection refused").
// With several addresses the first failure is reported.
//
// Thread safety: Dial may be called from several threads at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/fd/unique_fd.h"
#include "internal/tcp/netio.h"

namespace tervane::tcp {

// Returns a connected, non-blocking, close-on-exec TCP socket. A timeout of
// zero or less fails at once with a time-out once the address has been
// parsed. On failure no descriptor is left open. A lookup that is still
// running when the time is up is abandoned; it finishes on its own thread
// and frees itself.
errors::Result<fd::UniqueFd> Dial(std::string_view addr, Clock::duration timeout);

// --- Steps of Dial, exposed for tests ---

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-host]:port" (brackets removed) or ":port". Fails
// with "missing port in address", "too many colons in address" (an IPv6
// literal without brackets, "::1:502"), "missing ']' in address",
// "unexpected '[' in address" or "unexpected ']' in address".
errors::Result<HostPort> splitHostPort(std::string_view addr);

// One resolved address.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Looks `host` up with the system resolver on a thread of its own, waiting
// until `deadline` at most; a lookup still running then is abandoned and
// frees its state and result when it ends. Opens no descriptor of its own.
// Fails with "lookup HOST: <resolver's text>",
// "lookup HOST: connection timed out", or, at once when the system refuses
// the thread, "lookup HOST: pthread_create: <reason>"; at once, without a
// thread, with "lookup HOST: Name or service not known" for a host that
// holds a NUL byte.
errors::Result<std::vector<Endpoint>> lookupHost(const std::string& host, const std::string& port,
                                                 Clock::time_point deadline);

// "127.0.0.1:502" or "[::1]:502".
std::string endpointText(const Endpoint& ep);

inline constexpr Clock::duration kFallbackDelay = std::chrono::milliseconds(300);
inline constexpr Clock::duration kMinAttemptTimeout = std::chrono::seconds(2);

// When an attempt started at `now` with `remaining` addresses left to try
// (this one included) must give up.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline, std::size_t remaining);

// Connects to the first of `endpoints` that accepts before `deadline`, with
// the address family race described above. Precondition: not empty.
errors::Result<fd::UniqueFd> dialEndpoints(std::span<const Endpoint> endpoints, Clock::time_point deadline);

}  // namespace tervane::tcp
