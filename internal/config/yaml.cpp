// LoadFromYAML: the configuration file's first YAML document decoded into a
// Config.
//
// libyaml's event parser does the scanning; the tree is composed here rather
// than by libyaml's document loader because that loader looks every anchor
// and alias up by a linear search (quadratic in the number of anchors) and
// forgets whether a plain scalar carried an explicit tag. Aliases are shared
// node indexes, never copies, and the decoder walks only the fixed shape of
// the record (document, section, field, list element) and the mappings that
// merge keys bring into the document or a section, each at most once, so a
// "billion laughs" file costs no more than its own size, and a recursive
// alias or merge is harmless.
#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/fd/write_all.h"
#include "internal/config/config.h"
#include "internal/fd/unique_fd.h"
#include "internal/flags/flags.h"

namespace tervane::config {
namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// The composed tree takes a few dozen times the size of the text it holds,
// so the input is limited to keep a hostile file from exhausting memory; a
// configuration of this program is a few hundred bytes, and 256 KiB of YAML
// composes into some 20 MiB at worst.
constexpr std::size_t kMaxInputBytes = std::size_t{256} << 10;

// libyaml's scanner looks at every open flow level for each token, so its
// work grows with the square of the nesting depth; a file nested deeper than
// any configuration needs is refused before that can stall start-up.
constexpr std::size_t kMaxDepth = 100;

// Values shown in error messages are cut here: an alias may repeat one huge
// scalar many times, and the message must stay in proportion to the file.
constexpr std::size_t kShownValueBytes = 48;

// What a scalar holds once its tag, explicit or read from its text, is known.
struct Scalar {
  enum class Type { Null, Bool, Int, Float, Str, Other };
  Type type;
  bool intFits = false;  // an Int within the signed 64-bit range
  std::int64_t intValue = 0;
  double floatValue = 0;
};

// A place where a node is used: its index, and the line of the use, which
// for an alias is the alias's own line.
struct Ref {
  std::size_t index;
  std::size_t line;  // 1-based
};

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind;
  std::string tag;    // resolved tag; a quoted scalar's is !!str; empty when untagged and plain or a collection
  std::string value;  // scalar content after the YAML quoting rules
  // Read once when the scalar is composed: an alias may use a huge scalar
  // many times, and each use must cost no more than a look-up.
  Scalar scalar{Scalar::Type::Other};
  std::vector<Ref> children;  // sequence items, or mapping key and value in turn
};

// The first document as a graph of nodes; aliases point at shared nodes.
struct Document {
  std::vector<Node> nodes;
  Ref root{0, 1};
  bool empty = true;  // the stream held no document at all
};

// libyaml's parser as a scoped object.
class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&p_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&e_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }

 private:
  yaml_event_t e_{};
};

// Feeds libyaml from a descriptor, keeping errno for the message: libyaml
// itself only reports "input error".
//
// libyaml's reader decodes, and checks as UTF-8 text, every byte that the
// read handler has given it, not only the characters that the scanner has
// reached. Given whole chunks of the file, it would refuse a stray byte that
// lies after the end of the first document but inside the same chunk, so
// whether a file loads would depend on where its bytes fall. The handler
// therefore gives printable ASCII, tab and line breaks in runs, as the
// reader accepts them wherever they fall, and any other byte alone, so that
// it is decoded only if the scanner asks for it. The scanner asks for no
// character past the blank or line break that closes the "---" or "..."
// ending the first document: what follows is never decoded, and the size
// limit refuses a file only when the scanner asks for a byte beyond it.
struct Input {
  int fd;
  std::string path;
  int readErrno = 0;
  std::size_t handed = 0;  // bytes given to libyaml so far
  bool tooLarge = false;
  std::array<unsigned char, 4096> chunk{};  // read from fd, given from chunkPos on
  std::size_t chunkPos = 0;
  std::size_t chunkEnd = 0;
};

// Refills the chunk when it is used up; false with readErrno set on a read
// error. An empty chunk afterwards is the end of the file.
bool fillChunk(Input& in) {
  if (in.chunkPos < in.chunkEnd) return true;
  while (true) {
    ssize_t n = ::read(in.fd, in.chunk.data(), in.chunk.size());
    if (n >= 0) {
      in.chunkPos = 0;
      in.chunkEnd = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) {
      in.readErrno = errno;
      return false;
    }
  }
}

// The bytes that libyaml's reader accepts in any position.
bool plainText(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'; }

// libyaml calls it only when its buffer has room: `size` is at least 1.
int readHandler(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
  auto* in = static_cast<Input*>(data);
  *sizeRead = 0;
  if (!fillChunk(*in)) return 0;
  if (in->chunkPos == in->chunkEnd) return 1;  // end of file
  if (in->handed == kMaxInputBytes) {
    in->tooLarge = true;
    return 0;
  }
  const unsigned char* from = in->chunk.data() + in->chunkPos;
  std::size_t most = std::min({size, in->chunkEnd - in->chunkPos, kMaxInputBytes - in->handed});
  std::size_t n = 0;
  while (n < most && plainText(from[n])) ++n;
  if (n == 0) n = 1;
  std::memcpy(buffer, from, n);
  in->chunkPos += n;
  in->handed += n;
  *sizeRead = n;
  return 1;
}

std::string text(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

errors::Error parserError(const yaml_parser_t& p, const Input& in) {
  if (p.error == YAML_READER_ERROR && in.readErrno != 0) {
    return errors::FromErrno("read " + in.path, in.readErrno);
  }
  if (p.error == YAML_READER_ERROR && in.tooLarge) {
    return errors::New("yaml: input larger than " + std::to_string(kMaxInputBytes) + " bytes");
  }
  std::string problem = p.problem != nullptr ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return errors::New("yaml: out of memory");
    case YAML_READER_ERROR:
      return errors::New("yaml: offset " + std::to_string(p.problem_offset) + ": " + problem);
    default:
      return errors::New("yaml: line " + std::to_string(p.problem_mark.line + 1) + ": " + problem);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of `base` with at least one present; the value saturates and
// reports whether it overflowed 64 bits.
bool readDigits(std::string_view s, unsigned base, std::uint64_t& value, bool& overflow) {
  if (s.empty()) return false;
  value = 0;
  overflow = false;
  for (char c : s) {
    unsigned d;
    if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    value = value * base + d;
  }
  return true;
}

// An integer: a sign, then 0x hex, 0o octal, 0b binary, 0 and octal digits,
// or decimal digits. Underscores are already gone.
bool readInt(std::string_view s, Scalar& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
    }
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (!readDigits(s, base, magnitude, overflow)) return false;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  out.type = Scalar::Type::Int;
  out.intFits = !overflow && (negative ? magnitude <= limit : magnitude < limit);
  if (out.intFits)
    out.intValue = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return true;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?, or the
// infinities and not-a-number.
bool readFloat(std::string_view s, Scalar& out) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  for (auto n : kNaN) {
    if (s == n) {
      out = {Scalar::Type::Float, false, 0, std::numeric_limits<double>::quiet_NaN()};
      return true;
    }
  }
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  for (auto inf : kInf) {
    if (body == inf) {
      double v = std::numeric_limits<double>::infinity();
      out = {Scalar::Type::Float, false, 0, negative ? -v : v};
      return true;
    }
  }
  std::size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != body.size()) return false;
  // strtod in the C locale, which this program never changes.
  std::string copy(s);
  out = {Scalar::Type::Float, false, 0, std::strtod(copy.c_str(), nullptr)};
  return true;
}

// The type of a plain untagged scalar, read from its text. Underscores after
// the first character are digit separators and are dropped before a number
// is read.
Scalar resolvePlain(std::string_view v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return {Scalar::Type::Null};
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
    return {Scalar::Type::Bool};
  }
  std::string number(v);
  if (isDigit(v[0]) || v[0] == '+' || v[0] == '-') {
    number.assign(1, v[0]);
    for (char c : v.substr(1)) {
      if (c != '_') number += c;
    }
  }
  Scalar s{Scalar::Type::Str};
  if (readInt(number, s)) return s;
  if (readFloat(number, s)) return s;
  return {Scalar::Type::Str};
}

// A scalar with an explicit tag, or a quoted one (a text).
Scalar resolveTagged(std::string_view tag, std::string_view value) {
  Scalar s{Scalar::Type::Other};
  if (tag == kStrTag) return {Scalar::Type::Str};
  if (tag == kNullTag) return {Scalar::Type::Null};
  if (tag == kBoolTag) return {Scalar::Type::Bool};
  // An explicit number tag asks for the text to be read as that number, also
  // when it is quoted; a text that is not one stays a mismatch.
  if (tag == kIntTag) {
    Scalar r = resolvePlain(value);
    return r.type == Scalar::Type::Int ? r : s;
  }
  if (tag == kFloatTag) {
    Scalar r = resolvePlain(value);
    if (r.type == Scalar::Type::Int && r.intFits)
      return {Scalar::Type::Float, false, 0, static_cast<double>(r.intValue)};
    return r.type == Scalar::Type::Float ? r : s;
  }
  return s;
}

// Builds the tree of the first document from libyaml's events. Anchors are
// registered when their node starts, as YAML allows an alias inside the node
// it names; the decoder never follows such a cycle.
class Composer {
 public:
  explicit Composer(Document& doc) : doc_(doc) {}

  // False with `err` set on a problem of the composition itself.
  bool take(const yaml_event_t& e, errors::Error& err, bool& done) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        doc_.empty = false;
        return true;
      case YAML_DOCUMENT_END_EVENT:
        done = true;
        return true;
      case YAML_STREAM_END_EVENT:
        done = true;
        return true;
      case YAML_ALIAS_EVENT:
        return alias(e, err);
      case YAML_SCALAR_EVENT:
        scalar(e);
        return true;
      case YAML_SEQUENCE_START_EVENT:
        open(Node::Kind::Sequence, e, e.data.sequence_start.anchor, e.data.sequence_start.tag);
        return checkDepth(e, err);
      case YAML_MAPPING_START_EVENT:
        open(Node::Kind::Mapping, e, e.data.mapping_start.anchor, e.data.mapping_start.tag);
        return checkDepth(e, err);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open_.pop_back();
        return true;
      default:
        return true;
    }
  }

 private:
  std::size_t add(Node::Kind kind, const yaml_event_t& e, const yaml_char_t* anchor, const yaml_char_t* tag) {
    std::size_t index = doc_.nodes.size();
    doc_.nodes.push_back(Node{kind, text(tag), {}, {Scalar::Type::Other}, {}});
    // A later anchor of the same name replaces the earlier one.
    if (anchor != nullptr) anchors_[text(anchor)] = index;
    attach({index, e.start_mark.line + 1});
    return index;
  }

  void attach(Ref ref) {
    if (open_.empty()) {
      doc_.root = ref;
    } else {
      doc_.nodes[open_.back()].children.push_back(ref);
    }
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::size_t index = add(Node::Kind::Scalar, e, s.anchor, s.tag);
    Node& n = doc_.nodes[index];
    n.value.assign(reinterpret_cast<const char*>(s.value), s.length);
    // "!" is the non-specific tag: the scalar is a text whatever it looks like.
    if (n.tag == "!") n.tag = kStrTag;
    bool implicit = n.tag.empty() && s.style == YAML_PLAIN_SCALAR_STYLE;
    if (n.tag.empty() && !implicit) n.tag = kStrTag;
    n.scalar = implicit ? resolvePlain(n.value) : resolveTagged(n.tag, n.value);
  }

  void open(Node::Kind kind, const yaml_event_t& e, const yaml_char_t* anchor, const yaml_char_t* tag) {
    open_.push_back(add(kind, e, anchor, tag));
  }

  bool checkDepth(const yaml_event_t& e, errors::Error& err) {
    if (open_.size() <= kMaxDepth) return true;
    err = errors::New("yaml: line " + std::to_string(e.start_mark.line + 1) + ": nesting deeper than " +
                      std::to_string(kMaxDepth) + " levels");
    return false;
  }

  bool alias(const yaml_event_t& e, errors::Error& err) {
    std::string name = text(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      err = errors::New("yaml: line " + std::to_string(e.start_mark.line + 1) + ": unknown anchor '" + name +
                        "' referenced");
      return false;
    }
    attach({it->second, e.start_mark.line + 1});
    return true;
  }

  Document& doc_;
  std::vector<std::size_t> open_;  // the collections not yet closed, innermost last
  std::unordered_map<std::string, std::size_t> anchors_;
};

// Reads events up to the end of the first document and no further, so that
// later documents, even malformed ones, are never looked at.
errors::Result<Document> compose(Input& in) {
  Parser parser;
  if (!parser.ok()) return errors::New("yaml: out of memory");
  yaml_parser_set_input(parser.get(), readHandler, &in);
  Document doc;
  Composer composer(doc);
  errors::Error err("");
  bool done = false;
  while (!done) {
    Event event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) return parserError(*parser.get(), in);
    if (!composer.take(*event, err, done)) return err;
  }
  return doc;
}

// The tag as an error message shows it: "!!int" for the standard ones.
std::string shownTag(const Node& n) {
  std::string tag;
  if (n.kind == Node::Kind::Scalar) {
    switch (n.scalar.type) {
      case Scalar::Type::Null:
        tag = kNullTag;
        break;
      case Scalar::Type::Bool:
        tag = kBoolTag;
        break;
      case Scalar::Type::Int:
        tag = kIntTag;
        break;
      case Scalar::Type::Float:
        tag = kFloatTag;
        break;
      case Scalar::Type::Str:
        tag = kStrTag;
        break;
      case Scalar::Type::Other:
        tag = n.tag;
        break;
    }
  } else {
    tag = n.kind == Node::Kind::Sequence ? kSeqTag : kMapTag;
  }
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  if (tag.compare(0, prefix.size(), prefix) == 0) return "!!" + tag.substr(prefix.size());
  return tag;
}

// The start of a value for a message, cut on a character boundary.
std::string shownValue(const std::string& v) {
  if (v.size() <= kShownValueBytes) return v;
  std::size_t cut = kShownValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return v.substr(0, cut) + "...";
}

// The key of YAML's merge type: a plain "<<", or one tagged !!merge. A quoted
// "<<", or one tagged !!str, is an ordinary key.
bool isMergeKey(const Node& n) {
  return n.kind == Node::Kind::Scalar && n.value == "<<" && (n.tag.empty() || n.tag == kMergeTag);
}

// Fills a Config from the document, collecting every mismatch and repeated
// key before failing, as a reader fixing the file would want them all. A
// merge that cannot be made ends the decoding at once instead: which keys
// the mapping holds is then unknown, and with them what any mismatch means.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  void decode(Config& cfg) {
    mapping(doc_.root, "config.Config", [&](std::string_view key, Ref value) {
      if (key == "tcp") tcp(value, cfg.TCP);
      if (key == "rtu") rtu(value, cfg.RTU);
      if (key == "server") server(value, cfg.Server);
    });
  }

  const std::vector<std::string>& problems() const { return problems_; }
  // "line N: ..." once a merge could not be made; the problems then do not count.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const Node& node(Ref r) const { return doc_.nodes[r.index]; }

  bool isNull(Ref r) const { return node(r).kind == Node::Kind::Scalar && node(r).scalar.type == Scalar::Type::Null; }

  // A node as messages show it: its tag, then a scalar's value in backquotes.
  static std::string shown(const Node& n) {
    std::string s = shownTag(n);
    if (n.kind == Node::Kind::Scalar) s += " `" + shownValue(n.value) + "`";
    return s;
  }

  void mismatch(Ref r, std::string_view into) {
    std::string line = "line " + std::to_string(r.line) + ": cannot unmarshal " + shown(node(r)) + " into ";
    line += into;
    problems_.push_back(std::move(line));
  }

  void cannotMerge(Ref r) {
    if (!failure_) failure_ = "line " + std::to_string(r.line) + ": cannot merge " + shown(node(r)) + " into a mapping";
  }

  // Calls onKey(key, value) once for each scalar key that the mapping at `r`
  // holds, its own or one that a merge key brings in. A merge key "<<" takes
  // a mapping, or a sequence of mappings, whose keys join where the mapping
  // has no key of that name: its own keys win wherever they stand, and in a
  // sequence an earlier mapping wins over a later one. A merged mapping may
  // merge others in turn, so the winner is the first sight of a key in a
  // depth-first walk that reads a mapping's own keys before the mappings it
  // merges. The walk enters each mapping and sequence at most once: a merge
  // chain costs no more than the nodes in it, and a mapping that merges
  // itself, directly or through others, adds nothing the second time.
  // A null leaves the target as it is; any other non-mapping is a mismatch.
  template <class OnKey>
  void mapping(Ref r, std::string_view into, OnKey onKey) {
    if (isNull(r) || failure_) return;
    if (node(r).kind != Node::Kind::Mapping) {
      mismatch(r, into);
      return;
    }
    std::unordered_set<std::size_t> given;    // ids of the keys handed to onKey
    std::unordered_set<std::size_t> entered;  // nodes walked
    std::vector<Ref> next{r};                 // mappings and merged sequences to walk, the next one last
    while (!next.empty() && !failure_) {
      const Ref m = next.back();
      next.pop_back();
      if (!entered.insert(m.index).second) continue;
      const Node& n = node(m);
      if (n.kind == Node::Kind::Sequence) {
        mergedSequence(n, next);
        continue;
      }
      if (n.kind != Node::Kind::Mapping) {
        cannotMerge(m);
        return;
      }
      std::optional<Ref> merged = ownKeys(n, [&](std::size_t id, std::string_view key, Ref value) {
        if (given.insert(id).second) onKey(key, value);
      });
      if (merged) next.push_back(*merged);
    }
  }

  // Calls take(id, key, value) for each scalar key of the mapping `n` on its
  // first occurrence there, and returns the value of its merge key, if it
  // has one. A repeated key, "<<" included, is a problem and its value is
  // not looked at.
  template <class Take>
  std::optional<Ref> ownKeys(const Node& n, Take take) {
    std::unordered_map<std::size_t, std::size_t> firstLines;  // key id to line
    std::optional<Ref> mergeKey;
    std::optional<Ref> mergeValue;
    for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
      Ref keyRef = n.children[k];
      const Node& key = node(keyRef);
      if (key.kind != Node::Kind::Scalar) continue;  // names no field
      if (isMergeKey(key)) {
        if (mergeKey) {
          repeatedKey(keyRef, mergeKey->line);
        } else {
          mergeKey = keyRef;
          mergeValue = n.children[k + 1];
        }
        continue;
      }
      const std::size_t id = keyId(keyRef.index);
      auto [first, fresh] = firstLines.emplace(id, keyRef.line);
      if (!fresh) {
        repeatedKey(keyRef, first->second);
        continue;
      }
      take(id, key.value, n.children[k + 1]);
    }
    return mergeValue;
  }

  // Queues the mappings of a merged sequence, the first one last so that it
  // is walked first; an element that is no mapping fails the decoding.
  void mergedSequence(const Node& seq, std::vector<Ref>& next) {
    for (Ref item : seq.children) {
      if (node(item).kind != Node::Kind::Mapping) {
        cannotMerge(item);
        return;
      }
    }
    next.insert(next.end(), seq.children.rbegin(), seq.children.rend());
  }

  // One number per key text, found through the key's node: an aliased key is
  // recognised without its text, so a huge key used in many mappings is
  // hashed once.
  std::size_t keyId(std::size_t index) {
    auto [byNode, fresh] = keyIds_.try_emplace(index, 0);
    if (fresh) {
      const std::size_t id = textIds_.size();
      byNode->second = textIds_.try_emplace(doc_.nodes[index].value, id).first->second;
    }
    return byNode->second;
  }

  void repeatedKey(Ref key, std::size_t firstLine) {
    problems_.push_back("line " + std::to_string(key.line) + ": mapping key \"" + shownValue(node(key).value) +
                        "\" already defined at line " + std::to_string(firstLine));
  }

  void tcp(Ref r, TCPConfig& c) {
    mapping(r, "config.TCPConfig", [&](std::string_view key, Ref v) {
      if (key == "remote_ip") text(v, c.RemoteIP);
      if (key == "remote_port") integer(v, c.RemotePort);
      if (key == "unit_id") unitID(v, c.UnitID);
      if (key == "registers") list(v, c.Registers);
      if (key == "poll_interval") text(v, c.PollInterval);
    });
  }

  void rtu(Ref r, RTUConfig& c) {
    mapping(r, "config.RTUConfig", [&](std::string_view key, Ref v) {
      if (key == "port") text(v, c.Port);
      if (key == "baudrate") integer(v, c.Baudrate);
      if (key == "parity") text(v, c.Parity);
      if (key == "stop_bits") integer(v, c.StopBits);
      if (key == "unit_id") unitID(v, c.UnitID);
    });
  }

  void server(Ref r, ServerConfig& c) {
    mapping(r, "config.ServerConfig", [&](std::string_view key, Ref v) {
      if (key == "targets") list(v, c.Targets);
      if (key == "store_size") integer(v, c.StoreSize);
      if (key == "log_level") text(v, c.LogLevel);
    });
  }

  // Any scalar as written, after quoting: numbers and booleans included.
  void text(Ref r, std::string& field) {
    if (isNull(r)) return;
    if (node(r).kind != Node::Kind::Scalar) {
      mismatch(r, "string");
      return;
    }
    field = node(r).value;
  }

  // An integer in lo..hi: an integer that fits, or a float truncated toward
  // zero when the result fits. A quoted number or a boolean does not count.
  std::optional<std::int64_t> number(Ref r, std::int64_t lo, std::int64_t hi, std::string_view into) {
    const Node& n = node(r);
    if (n.kind == Node::Kind::Scalar) {
      const Scalar& s = n.scalar;
      if (s.type == Scalar::Type::Int && s.intFits && s.intValue >= lo && s.intValue <= hi) return s.intValue;
      if (s.type == Scalar::Type::Float) {
        double t = std::trunc(s.floatValue);
        // 2^63 is exact as a double, INT64_MAX is not; NaN fails every test.
        if (t >= static_cast<double>(lo) && t < 9223372036854775808.0 && t <= static_cast<double>(hi)) {
          return static_cast<std::int64_t>(t);
        }
      }
    }
    mismatch(r, into);
    return std::nullopt;
  }

  void integer(Ref r, std::int64_t& field) {
    if (isNull(r)) return;
    if (auto v = number(r, kMinInt, kMaxInt, "int64")) field = *v;
  }

  void unitID(Ref r, std::uint8_t& field) {
    if (isNull(r)) return;
    if (auto v = number(r, 0, 255, "uint8")) field = static_cast<std::uint8_t>(*v);
  }

  // A sequence, block or flow; null items are skipped.
  void list(Ref r, std::vector<std::int64_t>& field) {
    if (isNull(r)) return;
    const Node& n = node(r);
    if (n.kind != Node::Kind::Sequence) {
      mismatch(r, "[]int64");
      return;
    }
    std::vector<std::int64_t> values;
    for (Ref item : n.children) {
      if (isNull(item)) continue;
      if (auto v = number(item, kMinInt, kMaxInt, "int64")) values.push_back(*v);
    }
    field = std::move(values);
  }

  static constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

  const Document& doc_;
  std::vector<std::string> problems_;
  std::optional<std::string> failure_;
  std::unordered_map<std::size_t, std::size_t> keyIds_;        // key node index to id
  std::unordered_map<std::string_view, std::size_t> textIds_;  // key text to id
};

errors::Result<Config> decode(Input& in) {
  auto doc = compose(in);
  if (!doc.ok()) return doc.error();
  if (doc->empty) return errors::New("EOF");
  Config cfg;
  Decoder d(doc.value());
  d.decode(cfg);
  if (d.failure()) return errors::New("yaml: " + *d.failure());
  if (!d.problems().empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& p : d.problems()) msg += "\n  " + p;
    return errors::New(std::move(msg));
  }
  return cfg;
}

// Opens as any reader of a file does: a FIFO is opened once a writer has
// opened it too, so its text is read rather than taken for an empty file (a
// FIFO opened without waiting reads as end of input while no writer is
// there). Until then start-up waits, as a user who names a FIFO expects;
// SIGINT and SIGTERM still end the process by their default action, since
// they are subscribed only later. O_NOCTTY keeps a terminal named here from
// becoming the process's controlling terminal.
errors::Result<fd::UniqueFd> openConfig(const std::string& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errors::FromErrno("open " + path, errno);
  return fd::UniqueFd(raw);
}

void closeConfigFile(fd::UniqueFd& f, const std::string& path) {
  if (f.close() != 0) {
    errors::Error err = errors::FromErrno("close " + path, errno);
    fd::writeAll(STDERR_FILENO, "Warning: failed to close config file: " + err.message() + "\n");
  }
}

}  // namespace

errors::Result<Config> LoadFromYAML(const std::string& filename) {
  auto opened = openConfig(filename);
  if (!opened.ok()) return errors::Wrap("failed to open config file " + filename, opened.error());
  fd::UniqueFd f = std::move(opened).value();
  Input in{f.get(), filename};
  auto cfg = decode(in);
  closeConfigFile(f, filename);
  if (!cfg.ok()) return errors::Wrap("failed to decode YAML config", cfg.error());
  return cfg;
}

}  // namespace tervane::config
