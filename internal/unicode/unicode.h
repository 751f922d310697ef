// UTF-8 decoding and the few Unicode properties the bridge needs, on utf8proc.
//
// Used for the logger's text rule (printable, white space, invalid bytes),
// the quoted form of texts in option messages, and the trimming and case
// mapping of configuration values.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervane::unicode {

constexpr char32_t kReplacementChar = 0xFFFD;

// One decoding step. An invalid or truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF decodes as {U+FFFD, size 1, valid false}
// so that invalid bytes are reported one at a time.
struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed, at least 1 while bytes remain
  bool valid;
};

// Decodes the character starting at s[pos]. Precondition: pos < s.size().
Decoded decodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of r (U+FFFD for a value that cannot be encoded).
void appendRune(std::string& out, char32_t r);

// True for letters, marks, numbers, punctuation and symbols, and the ASCII
// space; false for other separators, controls, format, private-use and
// unassigned characters.
bool isPrintable(char32_t r);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(char32_t r);

// Simple (one-to-one) case mapping; characters without a mapping map to
// themselves.
char32_t toUpper(char32_t r);
char32_t toLower(char32_t r);

// The text without leading and trailing White_Space characters.
std::string_view trimSpace(std::string_view s);

// The text with each character case-mapped; an invalid byte becomes U+FFFD.
std::string toUpperString(std::string_view s);
std::string toLowerString(std::string_view s);

// The quoted form used by %q: a double quote, the text with escapes, a double
// quote. A double quote and a backslash get a backslash in front; \a \b \f \n
// \r \t \v for those controls; \xNN (lower-case hex) for other bytes below
// 0x20, DEL and each byte of invalid UTF-8; printable characters (the ASCII
// space and U+FFFD included) unchanged; other characters \uNNNN up to U+FFFF
// and \UNNNNNNNN above.
std::string quote(std::string_view s);
// quote(s) appended to out, for callers that compose a larger text.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace tervane::unicode
