/*
 * Parses the strict log line format into Records and answers queries over them. parse moves one
 * Reader cursor through time, level and msg in fixed order, then through repeated " key=value"
 * pairs; each step either consumes bytes or returns fail, which reports the cursor's current
 * offset. value hands a leading double quote to quoted, which resolves escapes, and otherwise
 * takes a bare run up to the next space. record, find and count parse each line again on every
 * call and treat a line that fails to parse as not matching.
 */
#include "tests/logline.h"

#include <cstdint>
#include <regex>

namespace tervane::logline {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}

  bool atEnd() const { return pos_ == line_.size(); }

  // The offset is pos_ at the moment of the call, so callers that have read past the offending
  // byte move pos_ back first.
  errors::Error fail(std::string_view what) const {
    return errors::New(std::string(what) + " at byte " + std::to_string(pos_) + " of: " + std::string(line_));
  }

  bool take(std::string_view literal) {
    // substr clamps at the end, so a literal longer than the rest simply compares unequal, and
    // pos_ stays put on failure.
    if (line_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Up to (not including) the next byte equal to `stop`, or the end.
  std::string_view until(char stop) {
    std::size_t end = line_.find(stop, pos_);
    if (end == std::string_view::npos) end = line_.size();
    std::string_view s = line_.substr(pos_, end - pos_);
    pos_ = end;
    return s;
  }

  errors::Result<Value> value() {
    if (pos_ < line_.size() && line_[pos_] == '"') return quoted();
    std::string_view bare = until(' ');
    // An immediate space or the end of the line gives an empty run; for example "msg= x" fails
    // here at the offset of that space.
    if (bare.empty()) return fail("empty bare value");
    for (std::size_t i = 0; i < bare.size(); ++i) {
      auto c = static_cast<unsigned char>(bare[i]);
      if (c == '=' || c == '"' || c < 0x20) {
        // Rewinds from the end of the run to the bad byte: a run "ab=c" starting at 10 leaves pos_
        // at 14, and with i = 2 pos_ becomes 12, the '='.
        pos_ -= bare.size() - i;
        return fail("byte that needs quoting in a bare value");
      }
    }
    return Value{std::string(bare), false};
  }

 private:
  errors::Result<Value> quoted() {
    ++pos_;
    std::string text;
    while (true) {
      if (pos_ >= line_.size()) return fail("unterminated quoted value");
      auto c = static_cast<unsigned char>(line_[pos_]);
      if (c == '"') {
        ++pos_;
        // A closing quote must end the line or be followed by the space that starts the next pair.
        if (!atEnd() && line_[pos_] != ' ') return fail("quoted value followed by something other than a space");
        return Value{std::move(text), true};
      }
      // DEL is above 0x20, so it needs its own test; such bytes can still be written as \x
      // escapes.
      if (c < 0x20 || c == 0x7F) return fail("raw control byte inside quotes");
      if (c != '\\') {
        text.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Steps past the backslash; after the next line e holds the escape letter and pos_ points
      // beyond it.
      if (++pos_ >= line_.size()) return fail("escape at the end of the line");
      char e = line_[pos_++];
      switch (e) {
        case '"':
        case '\\':
          text.push_back(e);
          break;
        case 'a':
          text.push_back('\a');
          break;
        case 'b':
          text.push_back('\b');
          break;
        case 'f':
          text.push_back('\f');
          break;
        case 'n':
          text.push_back('\n');
          break;
        case 'r':
          text.push_back('\r');
          break;
        case 't':
          text.push_back('\t');
          break;
        case 'v':
          text.push_back('\v');
          break;
        case 'x': {
          auto v = hex(2);
          if (!v) return fail("bad \\x escape");
          text.push_back(static_cast<char>(*v));
          break;
        }
        case 'u':
        case 'U': {
          auto v = hex(e == 'u' ? 4 : 8);
          // Eight \U digits could reach 0xFFFFFFFF; the limit keeps appendUtf8 within its
          // four-byte form.
          if (!v || *v > 0x10FFFF) return fail("bad \\u or \\U escape");
          appendUtf8(text, *v);
          break;
        }
        default:
          // Steps back onto the escape letter so the reported offset names it.
          --pos_;
          return fail("unknown escape");
      }
    }
  }

  // `digits` lower-case hex digits.
  std::optional<std::uint32_t> hex(int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i, ++pos_) {
      if (pos_ >= line_.size()) return std::nullopt;
      char c = line_[pos_];
      if (c >= '0' && c <= '9') {
        v = v * 16 + static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = v * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }

  std::string_view line_;
  std::size_t pos_ = 0;
};

bool validKey(std::string_view key) {
  static const std::regex pattern("[a-z]+(_[a-z]+)*");
  // The whole key must match, so "", "_a", "a__b" and "A" are refused.
  return std::regex_match(key.begin(), key.end(), pattern);
}

}  // namespace

std::optional<std::string> Record::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    // With duplicate keys, the first one written wins.
    if (k == key) return v.text;
  }
  return std::nullopt;
}

bool Record::is(std::string_view message, const std::vector<std::pair<std::string, std::string>>& want) const {
  if (msg.text != message) return false;
  for (const auto& [key, text] : want) {
    // A missing key gives nullopt, which never equals a string, so it fails the match.
    if (attr(key) != text) return false;
  }
  return true;
}

errors::Result<Record> parse(std::string_view line) {
  // Checks only the shape, so digits such as a month of 13 still pass.
  static const std::regex timestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}))");
  Reader r(line);
  Record rec;
  if (!r.take("time=")) return r.fail("no time= first");
  std::string_view time = r.until(' ');
  if (!std::regex_match(time.begin(), time.end(), timestamp)) return r.fail("malformed timestamp");
  rec.time = time;
  if (!r.take(" level=")) return r.fail("no level= second");
  rec.level = r.until(' ');
  if (rec.level != "DEBUG" && rec.level != "INFO" && rec.level != "WARN" && rec.level != "ERROR") {
    return r.fail("unknown level");
  }
  if (!r.take(" msg=")) return r.fail("no msg= third");
  auto msg = r.value();
  if (!msg.ok()) return msg.error();
  rec.msg = std::move(msg).value();
  // Only pairs may follow msg; value leaves pos_ at a space or at the end.
  while (!r.atEnd()) {
    if (!r.take(" ")) return r.fail("no space before a pair");
    // With no '=' left this runs to the end, and the key check or take("=") then fails.
    std::string_view key = r.until('=');
    if (!validKey(key)) return r.fail("malformed key");
    if (!r.take("=")) return r.fail("key without '='");
    auto v = r.value();
    if (!v.ok()) return v.error();
    rec.attrs.emplace_back(std::string(key), std::move(v).value());
  }
  return rec;
}

std::function<bool(std::string_view)> record(std::string message,
                                             std::vector<std::pair<std::string, std::string>> want) {
  // The predicate owns moved copies, so it outlives the caller's arguments.
  return [message = std::move(message), want = std::move(want)](std::string_view line) {
    auto rec = parse(line);
    return rec.ok() && rec->is(message, want);
  };
}

std::optional<std::size_t> find(const std::vector<std::string>& lines, std::string_view message,
                                const std::vector<std::pair<std::string, std::string>>& want, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    auto rec = parse(lines[i]);
    if (rec.ok() && rec->is(message, want)) return i;
  }
  return std::nullopt;
}

std::size_t count(const std::vector<std::string>& lines, std::string_view message) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    auto rec = parse(line);
    // Only the message is compared; attributes are ignored.
    if (rec.ok() && rec->msg.text == message) ++n;
  }
  return n;
}

}  // namespace tervane::logline
