#include "internal/tcp/netio.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "internal/fd/unique_fd.h"

namespace tervane::tcp {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback: `client` and the accepted `server`.
struct Pair {
  fd::UniqueFd client, server;
  Pair() {
    fd::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0 || listen(listener.get(), 1) < 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
      return;
    }
    client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0) return;
    server.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(WriteAll, APeerThatResetRaisesNoSignal) {
  Pair p;
  ASSERT_TRUE(p.server.valid());
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  p.server.reset();
  pollfd reset{p.client.get(), POLLIN, 0};
  ASSERT_EQ(poll(&reset, 1, 10'000), 1) << "the reset did not arrive";

  // Take the pending reset, so the write meets a connection that is already
  // known to be gone: EPIPE, which raises SIGPIPE unless the send says not
  // to. SIGPIPE keeps its default action here, so a raised one would end the
  // test binary.
  int pending = 0;
  socklen_t len = sizeof pending;
  ASSERT_EQ(getsockopt(p.client.get(), SOL_SOCKET, SO_ERROR, &pending, &len), 0);
  const std::uint8_t bytes[12] = {};
  auto got = writeAll(p.client.get(), bytes, Clock::now() + 5s, "write request");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "write request: broken pipe");
}

TEST(ReadFull, DeadlineBoundsTheWholeRead) {
  Pair p;
  ASSERT_TRUE(p.server.valid());
  const std::uint8_t two[2] = {1, 2};
  ASSERT_EQ(send(p.server.get(), two, 2, 0), 2);
  std::uint8_t buf[4];
  auto got = readFull(p.client.get(), buf, Clock::now() + 50ms, "read response header");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read response header: i/o timeout");

  auto past = readFull(p.client.get(), std::span(buf, 0), Clock::now() - 1s, "read");
  EXPECT_TRUE(past) << "nothing to read needs no time";
}

}  // namespace
}  // namespace tervane::tcp
