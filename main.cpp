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
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/context/context.h"
#include "internal/duration/duration.h"
#include "internal/errors/errors.h"
#include "internal/fd/write_all.h"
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
// for the grace period to end, whichever comes first.
void shutdown(int sig, const context::TokenPtr& ctx, ResultQueue& pollerDone, ResultQueue& serverDone,
              logger::Logger& lg) {
  lg.info("Received shutdown signal", {Attr::text("signal", signalName(sig))});
  ctx->cancel();
  context::TokenPtr shutdownCtx = context::withTimeout(nullptr, kShutdownGrace);
  switch (context::waitFirst({&pollerDone, &serverDone, shutdownCtx.get()})) {
    case 0:
      (void)pollerDone.tryTake();
      lg.info("TCP poller stopped");
      break;
    case 1:
      (void)serverDone.tryTake();
      lg.info("RTU server stopped");
      break;
    default:
      lg.warn("Graceful shutdown timed out");
      break;
  }
  lg.info("REV Ididiv Erirav stopped");
  shutdownCtx->cancel();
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
  auto& pollerDone = *new ResultQueue();
  context::startWorker([&pollerDone, p, ctx] { pollerWorker(pollerDone, *p, ctx); });

  rtu::Server* rtuServer = rtu::NewServer(cfg.RTU, &st, &lg).release();
  // The process may end while the RTU worker is still inside a read, before
  // it closes the line: its exclusive use is released on every way out.
  rtu::ReleaseExclusiveOnExit releaseLine(*rtuServer);
  auto& serverDone = *new ResultQueue();
  context::startWorker([&serverDone, rtuServer, ctx] { serverWorker(serverDone, *rtuServer, ctx); });

  // From here on SIGINT and SIGTERM wait in the queue instead of ending the
  // process; the workers were started with both blocked.
  auto& sigChan = *new context::SignalQueue();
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

int main(int argc, char** argv) {
  tervane::errors::Result<void> result = tervane::run(argc, argv);
  if (!result.ok()) {
    tervane::fd::writeAll(STDERR_FILENO, "Error: " + result.error().message() + "\n");
    std::_Exit(1);
  }
  std::_Exit(0);
}
