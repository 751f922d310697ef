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
#include "internal/flags/flags.h"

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
//
// Fails with "failed to load config from PATH: ..." when the file's status
// can be read but loading it fails, "invalid TCP registers: ..." or
// "invalid target registers: ..." for a bad list option, or the message of
// the first validation test that fails. Validation refuses a TCP register
// outside 0..65535, wherever it came from, with the option's wording
// ("invalid TCP registers: value out of 16-bit range: N", the first such
// register in configured order), right after the test that the list is not
// empty: a request carries a 16-bit start address, so such a register could
// only ever be read as another one. Targets are not limited here (the
// start-up values step compares them with the store). Nothing is printed for
// a failure.
errors::Result<Config> Parse(int argc, char** argv);

// Parse's pieces, apart so that they can be used without ending the process.

// A parser holding the fifteen options in registration order, with a usage
// hook that writes usageText(program, ...) to standard error.
flags::FlagSet newFlagSet(std::string program);

// The whole usage text for the program name as invoked, with the option
// listing of `options` under the TCP heading.
std::string usageText(std::string_view program, const flags::FlagSet& options);

// Writes usageText to standard error; a failed write is ignored.
void printUsage(std::string_view program, const flags::FlagSet& options);

// The record from parsed options (a FlagSet from newFlagSet): the base from
// the file named by -config when its status can be read (built-in defaults
// otherwise), the options that differ from their defaults over it, then
// validation and normalisation. Fails as Parse does. Ignores -version.
errors::Result<Config> fromOptions(const flags::FlagSet& options);

// The built-in defaults, the base record when there is no file.
Config defaults();

// The record given by the first YAML document of `filename`: every field zero
// or empty but for the keys the file gives. Merge keys ("<<", YAML's merge
// type) are followed in the document and in each section: the keys of the
// merged mappings join where the mapping has none of that name. Nothing after
// the end of that document is read as text, so whatever follows it cannot
// change the outcome.
// The file is opened as any reader opens it, so a FIFO is read once a writer
// has opened it: until then the call waits.
// Fails with "failed to open config file PATH: open PATH: ..." or
// "failed to decode YAML config: ..." around "EOF" (no document), a syntax
// error ("yaml: line N: ..."; "yaml: offset N: ..." for bytes that are not
// UTF-8 text), a merge of anything but a mapping or a sequence of mappings
// ("yaml: line N: cannot merge !!int `5` into a mapping"), the collected type
// mismatches and repeated keys
// ("yaml: unmarshal errors:\n  line N: ..."), the read error, or one of the
// two limits: "yaml: input larger than 262144 bytes" when the first document
// runs past 256 KiB, "yaml: line N: nesting deeper than 100 levels". A
// failure to close the file only writes
// "Warning: failed to close config file: close PATH: ...\n" to standard error.
// Work and memory stay proportional to the file's size whatever it holds
// (aliases and merges are never expanded).
errors::Result<Config> LoadFromYAML(const std::string& filename);

// A comma-separated list of decimal integers in 0..65535 ("0, 1 ,2"). Each
// item is trimmed of white space and read as an optional sign and the digits
// that follow, anything after them ignored ("12abc" is 12, "0x10" is 0).
// Fails with "empty list" (nothing but white space), "invalid int 'ITEM'" or
// "value out of 16-bit range: N".
errors::Result<std::vector<std::int64_t>> parseCSVInts(std::string_view text);

}  // namespace tervane::config
