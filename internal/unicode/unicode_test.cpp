/*
 * Table-driven checks of each unicode function against chosen inputs. They cover decoding at every
 * length boundary and every kind of invalid sequence, encode-decode round trips, the exact
 * printable and white-space sets, simple case mappings, trimming and quoting. SCOPED_TRACE names
 * the failing case in the message, since one test runs many cases.
 */
#include "internal/unicode/unicode.h"

#include <gtest/gtest.h>

namespace tervane::unicode {
namespace {

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string_view bytes;
    Decoded want;
  };
  // Every invalid kind, whatever its length, must yield U+FFFD with size 1. An encoded U+FFFD must
  // stay valid, so callers tell the two apart by valid alone.
  const Case cases[] = {
      {"ascii", "A", {U'A', 1, true}},
      {"nul", std::string_view("\0", 1), {0, 1, true}},
      {"two bytes", "\xc2\xb5", {0xB5, 2, true}},
      {"three bytes", "\xe2\x82\xac", {0x20AC, 3, true}},
      {"four bytes", "\xf0\x9f\x98\x80", {0x1F600, 4, true}},
      {"largest", "\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
      {"encoded U+FFFD is valid", "\xef\xbf\xbd", {0xFFFD, 3, true}},
      {"stray continuation", "\x80", {0xFFFD, 1, false}},
      {"overlong two bytes", "\xc0\xaf", {0xFFFD, 1, false}},
      {"overlong three bytes", "\xe0\x80\xaf", {0xFFFD, 1, false}},
      {"overlong four bytes", "\xf0\x80\x80\xaf", {0xFFFD, 1, false}},
      {"surrogate", "\xed\xa0\x80", {0xFFFD, 1, false}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD, 1, false}},
      {"lead byte F5", "\xf5\x80\x80\x80", {0xFFFD, 1, false}},
      {"byte FF", "\xff", {0xFFFD, 1, false}},
      {"truncated", "\xe2\x82", {0xFFFD, 1, false}},
      {"bad continuation", "\xe2\x28\xa1", {0xFFFD, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded got = decodeRune(c.bytes, 0);
    EXPECT_EQ(got.rune, c.want.rune);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.valid, c.want.valid);
  }
}

TEST(DecodeRuneTest, DecodesAtPositionWithoutReadingPastEnd) {
  // The 3-byte lead is the last byte of the view; the bytes after it in
  // memory must not be used.
  const std::string_view full = "x\xe2\x82\xac";
  // The view ends right after the 3-byte lead, so only one byte remains at position 1: the step is
  // invalid with size 1. At the same position in the full view, U+20AC decodes.
  const Decoded d = decodeRune(full.substr(0, 2), 1);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.size, 1u);
  EXPECT_EQ(decodeRune(full, 1).rune, 0x20ACu);
}

TEST(AppendRuneTest, EncodesAndReplacesUnencodable) {
  // The pairs 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000 straddle each change of encoded length.
  // Decoding must give back r and consume exactly the bytes written.
  for (char32_t r : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    std::string s;
    appendRune(s, r);
    const Decoded d = decodeRune(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
  // Both ends of the surrogate range and the first value past U+10FFFF must come out as the
  // encoded U+FFFD.
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    appendRune(s, r);
    EXPECT_EQ(s, "\xef\xbf\xbd");
  }
}

TEST(PropertiesTest, IsPrintable) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Near misses for each excluded kind: 0x85 is a C1 control, 0xA0, 0x2028, 0x2029 and 0x3000 are
  // separators, 0x200B and 0xFEFF are format, 0xE000 is private use and 0x0378 is unassigned. The
  // combining mark 0x0301 counts as printable.
  const Case cases[] = {
      {U'a', true},      {U' ', true},      {U'~', true},      {0x00, false},    {0x1F, false},
      {0x7F, false},     {0x85, false},     {0xA0, false},     {0xB5, true},     {0xE9, true},
      {0x0301, true},    {0x2028, false},   {0x2029, false},   {0x3000, false},  {0x200B, false},
      {0xFEFF, false},   {0xE000, false},   {0x0378, false},   {0xFFFD, true},   {0x1F600, true},
      {0xD800, false},   {0x110000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(isPrintable(c.r), c.want);
  }
}

TEST(PropertiesTest, IsWhiteSpaceIsExactlyTheList) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(isWhiteSpace(r)) << static_cast<unsigned>(r);
  // These are neighbours of the listed values: 0x1FFF and 0x200B sit at either end of
  // 0x2000..0x200A, and 0x2027 and 0x202A sit beside the line and paragraph separators.
  const char32_t others[] = {0x08, 0x0E, 0x1F, U'a', 0x180E, 0x200B, 0x1FFF, 0x2027, 0x202A, 0xFEFF, 0xFFFD};
  for (char32_t r : others) EXPECT_FALSE(isWhiteSpace(r)) << static_cast<unsigned>(r);
}

TEST(CaseTest, SimpleMappings) {
  struct Case {
    char32_t in, upper, lower;
  };
  const Case cases[] = {
      {U'a', U'A', U'a'},
      {U'Z', U'Z', U'z'},
      {U'1', U'1', U'1'},
      {0xE9, 0xC9, 0xE9},        // é
      {0xDF, 0xDF, 0xDF},        // ß has no one-character upper case
      {0x131, U'I', 0x131},      // dotless i
      {0x130, 0x130, U'i'},      // capital I with dot
      {0x3A3, 0x3A3, 0x3C3},     // Σ
      {0x1C5, 0x1C4, 0x1C6},     // title-case Dž
      {0x110000, 0x110000, 0x110000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(toUpper(c.in), c.upper);
    EXPECT_EQ(toLower(c.in), c.lower);
  }
}

TEST(CaseTest, Strings) {
  EXPECT_EQ(toUpperString("info"), "INFO");
  EXPECT_EQ(toUpperString("\xc4\xb1nfo"), "INFO");  // the dotless i upper-cases to I
  EXPECT_EQ(toLowerString("WaRn"), "warn");
  EXPECT_EQ(toLowerString("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  // The invalid byte 0xFF becomes the three bytes of U+FFFD, so the result grows.
  EXPECT_EQ(toUpperString("a\xff" "b"), "A\xef\xbf\xbd" "B");
  EXPECT_EQ(toLowerString(""), "");
}

TEST(TrimSpaceTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  // Trimming stops at an invalid byte and at NUL, neither of which is white space.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n abc \r\v\f", "abc"},
      {"  a b  ", "a b"},
      {"   ", ""},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                 // U+00A0, U+3000
      {"\xe2\x80\xa8x\xc2\x85", "x"},                 // U+2028, U+0085
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},             // U+200B is not white space
      {" \xff ", "\xff"},                             // an invalid byte stays
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},                        // truncated: one escape per byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                        // overlong
      {"\xc2\xb5s \xc3\xa9", "\"\xc2\xb5s \xc3\xa9\""},     // printable stays UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // U+FFFD stays
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},             // a format character above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
  // appendQuoted keeps what out already holds and adds the quoted form after it.
  std::string out = "x=";
  appendQuoted(out, "a\"b");
  EXPECT_EQ(out, R"(x="a\"b")");
}

}  // namespace
}  // namespace tervane::unicode
