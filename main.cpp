// tervane: the entry point and the lifecycle of the bridge.
//
// run builds every component in a fixed order on the main thread, starts the
// poller and the RTU server on worker threads of their own, subscribes to
// SIGINT and SIGTERM, and waits for the first of: a signal, the end of the
// poller, the end of the RTU server. A signal leads to an orderly stop (status
// 0); a worker that ends first ends the program with its error (status 1).
//
// Nothing that a worker may use is ever destroyed: the components are
// allocated once and deliberately never freed, the workers are detached and
// never joined, and the process ends through std::_Exit so that no destructor
// runs under a worker still inside a read, a write or a log record. All output
// goes through write(2), so nothing waits in a stdio buffer at that moment.
//
// Every descriptor and thread that run needs is made during start-up, so a
// refusal of one is a start-up failure ("Error: ...", status 1), and the stop
// after a signal opens nothing: it works with a full descriptor table. (The
// poller makes its ticker on its own thread; a refusal there ends the program
// as "TCP poller failed: ...", status 1.)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/context/context.h"
#include "internal/duration/duration.h"
#include "internal/errors/errors.h"
#include "internal/fd/write_until.h"
#include "internal/logger/logger.h"
#include "internal/poller/poller.h"
#include "internal/rtu/server.h"
#include "internal/store/store.h"
#include "internal/tcp/client.h"

namespace tervane {
namespace {

using logger::Attr;
using WorkerResult = errors::Result<void>;
using ResultQueue = context::OneSlotQueue<WorkerResult>;

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// Writes the start-up value 1000+k into the k-th target register, so that an
// RTU master reads a known value until the first poll lands.
errors::Result<void> initializeTestData(store::RegisterStore& st, const config::Config& cfg, logger::Logger& lg) {
  const std::vector<std::int64_t>& targets = cfg.Server.Targets;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The low 16 bits of the sum are the register value.
    auto value = static_cast<std::uint16_t>(1000 + i);
    if (!st.Set(targets[i], value)) {
      return errors::New("failed to initialize test data at register " + std::to_string(targets[i]));
    }
  }
  if (!targets.empty()) {
    lg.debug("Initialized test data in registers",
             {Attr::list("targets", targets), Attr::integer("count", static_cast<std::int64_t>(targets.size()))});
  }
  return errors::Ok();
}

// Starts a worker that runs `body` with a result queue of its own, and
// returns that queue; `name` ("poller", "RTU server") names the worker in the
// errors. The queue is never freed: the worker may put its result after run
// has returned.
errors::Result<ResultQueue*> startWorkerWithQueue(const std::string& name, std::function<void(ResultQueue&)> body) {
  errors::Result<std::unique_ptr<ResultQueue>> q = ResultQueue::create();
  if (!q.ok()) return errors::Wrap("failed to create " + name + " result queue", q.error());
  ResultQueue* done = std::move(q).value().release();
  if (errors::Result<void> r = context::startWorker([done, body = std::move(body)] { body(*done); }); !r) {
    return errors::Wrap("failed to start " + name + " thread", r.error());
  }
  return done;
}

// The poller worker's body: runs the poller to its end and hands over its result.
void pollerWorker(ResultQueue& pollerDone, poller::Poller& p, const context::TokenPtr& ctx) {
  (void)pollerDone.tryPut(p.Run(ctx));
}

// The RTU-server worker's body: serves to the end and hands over the result.
void serverWorker(ResultQueue& serverDone, rtu::Server& rtuServer, const context::TokenPtr& ctx) {
  (void)serverDone.tryPut(rtuServer.Run(ctx));
}

// The poll interval as a positive duration.
errors::Result<duration::Duration> parsePollInterval(const std::string& text) {
  errors::Result<duration::Duration> interval = duration::parseDuration(text);
  if (!interval.ok()) return errors::Wrap("invalid poll interval '" + text + "'", interval.error());
  if (interval.value() <= 0) {
    return errors::New("invalid poll interval '" + text + "': must be greater than zero");
  }
  return interval;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

// After a signal: cancel the workers, wait for the first of them to finish or
// for the grace period to end, whichever comes first. The grace period is the
// wait's own timeout rather than a timer descriptor, so nothing is opened.
void shutdown(int sig, const context::TokenPtr& ctx, ResultQueue& pollerDone, ResultQueue& serverDone,
              logger::Logger& lg) {
  lg.info("Received shutdown signal", {Attr::text("signal", signalName(sig))});
  ctx->cancel();
  context::TokenPtr shutdownCtx = context::withTimeout(nullptr, kShutdownGrace);
  const std::optional<std::size_t> first =
      context::waitFirstUntil({&pollerDone, &serverDone}, shutdownCtx->deadline().value());
  if (first == 0u) {
    (void)pollerDone.tryTake();
    lg.info("TCP poller stopped");
  } else if (first == 1u) {
    (void)serverDone.tryTake();
    lg.info("RTU server stopped");
  } else {
    lg.warn("Graceful shutdown timed out");
  }
  lg.info("REV Ididiv Erirav stopped");
  shutdownCtx->cancel();
}

// Puts /dev/null on each of descriptors 0, 1 and 2 that the process was
// started without (a supervisor may close standard output). Otherwise the
// first descriptors the program opens would take those numbers, and every log
// line would be written into an eventfd or the serial line. Fails only when
// /dev/null cannot be opened, and then the program does not start: it could
// not keep its own descriptors apart from standard output.
errors::Result<void> openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // No other thread exists yet and the lower numbers are open by now, so
    // open(2) hands out the lowest free number: fd itself.
    if (::open("/dev/null", O_RDWR) < 0) {
      return errors::Wrap("failed to open /dev/null on closed descriptor " + std::to_string(fd),
                          errors::FromErrno("open /dev/null", errno));
    }
  }
  return errors::Ok();
}

errors::Result<void> run(int argc, char** argv) {
  errors::Result<config::Config> parsed = config::Parse(argc, argv);
  if (!parsed.ok()) return errors::Wrap("failed to parse configuration", parsed.error());
  // Read by every thread until the process ends; never freed.
  const config::Config& cfg = *new config::Config(std::move(parsed).value());

  errors::Result<logger::Logger*> created = logger::New(cfg.Server.LogLevel);
  if (!created.ok()) return errors::Wrap("failed to setup logger", created.error());
  logger::Logger& lg = *created.value();

  lg.info("Starting REV Ididiv Erirav",
          {Attr::text("tcp_ip", cfg.TCP.RemoteIP), Attr::integer("tcp_port", cfg.TCP.RemotePort),
           Attr::text("rtu_port", cfg.RTU.Port), Attr::integer("rtu_baudrate", cfg.RTU.Baudrate),
           Attr::text("poll_interval", cfg.TCP.PollInterval)});

  context::TokenPtr ctx = context::newRoot();
  context::CancelOnExit cancelOnExit(ctx);
  // Both workers wait on ctx; its descriptor is made now so that neither wait
  // opens one later.
  if (errors::Result<void> r = ctx->prepareWait(); !r) {
    return errors::Wrap("failed to create cancellation token", r.error());
  }

  errors::Result<std::unique_ptr<store::RegisterStore>> newStore = store::NewRegisterStore(cfg.Server.StoreSize);
  if (!newStore.ok()) return errors::Wrap("failed to create register store", newStore.error());
  store::RegisterStore& st = *std::move(newStore).value().release();
  lg.info("Initialized register store", {Attr::integer("size", cfg.Server.StoreSize)});

  if (errors::Result<void> r = initializeTestData(st, cfg, lg); !r.ok()) {
    return errors::Wrap("failed to initialize test data", r.error());
  }

  errors::Result<duration::Duration> pollInterval = parsePollInterval(cfg.TCP.PollInterval);
  if (!pollInterval.ok()) return pollInterval.error();

  tcp::ModbusClient* tcpClient = tcp::NewClient(cfg.TCP.RemoteIP, cfg.TCP.RemotePort, &lg).release();
  poller::Poller* p = poller::NewPoller(tcpClient, cfg.TCP.Registers, cfg.Server.Targets, cfg.TCP.UnitID,
                                        pollInterval.value(), &st, &lg)
                          .release();

  // Each queue receives exactly one result in the life of the process.
  errors::Result<ResultQueue*> startedPoller =
      startWorkerWithQueue("poller", [p, ctx](ResultQueue& done) { pollerWorker(done, *p, ctx); });
  if (!startedPoller.ok()) return startedPoller.error();
  ResultQueue& pollerDone = *startedPoller.value();

  rtu::Server* rtuServer = rtu::NewServer(cfg.RTU, &st, &lg).release();
  // The process may end while the RTU worker is still inside a read, before
  // it closes the line: its exclusive use is released on every way out.
  rtu::ReleaseExclusiveOnExit releaseLine(*rtuServer);
  errors::Result<ResultQueue*> startedServer =
      startWorkerWithQueue("RTU server", [rtuServer, ctx](ResultQueue& done) { serverWorker(done, *rtuServer, ctx); });
  if (!startedServer.ok()) return startedServer.error();
  ResultQueue& serverDone = *startedServer.value();

  // From here on SIGINT and SIGTERM wait in the queue instead of ending the
  // process; the workers were started with both blocked.
  errors::Result<context::SignalQueue> subscribed = context::SignalQueue::subscribe();
  if (!subscribed.ok()) return errors::Wrap("failed to subscribe to shutdown signals", subscribed.error());
  auto& sigChan = *new context::SignalQueue(std::move(subscribed).value());
  lg.info("REV Ididiv Erirav started successfully");

  switch (context::waitFirst({&sigChan, &pollerDone, &serverDone})) {
    case 0:
      shutdown(sigChan.tryTake().value_or(SIGTERM), ctx, pollerDone, serverDone, lg);
      return errors::Ok();
    case 1: {
      WorkerResult result = pollerDone.take();
      ctx->cancel();
      if (!result.ok()) return errors::Wrap("TCP poller failed", result.error());
      break;
    }
    default: {
      WorkerResult result = serverDone.take();
      ctx->cancel();
      if (!result.ok()) return errors::Wrap("RTU server failed", result.error());
      break;
    }
  }
  lg.info("REV Ididiv Erirav stopped");
  return errors::Ok();
}

}  // namespace
}  // namespace tervane

namespace {

[[noreturn]] void fail(const tervane::errors::Error& err) {
  tervane::logger::writeLastMessage(STDERR_FILENO, "Error: " + err.message() + "\n");
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (tervane::errors::Result<void> r = tervane::openClosedStandardDescriptors(); !r.ok()) {
    fail(r.error());
  }
  tervane::errors::Result<void> result = tervane::run(argc, argv);
  if (!result.ok()) fail(result.error());
  // _Exit ends a log writer thread too, with whatever lines it still holds.
  if (tervane::logger::Logger* lg = tervane::logger::Default()) {
    (void)lg->flush(tervane::fd::deadlineAfter(tervane::fd::kLastMessageBound));
  }
  std::_Exit(0);
}
