/*
 * Tests for LoadFromYAML, which reads a config file by path and decodes it into a Config. Each
 * test writes YAML text to a file in the fixture's temporary directory, loads it, and then checks
 * either the decoded fields or the decoder's message with its fixed prefix removed. The tests
 * cover document boundaries, how scalars convert to text, integer and list fields, repeated keys,
 * aliases, merge keys, limits on size and nesting, and paths that are sockets, directories, FIFOs
 * or pipes. The helpers allZero and fieldsSet reduce a Config to one value, so each table case
 * compares a single thing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "tests/harness.h"

namespace tervane::config {
namespace {

using Ints = std::vector<std::int64_t>;

// Google Test builds a new fixture for each test, so every test has its own TempDir. All the
// helpers go through load, so every case reads a real file by path rather than text held in
// memory.
class YamlTest : public ::testing::Test {
 protected:
  // Writes the content to c.yaml in the fixture's directory and loads it from the path that write
  // returns.
  errors::Result<Config> load(const std::string& content) { return LoadFromYAML(dir.write("c.yaml", content)); }
  // The decoder's error without the fixed prefix, or "(success)".
  std::string error(const std::string& content) {
    auto r = load(content);
    if (r.ok()) return "(success)";
    const std::string prefix = "failed to decode YAML config: ";
    const std::string& m = r.error().message();
    // rfind with a start position of 0 only tries position 0, so this is a prefix test. If the
    // prefix is missing, the test fails, but the whole message is still returned so the caller's
    // comparison shows it.
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
    return m.substr(m.rfind(prefix, 0) == 0 ? prefix.size() : 0);
  }
  Config ok(const std::string& content) {
    auto r = load(content);
    // The streamed message is evaluated only when the expectation fails, so r.error() is called
    // only when r is not ok.
    EXPECT_TRUE(r.ok()) << r.error().message();
    // An empty Config lets the calling test go on after the failure has already been recorded.
    return r.ok() ? r.value() : Config{};
  }

  harness::TempDir dir;
};

// True when every field held by the three sections is still at its default: the result of a
// document that sets nothing known.
bool allZero(const Config& c) {
  return c.TCP.RemoteIP.empty() && c.TCP.RemotePort == 0 && c.TCP.UnitID == 0 && c.TCP.Registers.empty() &&
         c.TCP.PollInterval.empty() && c.RTU.Port.empty() && c.RTU.Baudrate == 0 && c.RTU.Parity.empty() &&
         c.RTU.StopBits == 0 && c.RTU.UnitID == 0 && c.Server.Targets.empty() && c.Server.StoreSize == 0 &&
         c.Server.LogLevel.empty();
}

TEST_F(YamlTest, DocumentsAtTheStart) {
  // Text with no document at all gives the error "EOF". A document that is present but null or
  // empty, as in the next loop, decodes to an all-default Config.
  for (const char* none : {"", "\n\n", "# only a comment\n", "   \n  \n# x\n"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(error(none), "EOF");
  }
  // Each case is a document whose root is null or an empty mapping, or whose sections are null or
  // empty.
  for (const char* zero : {"---\n", "---", "~\n", "null\n", "--- ~\n", "---\n...\n", "tcp:\nrtu: ~\nserver: null\n",
                           "{}\n", "tcp: {}\n"}) {
    SCOPED_TRACE(zero);
    EXPECT_TRUE(allZero(ok(zero)));
  }
}

TEST_F(YamlTest, OnlyTheFirstDocumentCounts) {
  // The second document would set 2; reading 1 shows that decoding stops after the first document.
  Config c = ok("tcp:\n  remote_port: 1\n---\ntcp:\n  remote_port: 2\n");
  EXPECT_EQ(c.TCP.RemotePort, 1);
  // A broken second document is never read.
  c = ok("tcp:\n  remote_port: 1\n...\n--- [\n");
  EXPECT_EQ(c.TCP.RemotePort, 1);
  // A leading "---" still makes the next document the first one. The garbage comes only after the
  // second marker.
  c = ok("---\ntcp: {remote_port: 3}\n---\n: : : [\n");
  EXPECT_EQ(c.TCP.RemotePort, 3);
}

// A first document of `size` bytes that sets remote_port to 4, padded with
// unknown keys and a comment.
std::string firstDocumentOfSize(std::size_t size) {
  // The first line sets the only known value, so the padding that follows can never change
  // remote_port.
  std::string doc = "tcp: {remote_port: 4}\n";
  // Adds short lines with unknown keys while more than 40 bytes remain. For size 100: 22 bytes,
  // then five 8-byte lines reach 62, and 102 is not below 100, so the loop stops.
  for (int i = 0; doc.size() + 40 < size; ++i) doc += "k" + std::to_string(i) + ": [" + std::to_string(i) + "]\n";
  // Fills up to exactly `size` with one comment when two bytes (the '#' and the newline) fit. For
  // size 100: 38 more bytes gives 100. For size 0 nothing is added and the 22-byte first line is
  // the whole document.
  if (doc.size() + 2 <= size) doc += "#" + std::string(size - doc.size() - 2, 'x') + "\n";
  return doc;
}

TEST_F(YamlTest, NothingAfterTheFirstDocumentIsDecoded) {
  // Bytes that are no YAML text (Latin-1, DEL, a control character, bytes
  // that never occur in UTF-8) just after the end of the first document,
  // wherever that end falls in the file.
  const char* const after[] = {
      "---\n# configuraci\xf3n antigua\n",
      "---\n\x7f\n",
      "--- \xff\n",
      "--- \xf3n\n---\n\x01\n",
      "...\n\x01\n",
      "... \xf3n\n",
      "...\n---\n\xff\n",
      "...\n\xff",
  };
  // The sizes place the end of the first document at several offsets, including just before, at
  // and just after 16384 bytes, and well beyond.
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{16381}, std::size_t{16384},
                           std::size_t{16390}, std::size_t{40000}, std::size_t{200000}}) {
    const std::string first = firstDocumentOfSize(size);
    for (const char* rest : after) {
      SCOPED_TRACE(std::to_string(first.size()) + " bytes, then " + rest);
      // Each rest starts with a "---" or "..." marker followed by a blank or a line end. Port 4
      // shows that the first document decoded and that the bytes after it were never scanned.
      EXPECT_EQ(ok(first + rest).TCP.RemotePort, 4);
    }
    // Three dashes followed by anything but a blank start no new document:
    // the byte is still part of the first one.
    EXPECT_EQ(error(first + "---\xff\n").rfind("yaml: offset ", 0), 0u);
  }
}

TEST_F(YamlTest, UnknownKeysAreIgnoredAtEveryLevel) {
  // Keys match exactly: Remote_IP and TCP are unknown and ignored, as are the complex key and
  // extra_section.
  Config c = ok(
      "tcp:\n  remote_ip: a\n  Remote_IP: b\n  extra: [1, {x: y}]\n"
      "extra_section:\n  remote_ip: c\nTCP:\n  remote_port: 9\n? [complex, key]\n: 1\n<<: {tcp: {remote_port: 8}}\n");
  EXPECT_EQ(c.TCP.RemoteIP, "a");
  // The top-level merge offers a tcp section with remote_port 8. The document's own tcp section
  // replaces it whole, and that section sets no port, so the port stays 0.
  EXPECT_EQ(c.TCP.RemotePort, 0);
  // On its own, Remote_IP still sets nothing, so key matching does not fold case.
  c = ok("tcp:\n  Remote_IP: b\n");
  EXPECT_EQ(c.TCP.RemoteIP, "");
}

TEST_F(YamlTest, TextFieldsTakeAnyScalarAsWritten) {
  struct Case {
    const char* value;
    const char* want;
  };
  // A text field gets the scalar's content after quotes, escapes and tags are handled. Null forms
  // and an empty value give "", a quoted '~' keeps the tilde, and the literal block keeps its
  // final newline. Unlike integer fields, text fields accept any tag, even !custom.
  const Case cases[] = {
      {"10", "10"},
      {"true", "true"},
      {"0x1F", "0x1F"},
      {"'quoted'", "quoted"},
      {"\"a\\tb\"", "a\tb"},
      {"'it''s'", "it's"},
      {"1.50", "1.50"},
      {"\"\"", ""},
      {"~", ""},
      {"null", ""},
      {"", ""},
      {"'~'", "~"},
      {"!!str 5", "5"},
      {"!custom x", "x"},
      {"|\n    two\n    lines", "two\nlines\n"},
      {"&a ankered", "ankered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ok(std::string("rtu:\n  parity: ") + c.value + "\n").RTU.Parity, c.want);
  }
  // Only scalars convert to text. The message names the node kind without showing a value.
  EXPECT_EQ(error("rtu:\n  parity: [E]\n"), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
  EXPECT_EQ(error("server:\n  log_level: {a: b}\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string");
}

TEST_F(YamlTest, IntegerForms) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // Accepted forms: signs, lowercase 0x, 0o, octal written with a leading 0 (0766 = 7*64 + 6*8 + 6
  // = 502), binary, and underscores after the first character. Floats are cut toward zero (-502.9
  // gives -502). "09" is decimal 9 because 9 is not an octal digit. Null and empty values give 0.
  const Case cases[] = {
      {"502", 502},
      {"+502", 502},
      {"-502", -502},
      {"0x1F6", 502},
      {"0x1f6", 502},
      {"0o766", 502},
      {"0766", 502},
      {"0b111110110", 502},
      {"-0x10", -16},
      {"5_02", 502},
      {"1__0_", 10},
      {"0x_1F6", 502},
      {"-_5", -5},
      {"0", 0},
      {"-0", 0},
      {"502.9", 502},
      {"-502.9", -502},
      {"1e3", 1000},
      {"2.5E+1", 25},
      {".9", 0},
      {"09", 9},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"!!int \"77\"", 77},
      {"!!float 7.9", 7},
      {"~", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ok(std::string("tcp:\n  remote_port: ") + c.value + "\n").TCP.RemotePort, c.want);
  }
  // The same cutting of floats applies to the other integer fields.
  EXPECT_EQ(ok("rtu:\n  stop_bits: 1.5\n").RTU.StopBits, 1);
}

TEST_F(YamlTest, IntegerMismatches) {
  struct Case {
    const char* value;
    const char* shown;  // tag and value as the message shows them
  };
  // Quoted numbers are strings, as are 0X with a capital X and a leading underscore. Values beyond
  // int64 keep their !!int or !!float tag but still fail; this includes 1e19, the infinities and
  // NaN. "!!int abc" keeps the tag it was given.
  const Case cases[] = {
      {"'502'", "!!str `502`"},
      {"\"502\"", "!!str `502`"},
      {"true", "!!bool `true`"},
      {"abc", "!!str `abc`"},
      {"9600baud", "!!str `9600baud`"},
      {"0x", "!!str `0x`"},
      {"0X1F", "!!str `0X1F`"},
      {"_1", "!!str `_1`"},
      {"1.2.3", "!!str `1.2.3`"},
      {"9223372036854775808", "!!int `9223372036854775808`"},
      {"-9223372036854775809", "!!int `-9223372036854775809`"},
      {"99999999999999999999", "!!int `99999999999999999999`"},
      {"1e19", "!!float `1e19`"},
      {"9223372036854775808.0", "!!float `9223372036854775808.0`"},
      {".inf", "!!float `.inf`"},
      {"-.Inf", "!!float `-.Inf`"},
      {".nan", "!!float `.nan`"},
      {"!!str 5", "!!str `5`"},
      {"! 5", "!!str `5`"},
      {"!custom 5", "!custom `5`"},
      {"!!int abc", "!!int `abc`"},
      {"[1]", "!!seq"},
      {"{a: 1}", "!!map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error(std::string("tcp:\n  remote_port: ") + c.value + "\n"),
              std::string("yaml: unmarshal errors:\n  line 2: cannot unmarshal ") + c.shown + " into int64");
  }
}

TEST_F(YamlTest, UnitIdentifiersFitEightBits) {
  // unit_id is uint8, so it takes values 0 to 255. 255.9 is cut to 255 and fits, while 256, 300
  // and -1 are refused with the type named uint8.
  EXPECT_EQ(ok("tcp:\n  unit_id: 250\nrtu:\n  unit_id: 0\n").TCP.UnitID, 250);
  EXPECT_EQ(ok("rtu:\n  unit_id: 255.9\n").RTU.UnitID, 255);
  EXPECT_EQ(ok("rtu:\n  unit_id: 0xff\n").RTU.UnitID, 255);
  EXPECT_EQ(error("tcp:\n  unit_id: 300\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `300` into uint8");
  EXPECT_EQ(error("rtu:\n  unit_id: 256\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `256` into uint8");
  EXPECT_EQ(error("rtu:\n  unit_id: -1\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `-1` into uint8");
}

TEST_F(YamlTest, Lists) {
  struct Case {
    const char* value;
    Ints want;
  };
  // Null elements, whether a bare "-" or "~", are dropped rather than stored as 0. So "100, 0x65,
  // -, ~, 102.5" gives {100, 101, 102}. Repeated values are kept, and a null or empty list gives
  // an empty vector.
  const Case cases[] = {
      {"[100, 101, 102]", {100, 101, 102}},
      {"\n    - 100\n    - 0x65\n    -\n    - ~\n    - 102.5", {100, 101, 102}},
      {"[100, ~, 101]", {100, 101}},
      {"[70000, -5, 9223372036854775807]", {70000, -5, INT64_MAX}},
      {"[]", {}},
      {"[~]", {}},
      {"~", {}},
      {"[5, 5]", {5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ok(std::string("tcp:\n  registers: ") + c.value + "\n").TCP.Registers, c.want);
  }
  EXPECT_EQ(ok("server:\n  targets:\n  - 1\n  - 2\n").Server.Targets, (Ints{1, 2}));
  // A scalar is never split on commas or turned into a one-element list.
  EXPECT_EQ(error("tcp:\n  registers: 100,101\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `100,101` into []int64");
  EXPECT_EQ(error("tcp:\n  registers: 100\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `100` into []int64");
  EXPECT_EQ(error("server:\n  targets: {a: 1}\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []int64");
  // Each bad element is reported on its own line, and the good element 1 does not hide the
  // failures after it.
  EXPECT_EQ(error("server:\n  targets:\n  - 1\n  - x\n  - [2]\n"),
            "yaml: unmarshal errors:\n"
            "  line 4: cannot unmarshal !!str `x` into int64\n"
            "  line 5: cannot unmarshal !!seq into int64");
}

TEST_F(YamlTest, MismatchesAreCollectedTogether) {
  // A mismatch does not stop decoding. Every mismatch is collected in document order with its
  // line, and a section given a scalar is named by its type, such as config.RTUConfig.
  EXPECT_EQ(error("tcp:\n  remote_port: a\n  unit_id: 999\n  remote_ip: [x]\nrtu: 5\nserver:\n  store_size: '1'\n"),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `a` into int64\n"
            "  line 3: cannot unmarshal !!int `999` into uint8\n"
            "  line 4: cannot unmarshal !!seq into string\n"
            "  line 5: cannot unmarshal !!int `5` into config.RTUConfig\n"
            "  line 7: cannot unmarshal !!str `1` into int64");
  // The root must be a mapping or null. A sequence, plain text or an empty quoted string fails,
  // unlike the null documents accepted at the start.
  EXPECT_EQ(error("- tcp\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config");
  EXPECT_EQ(error("just text\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.Config");
  EXPECT_EQ(error("''\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into config.Config");
  EXPECT_EQ(error("tcp: [a]\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.TCPConfig");
}

TEST_F(YamlTest, RepeatedKeysFail) {
  // A repeated key is reported with both lines, even under an unknown key and when one copy is
  // quoted.
  EXPECT_EQ(error("tcp:\n  remote_port: 1\n  remote_port: 2\n"),
            "yaml: unmarshal errors:\n  line 3: mapping key \"remote_port\" already defined at line 2");
  EXPECT_EQ(error("tcp: {}\nrtu: {}\ntcp: {}\n"),
            "yaml: unmarshal errors:\n  line 3: mapping key \"tcp\" already defined at line 1");
  EXPECT_EQ(error("extra: 1\n'extra': 2\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"extra\" already defined at line 1");
  // An aliased key is the same key.
  EXPECT_EQ(error("tcp:\n  &k remote_ip: a\n  *k : b\n"),
            "yaml: unmarshal errors:\n  line 3: mapping key \"remote_ip\" already defined at line 2");
}

TEST_F(YamlTest, SyntaxErrorsStopTheReading) {
  // Unclosed flow collections, bad indentation, a nested plain mapping, a tab used as indentation
  // and an unterminated quote all give a single "yaml: line" error. These are not collected
  // unmarshal errors.
  for (const char* bad : {"tcp:\n  remote_port: [1, 2\n", "tcp:\n remote_ip: a\n  port: b\n", "a: b: c\n",
                          "tcp: {remote_port: 1\n", "\"unterminated\n", "a:\n\t- 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error(bad).rfind("yaml: line ", 0), 0u) << error(bad);
  }
  // A reference to an anchor that was never defined fails the same way, before any field is
  // filled.
  EXPECT_EQ(error("tcp:\n  registers: *nothing\n"), "yaml: line 2: unknown anchor 'nothing' referenced");
}

TEST_F(YamlTest, AliasesShareTheirNode) {
  // Anchors under unknown keys are still defined. An alias can stand for a whole section, a list,
  // or a scalar taken from another section.
  Config c =
      ok("defaults: &regs [1, 2, 3]\n"
         "common: &common {remote_ip: 10.0.0.9, registers: *regs}\n"
         "tcp: *common\n"
         "server:\n  targets: *regs\n  log_level: &lvl warn\nrtu:\n  parity: *lvl\n");
  EXPECT_EQ(c.TCP.RemoteIP, "10.0.0.9");
  EXPECT_EQ(c.TCP.Registers, (Ints{1, 2, 3}));
  EXPECT_EQ(c.Server.Targets, (Ints{1, 2, 3}));
  EXPECT_EQ(c.RTU.Parity, "warn");
  // A later anchor of the same name replaces the earlier one.
  EXPECT_EQ(ok("a: &x 1\nb: &x 2\ntcp: {remote_port: *x}\n").TCP.RemotePort, 2);
  // A node that contains itself is refused where a number is wanted, not followed.
  EXPECT_EQ(error("tcp:\n  registers: &r [1, *r]\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into int64");
  // The root refers to itself only under unknown keys (x), which are never walked, so the cycle
  // costs nothing.
  EXPECT_TRUE(allZero(ok("&root {x: *root, tcp: {x: *root}}\n")));
}

// The fields that a record sets, in declaration order, as "section.key=value"
// separated by spaces; lists as [1 2].
std::string fieldsSet(const Config& c) {
  // Zero numbers, empty strings and empty lists are left out, so a case lists only the fields it
  // set. A field explicitly set to 0 therefore looks the same as one never set.
  std::string s;
  auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) s += (s.empty() ? "" : " ") + std::string(name) + "=" + v;
  };
  auto num = [](std::int64_t v) { return v == 0 ? std::string() : std::to_string(v); };
  auto list = [](const Ints& v) {
    std::string t;
    // The first element opens with "[" and later elements with a space. {3, 4} gives "[3", then
    // "[3 4", then "[3 4]", and an empty list gives "", which add skips.
    for (std::int64_t x : v) t += (t.empty() ? "[" : " ") + std::to_string(x);
    return t.empty() ? t : t + "]";
  };
  add("tcp.remote_ip", c.TCP.RemoteIP);
  add("tcp.remote_port", num(c.TCP.RemotePort));
  add("tcp.unit_id", num(c.TCP.UnitID));
  add("tcp.registers", list(c.TCP.Registers));
  add("tcp.poll_interval", c.TCP.PollInterval);
  add("rtu.port", c.RTU.Port);
  add("rtu.baudrate", num(c.RTU.Baudrate));
  add("rtu.parity", c.RTU.Parity);
  add("rtu.stop_bits", num(c.RTU.StopBits));
  add("rtu.unit_id", num(c.RTU.UnitID));
  add("server.targets", list(c.Server.Targets));
  add("server.store_size", num(c.Server.StoreSize));
  add("server.log_level", c.Server.LogLevel);
  return s;
}

TEST_F(YamlTest, MergeKeysJoinTheKeysOfOtherMappings) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // fieldsSet of the record
  };
  // The cases below show these rules. Own keys beat merged keys in any order. In a merged
  // sequence, earlier mappings win, and a mapping's own keys and its own merges win over later
  // mappings. At the top level a merge supplies whole sections, and an own section replaces a
  // merged one with no deep merge. Only a plain or !!merge-tagged << is a merge key, and it does
  // not collide with a quoted "<<". A mapping that has already been merged adds nothing more.
  const Case cases[] = {
      {"a merged mapping",
       "line: &line {baudrate: 19200, parity: E}\nrtu:\n  <<: *line\n  port: /dev/ttyUSB0\n",
       "rtu.port=/dev/ttyUSB0 rtu.baudrate=19200 rtu.parity=E"},
      {"own key before the merge wins", "rtu:\n  parity: O\n  <<: {parity: E, baudrate: 4800}\n",
       "rtu.baudrate=4800 rtu.parity=O"},
      {"own key after the merge wins", "rtu:\n  <<: {parity: E, baudrate: 4800}\n  parity: O\n",
       "rtu.baudrate=4800 rtu.parity=O"},
      {"an earlier mapping of a sequence wins",
       "a: &a {parity: E}\nb: &b {parity: O, stop_bits: 2}\nrtu:\n  <<: [*a, *b]\n",
       "rtu.parity=E rtu.stop_bits=2"},
      {"a merged mapping's own keys win over its merges",
       "base: &base {baudrate: 9600, parity: N}\nline: &line {<<: *base, parity: E}\nrtu: {<<: *line}\n",
       "rtu.baudrate=9600 rtu.parity=E"},
      {"what an earlier mapping merges wins over a later mapping",
       "c: &c {stop_bits: 2}\na: &a {<<: *c}\nb: &b {stop_bits: 1, unit_id: 5}\nrtu: {<<: [*a, *b]}\n",
       "rtu.stop_bits=2 rtu.unit_id=5"},
      {"at the top level", "common: &common\n  tcp: {remote_ip: 10.0.0.9}\n<<: *common\nrtu: {port: p}\n",
       "tcp.remote_ip=10.0.0.9 rtu.port=p"},
      {"a section of its own replaces the merged one whole",
       "<<: {tcp: {remote_ip: a, remote_port: 1}}\ntcp: {remote_port: 2}\n", "tcp.remote_port=2"},
      {"in every section",
       "t: &t {remote_ip: h, registers: [1, 2]}\ns: &s {targets: [3, 4], log_level: warn}\n"
       "tcp: {<<: *t}\nserver: {<<: *s}\n",
       "tcp.remote_ip=h tcp.registers=[1 2] server.targets=[3 4] server.log_level=warn"},
      {"tagged !!merge", "rtu:\n  !!merge <<: {parity: E}\n", "rtu.parity=E"},
      {"quoted, an ordinary key", "rtu:\n  \"<<\": {parity: E}\n  <<: {parity: O}\n", "rtu.parity=O"},
      {"tagged !!str, an ordinary key", "rtu:\n  !!str <<: {parity: E}\n", ""},
      {"an empty sequence", "rtu: {<<: [], parity: N}\n", "rtu.parity=N"},
      {"a mapping merged twice", "a: &a {parity: E}\nrtu: {<<: [*a, {parity: O}, *a]}\n", "rtu.parity=E"},
      // A merged value that loses is never looked at, so its mismatch does not count.
      {"an overridden value", "rtu: {baudrate: 1, <<: {baudrate: fast}}\n", "rtu.baudrate=1"},
      {"under a key that names no field", "extra: {<<: 5}\n", ""},
      // A mapping that merges itself adds nothing the second time.
      {"a mapping merging itself", "a: &a {parity: E, <<: *a}\nrtu: {<<: *a}\n", "rtu.parity=E"},
      {"a cycle of two", "a: &a {parity: E, <<: {stop_bits: 2, parity: O, <<: *a}}\nrtu: *a\n",
       "rtu.parity=E rtu.stop_bits=2"},
      {"a section merging itself", "rtu: &r {port: p, <<: [*r, {parity: E}]}\n", "rtu.port=p rtu.parity=E"},
      {"the document merging itself", "&root {tcp: {remote_port: 1}, <<: *root}\n", "tcp.remote_port=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fieldsSet(ok(c.yaml)), c.want);
  }
}

TEST_F(YamlTest, MergeFailures) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* err;
  };
  const Case cases[] = {
      {"a scalar", "rtu:\n  <<: 5\n", "yaml: line 2: cannot merge !!int `5` into a mapping"},
      {"an aliased scalar", "s: &s text\nrtu:\n  port: p\n  <<: *s\n",
       "yaml: line 4: cannot merge !!str `text` into a mapping"},
      {"a null", "rtu:\n  <<:\n  port: p\n", "yaml: line 2: cannot merge !!null `` into a mapping"},
      {"a scalar in the sequence", "rtu:\n  <<: [{parity: E},\n    x]\n",
       "yaml: line 3: cannot merge !!str `x` into a mapping"},
      {"a sequence in the sequence", "rtu:\n  <<: [[{parity: E}]]\n",
       "yaml: line 2: cannot merge !!seq into a mapping"},
      {"inside a merged mapping", "a: &a {<<: 1}\nrtu: {<<: *a}\n",
       "yaml: line 1: cannot merge !!int `1` into a mapping"},
      {"at the top level", "tcp: {remote_port: x}\n<<: [~]\n", "yaml: line 2: cannot merge !!null `~` into a mapping"},
      // Mismatches and repeated own keys, merged in or not, are collected as ever.
      {"a merged value of the wrong type", "line: &line {baudrate: fast}\nrtu:\n  <<: *line\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `fast` into int64"},
      {"a merged section of the wrong type", "<<: {rtu: [1]}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.RTUConfig"},
      {"two merge keys", "rtu:\n  <<: {parity: E}\n  <<: {parity: O}\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"<<\" already defined at line 2"},
      {"a repeated key in a merged mapping", "a: &a {parity: E,\n  parity: O}\nrtu: {<<: *a}\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"parity\" already defined at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.yaml), c.err);
  }
}

// Each level multiplies by ten what a full expansion would hold: 10^9 leaves.
std::string billionLaughs(const char* lastLevelUse) {
  std::string y = "l0: &l0 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    y += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) y += (k ? ", " : "") + prev;
    y += "]\n";
  }
  return y + lastLevelUse;
}

TEST_F(YamlTest, AliasBombsStaySmall) {
  // Unknown keys are never walked, and a list of lists is a mismatch at the
  // first level: nothing is expanded.
  EXPECT_TRUE(allZero(ok(billionLaughs(""))));
  std::string e = error(billionLaughs("tcp:\n  registers: *l9\n"));
  std::string tenLists = "yaml: unmarshal errors:";
  for (int i = 0; i < 10; ++i) tenLists += "\n  line 10: cannot unmarshal !!seq into int64";
  EXPECT_EQ(e, tenLists);

  // One huge scalar used many times: each use costs a look-up, and the
  // message shows only its start.
  std::string big(100000, 'x');
  // A 100000-byte scalar is aliased 20000 times in one list. Every use is a mismatch, and the size
  // bound holds only if each message shows just the start of the value and then "...".
  std::string y = "s: &s " + big + "\ntcp:\n  registers: [";
  for (int i = 0; i < 20000; ++i) y += "*s, ";
  y += "1]\n";
  e = error(y);
  EXPECT_LT(e.size(), 20000u * 120u);
  EXPECT_NE(e.find("cannot unmarshal !!str `xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...` into int64"),
            std::string::npos);
}

TEST_F(YamlTest, MergeBombsStaySmall) {
  // Ten merges of the level below at each of nine levels: 10^9 mappings in a
  // full expansion.
  std::string y = "m0: &m0 {parity: E}\n";
  for (int i = 1; i <= 9; ++i) {
    y += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) y += std::string(k ? ", " : "") + "*m" + std::to_string(i - 1);
    y += "]}\n";
  }
  EXPECT_EQ(fieldsSet(ok(y + "rtu: {<<: *m9}\n<<: *m9\n")), "rtu.parity=E");

  // A chain of merges far longer than the nesting limit, each link an alias.
  y = "a0: &a0 {baudrate: 7}\n";
  for (int i = 1; i <= 5000; ++i) {
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" + std::to_string(i - 1) + "}\n";
  }
  EXPECT_EQ(fieldsSet(ok(y + "rtu: {<<: *a5000}\n")), "rtu.baudrate=7");

  // One mapping merged many times over, and a long sequence merged many times.
  y = "a: &a {unit_id: 3}\ns: &s [";
  for (int i = 0; i < 20000; ++i) y += "*a, ";
  y += "*a]\nrtu:\n  <<: [";
  for (int i = 0; i < 2000; ++i) y += "{<<: *s}, ";
  EXPECT_EQ(fieldsSet(ok(y + "*a]\n")), "rtu.unit_id=3");
}

TEST_F(YamlTest, HostileContentIsDecodedOrRefused) {
  // Nesting: any depth a person would write is read, a deeper one refused
  // (libyaml's scanner would take time growing with the square of it).
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Depth 90 under an unknown key is read. Under tcp, the same nesting is a type mismatch, not a
  // nesting error.
  EXPECT_TRUE(allZero(ok("x: " + nested(90, "[", "]") + "\n")));
  EXPECT_TRUE(allZero(ok("x: " + nested(90, "{a: ", "}") + "\n")));
  EXPECT_EQ(error("tcp: " + nested(90, "[", "]") + "\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.TCPConfig");
  // Flow lists, flow mappings and block lists nested far past the limit are refused with the
  // nesting message.
  for (const std::string& deep :
       {"x: " + nested(200000, "[", "]"), "x: " + nested(100000, "{a: ", "}"), "x:\n" + nested(200000, "- ", "")}) {
    SCOPED_TRACE(deep.substr(0, 8));
    EXPECT_NE(error(deep + "\n").find(": nesting deeper than 100 levels"), std::string::npos);
  }

  // Bytes that are not YAML text.
  for (std::string bin : {std::string("tcp:\0\x01\x02", 7), std::string("\xff\xfe\x00\x01garbage", 11),
                          std::string("a: \x80\x81\n"), std::string("\x1b[31m: 1\n")}) {
    SCOPED_TRACE(bin);
    EXPECT_EQ(error(bin).rfind("yaml: ", 0), 0u) << error(bin);
  }

  // A long file is read; one beyond 256 KiB is refused, unless the part
  // beyond is after the first document, which is never read.
  std::string many;
  // many grows just past 250000 bytes, so with the tcp line it stays under 262144. Two copies go
  // over and are refused by size alone.
  for (int i = 0; many.size() < 250000; ++i) many += "k" + std::to_string(i) + ": [" + std::to_string(i) + "]\n";
  EXPECT_EQ(ok(many + "tcp: {remote_port: 5}\n").TCP.RemotePort, 5);
  EXPECT_EQ(error(many + many), "yaml: input larger than 262144 bytes");
  // 2 << 20 = 2097152 comment bytes follow a second marker, which is never read, so the size limit
  // is not reached.
  std::string later = "tcp: {remote_port: 6}\n---\n" + std::string(2 << 20, '#') + "\n";
  EXPECT_EQ(ok(later).TCP.RemotePort, 6);
}

TEST_F(YamlTest, FilesThatCannotBeRead) {
  // open() refuses a socket even for root, which reads any plain file.
  const std::string sock = dir.file("sock");
  fd::UniqueFd s = dir.bindSocket("sock");
  ASSERT_TRUE(s.valid());
  auto r = LoadFromYAML(sock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to open config file " + sock + ": open " + sock + ": no such device or address");

  // A directory opens but its read fails, so the failure comes under the decode prefix instead.
  r = LoadFromYAML(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to decode YAML config: read " + dir.path() + ": is a directory");
}

TEST_F(YamlTest, FifoIsReadOnceItsWriterComes) {
  // The writer comes only once the loader waits in its open, so a loader that
  // opened without waiting would find no writer and read the end of input.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<pid_t> loaderTid;
  std::optional<errors::Result<Config>> r;
  // The loader publishes its kernel thread id before it starts loading, so the main thread can
  // watch that task.
  std::thread loader([&] {
    loaderTid.set_value(::gettid());
    r = LoadFromYAML(fifo);
  });
  const std::string task = "/proc/self/task/" + std::to_string(loaderTid.get_future().get());
  // The result is checked only after the join, so a timeout here still lets the writer open below
  // and release the loader.
  const bool waited = harness::awaitBlockedInSyscall(task, SYS_openat, std::chrono::seconds(20));
  // A reader waiting in its open counts, so this open does not wait for one;
  // it is made in any case, so that the loader never stays blocked.
  fd::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const std::string text = "tcp:\n  remote_port: 8\n";
  if (w.valid()) {
    EXPECT_EQ(::write(w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the writer gives the loader end of input after the text; without this, the loader's
  // read would wait for more.
  w.reset();
  // Joining before any ASSERT means r is not read while the loader may still write it, and no
  // thread outlives the test.
  loader.join();
  EXPECT_TRUE(waited) << "the loader did not wait for the FIFO's writer";
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(r->value().TCP.RemotePort, 8);
}

TEST_F(YamlTest, ReadsThroughAPipe) {
  // As with -config <(generate-config): the writer is there before the open.
  int p[2];
  // The text is written and the write end closed before the load, so the reader finds the text and
  // then end of input; this small write fits the pipe buffer and cannot block.
  ASSERT_EQ(::pipe(p), 0);
  const char text[] = "tcp:\n  remote_port: 7\n";
  ASSERT_EQ(::write(p[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  ::close(p[1]);
  // The /proc/self/fd path opens the pipe's read end again by name, as a shell process
  // substitution would supply it.
  auto r = LoadFromYAML("/proc/self/fd/" + std::to_string(p[0]));
  ::close(p[0]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TCP.RemotePort, 7);
}

}  // namespace
}  // namespace tervane::config
