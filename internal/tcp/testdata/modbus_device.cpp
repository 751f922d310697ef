// A Modbus TCP device for tests and benchmarks, served by libmodbus: an
// implementation nobody here wrote, so the client is checked against someone
// else's reading of the protocol.
//
// Listens on 127.0.0.1 at a port the kernel picks, prints "READY <port>" on
// standard output once it accepts connections, and then serves one
// connection after another until it is killed or its parent dies. Holding
// register A holds registerValue(A), so a reader can check any window
// without being told the table.
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

std::uint16_t registerValue(int addr) { return static_cast<std::uint16_t>(addr * 7 + 3); }

}  // namespace

int main() {
  // A test that dies must not leave its device behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 65536, 0);
  if (ctx == nullptr || map == nullptr) return 1;
  for (int a = 0; a < 65536; ++a) map->tab_registers[a] = registerValue(a);

  const int listener = modbus_tcp_listen(ctx, 16);
  if (listener < 0) return 1;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) < 0) return 1;
  std::printf("READY %u\n", unsigned{ntohs(bound.sin_port)});
  std::fflush(stdout);

  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    int conn = listener;
    if (modbus_tcp_accept(ctx, &conn) < 0) continue;
    for (;;) {
      const int n = modbus_receive(ctx, query);
      if (n < 0) break;
      if (n > 0) modbus_reply(ctx, query, n, map);
    }
    close(modbus_get_socket(ctx));
  }
}
