// The command line on any arguments: the input split at NUL bytes is the
// argument list after the program name, parsed by the bridge's own fifteen
// options, then turned into a configuration as start-up does.
//
// Checked on every outcome: an error comes with a message; the unread arguments are the tail of the list; every integer
// and boolean value reads back from its text form (the precedence rule
// compares options with their defaults as text). A configuration that comes
// out must hold what the record promises its readers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/flags/flags.h"

namespace {

namespace config = tervane::config;
namespace flags = tervane::flags;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "flags_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kOptions[] = {
    "version",      "config",     "tcp-ip",       "tcp-port", "tcp-unit", "tcp-registers", "poll-interval", "rtu-port",
    "rtu-baudrate", "rtu-parity", "rtu-stopbits", "rtu-unit", "targets",  "store-size",    "log-level",
};

// A path whose status can never be read, so that the configuration is built
// from the defaults and the options alone and no file of the machine is read.
constexpr const char* kNoFile = "/nonexistent/tervane-fuzz/tervane.yaml";

std::vector<std::string> splitAtNUL(std::string_view in) {
  std::vector<std::string> args;
  for (;;) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    in.remove_prefix(nul + 1);
  }
}

void checkValues(const flags::FlagSet& fs) {
  for (std::string_view name : kOptions) {
    const flags::Flag* f = fs.Lookup(name);
    if (f == nullptr) fail("option not registered", name);
    const std::string text = f->valueText();
    if (f->kind == flags::Kind::Int) {
      const flags::IntResult back = flags::parseInt(text);
      if (!back.ok || back.value != f->intValue) fail("integer value does not read back", text);
    } else if (f->kind == flags::Kind::Bool) {
      bool back = !f->boolValue;
      if (!flags::parseBool(text, back) || back != f->boolValue) fail("boolean value does not read back", text);
    }
  }
}

void checkConfig(const config::Config& c) {
  if (c.TCP.RemoteIP.empty() || c.RTU.Port.empty()) fail("configuration without address or port", "");
  if (c.TCP.Registers.empty() || c.TCP.Registers.size() != c.Server.Targets.size()) {
    fail("configuration with unpaired registers", "");
  }
  for (const auto* list : {&c.TCP.Registers, &c.Server.Targets}) {
    for (std::int64_t v : *list) {
      if (v < 0 || v > 65535) fail("list value outside 0..65535", std::to_string(v));
    }
  }
  if (c.TCP.UnitID < 1 || c.TCP.UnitID > 247 || c.RTU.UnitID < 1 || c.RTU.UnitID > 247) {
    fail("unit identifier outside 1..247", "");
  }
  if (c.RTU.Parity != "N" && c.RTU.Parity != "E" && c.RTU.Parity != "O") fail("parity not normalised", c.RTU.Parity);
  if (c.RTU.StopBits != 1 && c.RTU.StopBits != 2) fail("stop bits", std::to_string(c.RTU.StopBits));
  if (c.Server.LogLevel.empty()) fail("empty log level", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = splitAtNUL(std::string_view(reinterpret_cast<const char*>(data), size));
  flags::FlagSet fs = config::newFlagSet("tervane");
  const flags::Outcome out = fs.parse(args);
  checkValues(fs);

  switch (out.status) {
    case flags::Outcome::Status::Error:
      if (out.message.empty()) fail("message", out.message);
      return 0;
    case flags::Outcome::Status::Help:
      return 0;
    case flags::Outcome::Status::Ok:
      break;
  }
  const std::vector<std::string>& rest = fs.remaining();
  if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size()))) {
    fail("unread arguments are not the tail of the list", "");
  }

  // The parser hands out read-only views; the flag itself is a plain object
  // the set owns, so redirecting the file here is safe.
  const_cast<flags::Flag*>(fs.Lookup("config"))->stringValue = kNoFile;
  auto cfg = config::fromOptions(fs);
  if (cfg) {
    checkConfig(cfg.value());
  } else if (cfg.error().message().empty()) {
    fail("failure without a message", "");
  }
  return 0;
}
