#include "internal/fd/write_all.h"
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "internal/unicode/unicode.h"
#include "version/version.h"

namespace tervane::config {
namespace {

using fd::writeAll;

// The context of every refused TCP register, whether the option or the file
// gave it.
constexpr std::string_view kInvalidTCPRegisters = "invalid TCP registers";

const flags::Flag& option(const flags::FlagSet& options, std::string_view name) {
  const flags::Flag* f = options.Lookup(name);
  if (f == nullptr) {
    // Only a FlagSet from newFlagSet may be passed in: this is a programming error.
    writeAll(STDERR_FILENO, "config: option not registered: -" + std::string(name) + "\n");
    std::abort();
  }
  return *f;
}

// An option replaces its base value only when it differs from its default,
// compared as text (integers in decimal), so that an option given with its
// default value leaves a value from the file in place.
bool differsFromDefault(const flags::Flag& f) { return f.valueText() != f.defaultText; }

// The record with the options applied. The unit identifiers stay at the
// options' full width until validation has tested them, so that 257 is
// refused as 257 rather than passing as 1.
struct Merged {
  Config cfg;
  std::int64_t tcpUnit = 0;
  std::int64_t rtuUnit = 0;
};

void overrideText(const flags::FlagSet& options, std::string_view name, std::string& field) {
  const flags::Flag& f = option(options, name);
  if (differsFromDefault(f)) field = f.stringValue;
}

void overrideInt(const flags::FlagSet& options, std::string_view name, std::int64_t& field) {
  const flags::Flag& f = option(options, name);
  if (differsFromDefault(f)) field = f.intValue;
}

void overrideNonEmpty(const flags::FlagSet& options, std::string_view name, std::string& field) {
  const flags::Flag& f = option(options, name);
  if (!f.stringValue.empty()) field = f.stringValue;
}

errors::Result<void> overrideList(const flags::FlagSet& options, std::string_view name, std::string_view context,
                                  std::vector<std::int64_t>& field) {
  const flags::Flag& f = option(options, name);
  if (f.stringValue.empty()) return errors::Ok();
  auto list = parseCSVInts(f.stringValue);
  if (!list.ok()) return errors::Wrap(context, list.error());
  field = std::move(list).value();
  return errors::Ok();
}

errors::Result<Merged> applyOptions(const flags::FlagSet& options, Config base) {
  Merged m;
  m.tcpUnit = base.TCP.UnitID;
  m.rtuUnit = base.RTU.UnitID;
  m.cfg = std::move(base);
  TCPConfig& tcp = m.cfg.TCP;
  RTUConfig& rtu = m.cfg.RTU;
  ServerConfig& server = m.cfg.Server;

  overrideNonEmpty(options, "tcp-ip", tcp.RemoteIP);
  overrideInt(options, "tcp-port", tcp.RemotePort);
  overrideInt(options, "tcp-unit", m.tcpUnit);
  if (auto r = overrideList(options, "tcp-registers", kInvalidTCPRegisters, tcp.Registers); !r.ok()) {
    return r.error();
  }
  overrideText(options, "poll-interval", tcp.PollInterval);
  overrideNonEmpty(options, "rtu-port", rtu.Port);
  overrideInt(options, "rtu-baudrate", rtu.Baudrate);
  overrideText(options, "rtu-parity", rtu.Parity);
  overrideInt(options, "rtu-stopbits", rtu.StopBits);
  overrideInt(options, "rtu-unit", m.rtuUnit);
  if (auto r = overrideList(options, "targets", "invalid target registers", server.Targets); !r.ok()) {
    return r.error();
  }
  overrideInt(options, "store-size", server.StoreSize);
  overrideText(options, "log-level", server.LogLevel);
  return m;
}

bool validUnitID(std::int64_t id) { return id >= 1 && id <= 247; }

// A register address or store index as a Modbus request carries it: 16 bits.
// The same refusal for an option's item and for a register from the file.
errors::Result<void> check16Bit(std::int64_t v) {
  if (v < 0 || v > 65535) return errors::New("value out of 16-bit range: " + std::to_string(v));
  return errors::Ok();
}

// Registers from the file are not limited by the decoder, but a request's
// start address has 16 bits: 65636 would be asked for as 100, -1 as 65535.
// A list from the option has passed check16Bit already.
errors::Result<void> checkTCPRegisters(const std::vector<std::int64_t>& regs) {
  for (std::int64_t reg : regs) {
    if (auto r = check16Bit(reg); !r.ok()) return errors::Wrap(kInvalidTCPRegisters, r.error());
  }
  return errors::Ok();
}

// The validation tests in their order; the first failure is the one reported.
// Parity and log level are normalised on the way.
errors::Result<Config> validate(Merged m) {
  Config& c = m.cfg;
  if (c.TCP.RemoteIP.empty()) return errors::New("TCP IP address is required (-tcp-ip or config file)");
  if (c.TCP.Registers.empty()) return errors::New("TCP registers list is required (-tcp-registers or config file)");
  if (auto r = checkTCPRegisters(c.TCP.Registers); !r.ok()) return r.error();
  if (c.Server.Targets.empty()) return errors::New("target registers list is required (-targets or config file)");
  if (c.RTU.Port.empty()) return errors::New("RTU serial port is required (-rtu-port or config file)");
  if (c.TCP.Registers.size() != c.Server.Targets.size()) {
    return errors::New("number of TCP registers (" + std::to_string(c.TCP.Registers.size()) +
                       ") must match number of targets (" + std::to_string(c.Server.Targets.size()) + ")");
  }
  if (!validUnitID(m.tcpUnit)) {
    return errors::New("invalid TCP unit ID: " + std::to_string(m.tcpUnit) + " (must be 1-247)");
  }
  if (!validUnitID(m.rtuUnit)) {
    return errors::New("invalid RTU unit ID: " + std::to_string(m.rtuUnit) + " (must be 1-247)");
  }
  c.TCP.UnitID = static_cast<std::uint8_t>(m.tcpUnit);
  c.RTU.UnitID = static_cast<std::uint8_t>(m.rtuUnit);

  std::string parity = unicode::toUpperString(unicode::trimSpace(c.RTU.Parity));
  if (parity != "N" && parity != "E" && parity != "O") {
    return errors::New("invalid parity: " + c.RTU.Parity + " (expected 'N', 'E', or 'O')");
  }
  c.RTU.Parity = parity;

  if (c.RTU.StopBits != 1 && c.RTU.StopBits != 2) {
    return errors::New("invalid stop bits: " + std::to_string(c.RTU.StopBits) + " (expected 1 or 2)");
  }

  // Upper case first and lower case second: info written with a dotless i
  // passes the test but keeps its dotless i, and the logger refuses it.
  std::string level = unicode::toUpperString(c.Server.LogLevel);
  if (level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR") {
    return errors::New("invalid log level: " + c.Server.LogLevel + " (expected 'debug', 'info', 'warn', or 'error')");
  }
  c.Server.LogLevel = unicode::toLowerString(c.Server.LogLevel);
  return std::move(m.cfg);
}

// An optional sign and the decimal digits that follow it, as far as they go;
// whatever comes after them is ignored. Fails when there is no digit or the
// number does not fit 64 bits.
bool leadingInt(std::string_view item, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  if (i == item.size() || item[i] < '0' || item[i] > '9') return false;
  // Accumulated as a negative number, whose range is one larger.
  std::int64_t n = 0;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
    int d = item[i] - '0';
    if (n < (min + d) / 10) return false;
    n = n * 10 - d;
  }
  if (!negative) {
    if (n == min) return false;
    n = -n;
  }
  value = n;
  return true;
}

}  // namespace

errors::Result<std::vector<std::int64_t>> parseCSVInts(std::string_view text) {
  if (unicode::trimSpace(text).empty()) return errors::New("empty list");
  std::vector<std::int64_t> values;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view item = unicode::trimSpace(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::int64_t v = 0;
    if (!leadingInt(item, v)) return errors::New("invalid int '" + std::string(item) + "'");
    if (auto r = check16Bit(v); !r.ok()) return r.error();
    values.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

Config defaults() {
  Config c;
  c.TCP.RemotePort = 502;
  c.TCP.UnitID = 1;
  c.TCP.PollInterval = "5s";
  c.RTU.Baudrate = 9600;
  c.RTU.Parity = "N";
  c.RTU.StopBits = 1;
  c.RTU.UnitID = 1;
  c.Server.StoreSize = 1000;
  c.Server.LogLevel = "info";
  return c;
}

flags::FlagSet newFlagSet(std::string program) {
  flags::FlagSet fs;
  fs.Bool("version", false, "Show version information and exit");
  fs.String("config", "tervane.yaml", "Path to YAML configuration file");
  fs.String("tcp-ip", "", "IP address of the Modbus TCP device to poll");
  fs.Int("tcp-port", 502, "TCP port of the Modbus TCP device");
  fs.Int("tcp-unit", 1, "Modbus unit ID for TCP requests (1-247)");
  fs.String("tcp-registers", "", "Comma-separated list of holding register addresses to read from TCP device");
  fs.String("poll-interval", "5s", "How often to poll TCP device (e.g., '5s', '1m', '30s')");
  fs.String("rtu-port", "", "Serial port for RTU server (e.g., '/dev/ttyUSB0', 'COM1')");
  fs.Int("rtu-baudrate", 9600, "Serial baudrate (9600, 19200, 38400, 115200)");
  fs.String("rtu-parity", "N", "Serial parity: 'N' (None), 'E' (Even), 'O' (Odd)");
  fs.Int("rtu-stopbits", 1, "Serial stop bits (1 or 2)");
  fs.Int("rtu-unit", 1, "Modbus unit ID for RTU server (1-247)");
  fs.String("targets", "", "Comma-separated list of input register addresses where TCP data will be stored");
  fs.Int("store-size", 1000, "Total number of registers in internal store");
  fs.String("log-level", "info", "Log level: 'debug', 'info', 'warn', 'error'");
  fs.setUsage([program = std::move(program)](const flags::FlagSet& options) { printUsage(program, options); });
  return fs;
}

std::string usageText(std::string_view program, const flags::FlagSet& options) {
  const std::string p(program);
  std::string u;
  u += "REV Ididiv Erirav (tervane) - Bridges Modbus TCP polling to RTU serial interface\n\n";
  u += "USAGE:\n";
  u += "  " + p + " [OPTIONS]\n\n";
  u += "DESCRIPTION:\n";
  u += "  This program polls holding registers from a Modbus TCP device and makes the data\n";
  u += "  available via a Modbus RTU server on a serial interface. This allows legacy RTU\n";
  u += "  devices to access data from modern TCP devices.\n\n";
  u += "CONFIGURATION:\n";
  u += "  The application supports configuration via YAML file and command line arguments.\n";
  u += "  Command line arguments take priority over YAML configuration values.\n";
  u += "  Default config file: tervane.yaml (use -config to specify different path)\n\n";
  u += "TCP CONFIGURATION (Remote Device Polling):\n";
  u += "  These options configure the TCP client that polls a remote Modbus device.\n\n";
  // The listing is one block sorted by name, so it all stands under the TCP
  // heading and the two headings below have no options of their own.
  u += options.defaults();
  u += "\nRTU CONFIGURATION (Local Serial Server):\n";
  u += "  These options configure the RTU server that provides data over serial.\n\n";
  u += "\nSERVER CONFIGURATION (General Settings):\n";
  u += "  General application settings and data mapping configuration.\n\n";
  u += "EXAMPLES:\n";
  u += "  # Using command line arguments only\n";
  u += "  " + p + " -tcp-ip=192.168.1.100 -tcp-registers=100,101,102 -targets=0,1,2 -rtu-port=/dev/ttyUSB0\n\n";
  u += "  # Using YAML config file\n";
  u += "  " + p + " -config=myconfig.yaml\n\n";
  u += "  # Using YAML config with command line overrides\n";
  u += "  " + p + " -config=myconfig.yaml -tcp-ip=10.0.0.50 -poll-interval=10s\n\n";
  return u;
}

void printUsage(std::string_view program, const flags::FlagSet& options) {
  writeAll(STDERR_FILENO, usageText(program, options));
}

errors::Result<Config> fromOptions(const flags::FlagSet& options) {
  const std::string& path = option(options, "config").stringValue;
  Config base;
  // Any object at the path, even one that cannot be opened, means the file is
  // meant; only when its status cannot be read do the defaults stand in.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto loaded = LoadFromYAML(path);
    if (!loaded.ok()) return errors::Wrap("failed to load config from " + path, loaded.error());
    base = std::move(loaded).value();
  } else {
    base = defaults();
  }
  auto merged = applyOptions(options, std::move(base));
  if (!merged.ok()) return merged.error();
  return validate(std::move(merged).value());
}

errors::Result<Config> Parse(int argc, char** argv) {
  flags::FlagSet options = newFlagSet(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  options.ParseOrExit(argc, argv);
  // Before any file access or validation, so -version answers whatever else
  // the command line holds.
  if (option(options, "version").boolValue) {
    writeAll(STDOUT_FILENO, version::Full() + "\n");
    std::_Exit(0);
  }
  return fromOptions(options);
}

}  // namespace tervane::config
