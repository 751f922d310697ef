/*
 * Tests the option parser in-process: parseInt and parseBool on their own, then FlagSet::parse()
 * through the Outcome it returns, the option listing from defaults(), and ParseOrExit's exit paths
 * through gtest death tests. Most tests walk a table of cases under SCOPED_TRACE of the case's
 * text or first argument, so a failure names its case. The fixture registers one option of each
 * kind; tests that need an untouched set build a fresh FlagSet per case, so no earlier parse
 * leaves values behind.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tervane::flags {
namespace {

// Each base spells the same 502, so a misread base shows up as a different number: 0x1f6 is
// 256+240+6, 0o766 is 448+48+6, 0b111110110 is 256+128+64+32+16+4+2.
TEST(ParseInt, Forms) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The last four cases show that a magnitude of 2^63 is accepted only with a minus sign, in
  // decimal and in hex alike.
  const Case cases[] = {
      {"502", 502},
      {"+502", 502},
      {"-502", -502},
      {"0x1f6", 502},
      {"0X1F6", 502},
      {"0o766", 502},
      {"0O766", 502},
      {"0766", 502},
      {"0b111110110", 502},
      {"0B1", 1},
      {"5_02", 502},
      {"0x_1f6", 502},
      {"0_766", 502},
      {"-0b_1_0", -2},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IntResult r = parseInt(c.text);
    // ASSERT rather than EXPECT: r.value means nothing when the parse failed, so the comparison
    // below is skipped.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ParseInt, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Every case must fail, and the error is compared by content with STREQ because it is a C
  // string.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"9600baud", "parse error"},
      {"1.5", "parse error"},
      {"abc", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0x_", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"0xg", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"+_1", "parse error"},
      {"0_", "parse error"},
      {"1_x", "parse error"},
      {"\xef\xbc\x91", "parse error"},  // a full-width digit one
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      {"18446744073709551615", "value out of range"},
      // Digits are read left to right: the overflow comes before the letter.
      {"99999999999999999999x", "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IntResult r = parseInt(c.text);
    ASSERT_FALSE(r.ok);
    EXPECT_STREQ(r.error, c.error);
  }
}

TEST(ParseBool, TwelveWordsAndNothingElse) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Each variable starts opposite to the expected result, so a parseBool that accepts a word
    // without storing it still fails the check.
    bool v = false;
    EXPECT_TRUE(parseBool(t, v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parseBool(f, v)) << f;
    EXPECT_FALSE(v) << f;
  }
  // Only the return value is checked for refused words; what happens to v then is left open.
  for (const char* bad : {"", "maybe", "yes", "on", "tRUE", "2", " true"}) {
    bool v = false;
    EXPECT_FALSE(parseBool(bad, v)) << bad;
  }
}

// A small set with one option of each kind, mirroring the program's own.
class FlagSetTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and fs is declared before the pointers, so it
  // exists before these registration calls run.
  FlagSetTest()
      : version(fs.Bool("version", false, "Show version")),
        port(fs.Int("port", 502, "TCP port")),
        ip(fs.String("ip", "", "IP address")),
        level(fs.String("level", "info", "Log level")) {}

  FlagSet fs;
  const bool* version;
  const std::int64_t* port;
  const std::string* ip;
  const std::string* level;
};

TEST_F(FlagSetTest, DefaultsBeforeParsing) {
  EXPECT_FALSE(*version);
  EXPECT_EQ(*port, 502);
  EXPECT_EQ(*ip, "");
  EXPECT_EQ(*level, "info");
  // An integer default is kept in decimal and a boolean one as "false".
  EXPECT_EQ(fs.Lookup("port")->defaultText, "502");
  EXPECT_EQ(fs.Lookup("version")->defaultText, "false");
  EXPECT_EQ(fs.Lookup("nosuch"), nullptr);
}

TEST_F(FlagSetTest, ValueForms) {
  // Every form must yield 503; "0x1F7" and "5_03" show that a value is read by parseInt.
  // valueText() gives the decimal form, not the text as given.
  const std::vector<std::vector<std::string>> forms = {
      {"--port=503"}, {"-port=503"}, {"-port", "503"}, {"--port", "503"}, {"-port", "0x1F7"}, {"-port=5_03"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    // A set of its own per form, so the previous form's value cannot satisfy the check.
    FlagSet set;
    const std::int64_t* p = set.Int("port", 502, "");
    Outcome out = set.parse(args);
    ASSERT_EQ(out.status, Outcome::Status::Ok) << out.message;
    EXPECT_EQ(*p, 503);
    EXPECT_EQ(set.Lookup("port")->valueText(), "503");
  }
}

TEST_F(FlagSetTest, NextArgumentIsTakenWhateverItLooksLike) {
  // "-ip" takes "-level" as its value and the second "-level" takes "--", so this "--" is a value
  // and does not end parsing.
  Outcome out = fs.parse({"-ip", "-level", "-level", "--"});
  ASSERT_EQ(out.status, Outcome::Status::Ok);
  EXPECT_EQ(*ip, "-level");
  EXPECT_EQ(*level, "--");
}

TEST_F(FlagSetTest, ValueAfterEqualsMayBeEmptyOrHoldEquals) {
  // Only the first "=" splits name from value: "-ip=a=b" gives "a=b", and "-level=" gives an empty
  // value rather than an error.
  ASSERT_EQ(fs.parse({"-level=", "-ip=a=b"}).status, Outcome::Status::Ok);
  EXPECT_EQ(*level, "");
  EXPECT_EQ(*ip, "a=b");
}

// "-version=false" after a bare "-version" sets the boolean back, as the last occurrence.
TEST_F(FlagSetTest, LastOccurrenceWins) {
  ASSERT_EQ(fs.parse({"-ip", "a", "-ip", "b", "-port=1", "-port=2", "-version", "-version=false"}).status,
            Outcome::Status::Ok);
  EXPECT_EQ(*ip, "b");
  EXPECT_EQ(*port, 2);
  EXPECT_FALSE(*version);
}

TEST_F(FlagSetTest, BooleanNeverTakesTheNextArgument) {
  // "false" does not begin with "-", so parsing stops there and it is left unread with everything
  // after it.
  ASSERT_EQ(fs.parse({"-version", "false", "-ip", "x"}).status, Outcome::Status::Ok);
  EXPECT_TRUE(*version);
  EXPECT_EQ(*ip, "");  // parsing ended at "false"
  EXPECT_EQ(fs.remaining(), (std::vector<std::string>{"false", "-ip", "x"}));

  for (const char* arg : {"-version=1", "--version=T", "-version=True"}) {
    FlagSet set;
    const bool* v = set.Bool("version", false, "");
    ASSERT_EQ(set.parse({arg}).status, Outcome::Status::Ok) << arg;
    EXPECT_TRUE(*v) << arg;
  }
}

TEST_F(FlagSetTest, WhereParsingEnds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> remaining;
  };
  // An empty argument ends parsing like "x" does; "--" is consumed while "-" stays; in the last
  // case "stray" stops parsing before "-h" can ask for help.
  const Case cases[] = {
      {{}, {}},
      {{"x", "-ip", "10.0.0.1"}, {"x", "-ip", "10.0.0.1"}},
      {{"--", "-ip", "10.0.0.1"}, {"-ip", "10.0.0.1"}},
      {{"-", "-ip", "10.0.0.1"}, {"-", "-ip", "10.0.0.1"}},
      {{"", "-ip", "10.0.0.1"}, {"", "-ip", "10.0.0.1"}},
      {{"-port", "1", "stray", "-h"}, {"stray", "-h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    FlagSet set;
    const std::string* addr = set.String("ip", "", "");
    set.Int("port", 0, "");
    ASSERT_EQ(set.parse(c.args).status, Outcome::Status::Ok);
    // In no case does parsing reach an "-ip" option, so the address keeps its empty default.
    EXPECT_EQ(*addr, "");
    EXPECT_EQ(set.remaining(), c.remaining);
  }
}

TEST_F(FlagSetTest, HelpRequests) {
  // A value after "=" does not stop a help request; "-port=7" is parsed before it, and "-nosuch"
  // after it is never read.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1", "-h=no"}) {
    SCOPED_TRACE(arg);
    Outcome out = fs.parse({"-port=7", arg, "-nosuch"});
    EXPECT_EQ(out.status, Outcome::Status::Help);
    EXPECT_EQ(out.message, "");
  }
}

TEST_F(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages show the formats: names and arguments are shown as given, while values are quoted
  // with escapes, as "a\"b\n" in the boolean case shows.
  const Case cases[] = {
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      // Names and arguments are shown as given; only values are quoted.
      {{"---\n"}, "bad flag syntax: ---\n"},
      {{"-a\x1b[2Jb=1"}, "flag provided but not defined: -a\x1b[2Jb"},
      {{"-caf\xc3\xa9 x"}, "flag provided but not defined: -caf\xc3\xa9 x"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"--version=a\"b\n"}, "invalid boolean value \"a\\\"b\\n\" for -version: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--ip"}, "flag needs an argument: -ip"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      // The first problem wins over a later help request or error.
      {{"-nosuch", "-h"}, "flag provided but not defined: -nosuch"},
      {{"-version", "-port=x", "-nosuch"}, "invalid value \"x\" for flag -port: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // No usage hook is installed here because parse() writes nothing.
    FlagSet set;
    set.Bool("version", false, "");
    set.Int("port", 502, "");
    set.String("ip", "", "");
    Outcome out = set.parse(c.args);
    EXPECT_EQ(out.status, Outcome::Status::Error);
    EXPECT_EQ(out.message, c.message);
  }
}

// Registration order differs from name order so that the sort is checked. "  -v" is four bytes and
// gets a tab, "  -on" is five and moves to the next line; 0, "" and false defaults print no
// default, while -3 and true do.
TEST(Defaults, ListingLayout) {
  FlagSet fs;
  fs.String("zeta", "", "Text without default");
  fs.Int("n", 0, "Short int: its entry fits before the tab");
  fs.Bool("v", false, "Short boolean");
  fs.Bool("on", true, "Boolean defaulting to true");
  fs.Int("count", -3, "Negative default");
  fs.String("name", "a \"b\"\t", "Quoted default\nsecond line");
  fs.Int("port", 502, "TCP port");
  EXPECT_EQ(fs.defaults(),
            "  -count int\n    \tNegative default (default -3)\n"
            "  -n int\n    \tShort int: its entry fits before the tab\n"
            "  -name string\n    \tQuoted default\n    \tsecond line (default \"a \\\"b\\\"\\t\")\n"
            "  -on\n    \tBoolean defaulting to true (default true)\n"
            "  -port int\n    \tTCP port (default 502)\n"
            "  -v\tShort boolean\n"
            "  -zeta string\n    \tText without default\n");
}

TEST_F(FlagSetTest, ParseOrExitPrintsMessageThenUsageAndExitsTwo) {
  // The hook writes to standard error with write(2), so its bytes are on the descriptor before the
  // process exits; (void)! discards the result.
  fs.setUsage([](const FlagSet&) { (void)!::write(STDERR_FILENO, "USAGE\n", 6); });
  std::string arg0 = "prog", arg1 = "-nosuch";
  // Named strings give writable char* for argv, which ends in nullptr like a real one.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The anchored pattern demands exactly the message, its line feed, then the usage text, and
  // nothing else on standard error.
  EXPECT_EXIT(fs.ParseOrExit(2, argv), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -nosuch\nUSAGE\n$");
}

TEST_F(FlagSetTest, ParseOrExitAnswersHelpWithUsageAndExitsZero) {
  fs.setUsage([](const FlagSet&) { (void)!::write(STDERR_FILENO, "USAGE\n", 6); });
  std::string arg0 = "prog", arg1 = "--help";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // A help request prints only the usage text, with no message line.
  EXPECT_EXIT(fs.ParseOrExit(2, argv), ::testing::ExitedWithCode(0), "^USAGE\n$");
}

TEST_F(FlagSetTest, ParseOrExitReturnsOnSuccess) {
  std::string arg0 = "prog", arg1 = "-port=9";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // On success ParseOrExit returns in this process, so the value can be read afterwards.
  fs.ParseOrExit(2, argv);
  EXPECT_EQ(*port, 9);
}

}  // namespace
}  // namespace tervane::flags
