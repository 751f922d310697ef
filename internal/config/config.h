// The configuration record and how it is built: command-line options, the
// optional YAML file, built-in defaults, precedence and validation.
//
// Parse runs once, on the main thread, before anything else exists; the
// record it returns is only read afterwards, by every thread, without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tervane::config {

// The remote Modbus TCP device and how it is polled.
struct TCPConfig {
  std::string RemoteIP;
  std::int64_t RemotePort = 0;
  std::uint8_t UnitID = 0;
  std::vector<std::int64_t> Registers;  // remote holding-register addresses, configured order
  std::string PollInterval;             // a duration text such as "5s"; run parses it
};

// The serial line and the RTU server's unit identifier.
struct RTUConfig {
  std::string Port;  // serial device path
  std::int64_t Baudrate = 0;
  std::string Parity;  // "N", "E" or "O" once validated
  std::int64_t StopBits = 0;
  std::uint8_t UnitID = 0;
};

// The register store, the mapping of polled values and the log level.
struct ServerConfig {
  std::vector<std::int64_t> Targets;  // store indexes, position by position with TCP.Registers
  std::int64_t StoreSize = 0;
  std::string LogLevel;  // "debug", "info", "warn" or "error" once validated
};

struct Config {
  TCPConfig TCP;
  RTUConfig RTU;
  ServerConfig Server;
};

// Builds the validated record from the command line (argv[0] is the program
// name as invoked) and the configuration file named by -config. Ends the
// process itself for -h/-help (status 0), -version (status 0, version line on
// standard output) and a malformed command line (status 2, message and usage
// text on standard error). Call once per process.
errors::Result<Config> Parse(int argc, char** argv);

// The record given by the first YAML document of `filename`: every field zero
// or empty but for the keys the file gives. Fails with
// "failed to open config file PATH: ..." or "failed to decode YAML config: ...".
errors::Result<Config> LoadFromYAML(const std::string& filename);

// A comma-separated list of decimal integers in 0..65535 ("0, 1 ,2").
errors::Result<std::vector<std::int64_t>> parseCSVInts(std::string_view text);

}  // namespace tervane::config
