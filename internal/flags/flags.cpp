/*
 * Parses command-line flags of three kinds, boolean, 64-bit integer and string, into values that a
 * FlagSet owns and hands out as pointers. Bool, Int and String register a flag and return the
 * address of its value. parse walks the arguments through parseOne until a non-flag, "--" or an
 * error, and keeps the rest as remaining arguments. ParseOrExit wraps this for main, printing
 * usage and ending the process on help or error.
 */
#include "internal/fd/write_all.h"
#include "internal/flags/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "internal/unicode/unicode.h"

namespace tervane::flags {
namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Value of one digit in any base up to 36, or 99 for a non-digit.
unsigned digitValue(char c) {
  char l = lowerAscii(c);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 99;
}

// An underscore must stand between two digits, or between the base prefix
// and a digit; `s` is the text after the sign.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f');
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The magnitude after the sign. A digit beyond the base is a parse error even
// after an overflow, but digits are read left to right and the first problem
// met is the one reported, as a reader of the text would find it.
IntResult parseMagnitude(std::string_view s, std::uint64_t& magnitude) {
  if (s.empty()) return {false, 0, kParseError};
  std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix letter is taken only with at least one character after it: "0x" alone reads as
    // octal and fails on the 'x', while a lone "0" leaves no digits and is 0.
    char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 without a prefix letter means octal, so "010" is 8 and "08" is a parse error.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= base) return {false, 0, kParseError};
    // Testing before the step keeps n * base + d within 64 bits: with n at most (max - d) / base,
    // the product plus d is at most max.
    if (n > (max - d) / base) return {false, 0, kRangeError};
    n = n * base + d;
  }
  // Underscores are checked only after every digit was read, so a bad digit or an overflow is
  // reported ahead of a misplaced underscore.
  if (underscores && !underscoresOK(whole)) return {false, 0, kParseError};
  magnitude = n;
  return {true, 0, nullptr};
}

// Registering a name twice ends the process: the name goes to standard error and abort follows.
void abortRedefined(std::string_view name) {
  std::string msg = "flag redefined: ";
  msg.append(name).append("\n");
  fd::writeAll(STDERR_FILENO, msg);
  std::abort();
}

}  // namespace

IntResult parseInt(std::string_view text) {
  if (text.empty()) return {false, 0, kParseError};
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  IntResult r = parseMagnitude(text, magnitude);
  if (!r.ok) return r;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (magnitude > limit) return {false, 0, kRangeError};
    // Negating in unsigned arithmetic keeps INT64_MIN representable.
    return {true, static_cast<std::int64_t>(~magnitude + 1), nullptr};
  }
  // Positive values stop one short of the negative bound: 9223372036854775808 is out of range
  // unless negated.
  if (magnitude >= limit) return {false, 0, kRangeError};
  return {true, static_cast<std::int64_t>(magnitude), nullptr};
}

bool parseBool(std::string_view text, bool& value) {
  // Only these exact spellings are accepted; another mix of case such as "tRUE", or a word like
  // "yes", fails.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    value = false;
    return true;
  }
  return false;
}

std::string Flag::valueText() const {
  switch (kind) {
    case Kind::Bool:
      return boolValue ? "true" : "false";
    case Kind::Int:
      return std::to_string(intValue);
    case Kind::String:
      break;
  }
  return stringValue;
}

Flag& FlagSet::add(std::string name, Kind kind, std::string usage, std::string defaultText) {
  if (find(name) != nullptr) abortRedefined(name);
  // Each flag lives in its own heap object, so the value pointers that Bool, Int and String return
  // stay valid as later flags grow the vector, for as long as the FlagSet lives.
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->kind = kind;
  flag->usage = std::move(usage);
  flag->defaultText = std::move(defaultText);
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

const bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), Kind::Bool, std::move(usage), def ? "true" : "false");
  f.boolValue = def;
  return &f.boolValue;
}

const std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  Flag& f = add(std::move(name), Kind::Int, std::move(usage), std::to_string(def));
  f.intValue = def;
  return &f.intValue;
}

const std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), Kind::String, std::move(usage), def);
  f.stringValue = std::move(def);
  return &f.stringValue;
}

Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

void FlagSet::usage() const {
  if (usage_) {
    usage_(*this);
    return;
  }
  // Without a custom usage function, usage is the header and the sorted defaults, written straight
  // to standard error.
  fd::writeAll(STDERR_FILENO, "Usage:\n" + defaults());
}

bool FlagSet::parseOne(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end,
                       Outcome& out) {
  const std::string& arg = *it;
  // A lone "-", or any argument not starting with '-', ends flag parsing unconsumed and becomes
  // the first remaining argument.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {
      ++it;  // "--" is consumed
      return false;
    }
    dashes = 2;
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    out = {Outcome::Status::Error, "bad flag syntax: " + std::string(arg)};
    return false;
  }
  ++it;

  bool hasValue = false;
  std::string value;
  // An "=" in first place was refused above, so a name is never empty here.
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  Flag* flag = find(name);
  if (flag == nullptr) {
    // help and h show usage only when no flag of that name was defined; a defined -h is parsed as
    // that flag.
    if (name == "help" || name == "h") {
      out = {Outcome::Status::Help, ""};
    } else {
      out = {Outcome::Status::Error, "flag provided but not defined: -" + std::string(name)};
    }
    return false;
  }

  // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
  // parsing as a non-flag.
  if (flag->kind == Kind::Bool) {
    bool b = true;
    if (hasValue && !parseBool(value, b)) {
      out = {Outcome::Status::Error,
             "invalid boolean value " + unicode::quote(value) + " for -" + name + ": " + kParseError};
      return false;
    }
    flag->boolValue = b;
    return true;
  }

  // Without "=", an int or string flag takes the next argument whatever it looks like, so "-name
  // -x" sets name to "-x".
  if (!hasValue) {
    if (it == end) {
      out = {Outcome::Status::Error, "flag needs an argument: -" + name};
      return false;
    }
    value = *it++;
  }
  if (flag->kind == Kind::Int) {
    IntResult r = parseInt(value);
    if (!r.ok) {
      out = {Outcome::Status::Error, "invalid value " + unicode::quote(value) + " for flag -" + name + ": " + r.error};
      return false;
    }
    flag->intValue = r.value;
  } else {
    flag->stringValue = std::move(value);
  }
  return true;
}

Outcome FlagSet::parse(const std::vector<std::string>& args) {
  Outcome out;
  remaining_.clear();
  auto it = args.begin();
  // parseOne advances it past what it consumed and returns false to stop, setting out only on help
  // or error.
  while (it != args.end() && parseOne(it, args.end(), out)) {
  }
  // On help or error no arguments remain, since remaining_ was cleared above.
  if (out.status == Outcome::Status::Ok) remaining_.assign(it, args.end());
  return out;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Outcome out = parse(args);
  switch (out.status) {
    case Outcome::Status::Ok:
      return;
    case Outcome::Status::Help:
      usage();
      // _Exit skips destructors and stdio flushing, which the direct write(2) calls of writeAll do
      // not need.
      std::_Exit(0);
    case Outcome::Status::Error:
      fd::writeAll(STDERR_FILENO, out.message + "\n");
      usage();
      std::_Exit(2);
  }
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    // "  -" plus the name stays at 4 characters only for a one-letter name with no type word, so
    // only one-letter boolean flags keep their usage on the same line.
    std::string entry = "  -" + f->name;
    if (f->kind == Kind::Int) entry += " int";
    if (f->kind == Kind::String) entry += " string";
    // A short entry keeps its usage text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    // A default equal to its kind's zero value (false, 0 or empty) is left out; any other is
    // shown, and a string default is shown through unicode::quote.
    bool zero = (f->kind == Kind::Bool && f->defaultText == "false") ||
                (f->kind == Kind::Int && f->defaultText == "0") || (f->kind == Kind::String && f->defaultText.empty());
    if (!zero) {
      entry += " (default ";
      entry += f->kind == Kind::String ? unicode::quote(f->defaultText) : f->defaultText;
      entry += ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace tervane::flags
