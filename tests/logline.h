// Reads the bridge's log lines back, strictly: a line that strays from the
// line format by one byte is refused with the reason, so the system tests can
// both check the format and pick records by message and attributes.
//
// The line format: "time=<timestamp> level=<LEVEL> msg=<value>", then zero or
// more " key=value" pairs. A timestamp is RFC 3339 with exactly three
// fraction digits and "Z" or a "+hh:mm"/"-hh:mm" offset; a level is DEBUG,
// INFO, WARN or ERROR; a key is lower-case words joined by underscores; a
// value is bare (at least one byte, none of them a space, '=', '"' or a
// control byte) or double-quoted with backslash escapes (\" \\ \a \b \f \n
// \r \t \v, \x and two lower-case hex digits, \u and four, \U and eight;
// no raw control byte or DEL inside the quotes).
//
// Thread safety: plain functions and values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"

namespace tervane::logline {

struct Value {
  std::string text;     // the value with its escapes resolved
  bool quoted = false;  // written between double quotes
};

struct Record {
  std::string time;
  std::string level;
  Value msg;
  std::vector<std::pair<std::string, Value>> attrs;  // in the order written

  // The text of the first attribute named `key`, if there is one.
  std::optional<std::string> attr(std::string_view key) const;
  // True when msg is `message` and every (key, text) of `want` is among the
  // attributes.
  bool is(std::string_view message, const std::vector<std::pair<std::string, std::string>>& want = {}) const;
};

// Parses one line (without its line feed). Fails with the reason and the
// byte offset of the first deviation from the format.
errors::Result<Record> parse(std::string_view line);

// A line predicate for harness::Process::waitForLine: the line parses and
// its record is(message, want).
std::function<bool(std::string_view)> record(std::string message,
                                             std::vector<std::pair<std::string, std::string>> want = {});

// The position of the first of `lines`, from `from` on, whose record
// is(message, want); nullopt when there is none.
std::optional<std::size_t> find(const std::vector<std::string>& lines, std::string_view message,
                                const std::vector<std::pair<std::string, std::string>>& want = {},
                                std::size_t from = 0);

// How many of `lines` are records with this message.
std::size_t count(const std::vector<std::string>& lines, std::string_view message);

}  // namespace tervane::logline
