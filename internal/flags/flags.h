// A command-line option parser: registered options of three kinds (boolean,
// 64-bit integer, text), their syntax, their error messages and the option
// listing of the usage text.
//
// Syntax: "-name" or "--name"; a value after "=" in the same argument, or,
// for integer and text options, the next argument whatever it looks like. A
// boolean option never takes the next argument. "--" is consumed and ends
// parsing; an argument that is "-" or does not begin with "-" ends parsing
// and is left unread with everything after it. The last occurrence of an
// option wins. -h, -help, --h and --help ask for the usage text.
//
// Messages show an argument or a name as it was given ("bad flag syntax",
// "flag provided but not defined") and a value always in its quoted form.
//
// Parsing is split in two so that its logic can be tested in-process: parse()
// only sets values and reports an Outcome; ParseOrExit() is the thin wrapper
// that prints and ends the process the way a command-line program does.
//
// Thread safety: none; a FlagSet is built, parsed and read on one thread.
// Lifetime: values live as long as the FlagSet; pointers returned by the
// registration functions stay valid while it lives (also across moves).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tervane::flags {

enum class Kind { Bool, Int, String };

// One registered option.
struct Flag {
  std::string name;  // without dashes
  Kind kind;
  std::string usage;
  std::string defaultText;  // the default's text form: "true"/"false", decimal, or the text
  bool boolValue = false;
  std::int64_t intValue = 0;
  std::string stringValue;

  // The current value's text form, in the same form as defaultText.
  std::string valueText() const;
};

// What parse() found.
struct Outcome {
  enum class Status {
    Ok,     // every option holds its value; remaining() holds the unread arguments
    Help,   // -h/-help/--h/--help: the usage text was asked for
    Error,  // malformed command line; `message` is the one-line message, without line feed
  };
  Status status = Status::Ok;
  std::string message;
};

class FlagSet;
// Called for a help request and after each error message; writes the usage text.
using UsageHook = std::function<void(const FlagSet&)>;

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Register an option and return a pointer to its current value. A name is
  // registered once; registering it again is a programming error that aborts.
  const bool* Bool(std::string name, bool def, std::string usage);
  const std::int64_t* Int(std::string name, std::int64_t def, std::string usage);
  const std::string* String(std::string name, std::string def, std::string usage);

  // Installs the usage hook. Without one, the hook writes the option listing.
  void setUsage(UsageHook hook) { usage_ = std::move(hook); }
  // Calls the usage hook.
  void usage() const;

  // Parses `args` (the arguments after the program name), setting values as
  // it goes; it stops at the first error, leaving the values set so far.
  // Writes nothing.
  Outcome parse(const std::vector<std::string>& args);

  // parse() over argv[1..argc), then: on a help request, the usage hook and
  // exit status 0; on an error, the message and a line feed on standard error,
  // the usage hook and exit status 2. Returns only when parsing succeeded.
  void ParseOrExit(int argc, char** argv);

  // The option of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;

  // The arguments left unread by the last successful parse.
  const std::vector<std::string>& remaining() const { return remaining_; }

  // The option listing: one entry per option, sorted by name in byte order:
  // "  -name", " int"/" string" (nothing for a boolean), a tab when the entry
  // is at most four bytes so far or else "\n    \t", the usage text (a line
  // feed in it continues as "\n    \t"), " (default ...)" unless the default
  // is its kind's zero value (text defaults quoted), and a line feed.
  std::string defaults() const;

 private:
  Flag& add(std::string name, Kind kind, std::string usage, std::string defaultText);
  Flag* find(std::string_view name);
  // One argument (and its value argument); false when parsing ends here.
  bool parseOne(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end,
                Outcome& out);

  // unique_ptr keeps each Flag at a fixed address across registration and moves.
  std::vector<std::unique_ptr<Flag>> flags_;  // registration order
  std::vector<std::string> remaining_;
  UsageHook usage_;
};

// Reads an integer option's value: an optional sign, then "0x"/"0o"/"0b"
// (either letter case) and digits of that base, or "0" and octal digits, or
// decimal digits; a single underscore may stand between two digits or after
// the base prefix. Fails with "parse error" or "value out of range" (beyond
// the signed 64-bit range).
struct IntResult {
  bool ok;
  std::int64_t value;
  const char* error;  // nullptr when ok
};
IntResult parseInt(std::string_view text);

// Reads a boolean option's value: one of 1 t T TRUE true True (true) or
// 0 f F FALSE false False (false); anything else fails.
bool parseBool(std::string_view text, bool& value);

}  // namespace tervane::flags
