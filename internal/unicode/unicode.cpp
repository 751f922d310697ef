/*
 * Decodes UTF-8 one character at a time in decodeRune, which every routine that walks text uses,
 * so all of them agree on what is invalid: each bad byte is one step of size 1 that yields U+FFFD.
 * appendRune does the reverse and writes U+FFFD for what cannot be encoded. isPrintable and the
 * case mappings call utf8proc only for values up to U+10FFFF. The text loops add each step's size,
 * which is never 0, so they always move forward.
 */
#include "internal/unicode/unicode.h"

#include <utf8proc.h>

namespace tervane::unicode {
namespace {

// Values above this are invalid when decoded and replaced when encoded. The case mappings return
// them unchanged without calling utf8proc.
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kSharpS = 0xDF;
constexpr char kLowerHex[] = "0123456789abcdef";

// Size 1 makes the caller step past the lead byte only, so the next byte is judged on its own:
// truncated "\xe2\x82" gives two invalid steps.
constexpr Decoded kInvalid{kReplacementChar, 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// Decodes a multi-byte sequence whose lead byte announced `size` bytes. The
// value must need that many bytes: a shorter (overlong) form would let two
// byte strings stand for one character.
Decoded decodeSequence(std::string_view s, std::size_t pos, std::size_t size, char32_t lead) {
  // Indexed by size; entries 0 and 1 are never used. Overlong "\xe0\x80\xaf" builds 0x2F, which is
  // below 0x800, so it is invalid.
  static constexpr char32_t kMinForSize[] = {0, 0, 0x80, 0x800, 0x10000};
  if (s.size() - pos < size) return kInvalid;
  char32_t r = lead;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!isContinuation(b)) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < kMinForSize[size] || r > kMaxRune || isSurrogate(r)) return kInvalid;
  return {r, size, true};
}

void appendHexByte(std::string& out, char prefix, unsigned char b) {
  out.push_back('\\');
  out.push_back(prefix);
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void appendHexRune(std::string& out, char prefix, char32_t r, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
}

// The single-letter escapes for the controls that have one, 0 for the rest.
char controlEscape(char32_t r) {
  switch (r) {
    case 0x07: return 'a';
    case 0x08: return 'b';
    case 0x0C: return 'f';
    case 0x0A: return 'n';
    case 0x0D: return 'r';
    case 0x09: return 't';
    case 0x0B: return 'v';
    default: return 0;
  }
}

void appendEscapedRune(std::string& out, std::string_view s, std::size_t pos, const Decoded& d) {
  const char32_t r = d.rune;
  if (!d.valid) {
    appendHexByte(out, 'x', static_cast<unsigned char>(s[pos]));
  } else if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
  } else if (isPrintable(r)) {
    out.append(s.substr(pos, d.size));
  } else if (char e = controlEscape(r); e != 0) {
    out.push_back('\\');
    out.push_back(e);
  } else if (r < 0x20 || r == 0x7F) {
    appendHexByte(out, 'x', static_cast<unsigned char>(r));
  } else if (r <= 0xFFFF) {
    appendHexRune(out, 'u', r, 4);
  } else {
    appendHexRune(out, 'U', r, 8);
  }
}

// A character whose mapping has a different encoded length changes the size, so the reserve is
// only a starting capacity: dotless i (2 bytes) upper-cases to I (1 byte).
template <class Map>
std::string mapString(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeRune(s, pos);
    appendRune(out, map(d.rune));
    pos += d.size;
  }
  return out;
}

}  // namespace

Decoded decodeRune(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1, true};
  if (b < 0xC2) return kInvalid;  // a stray continuation byte, or the lead of an overlong 2-byte form
  if (b < 0xE0) return decodeSequence(s, pos, 2, b & 0x1F);
  if (b < 0xF0) return decodeSequence(s, pos, 3, b & 0x0F);
  if (b < 0xF5) return decodeSequence(s, pos, 4, b & 0x07);
  return kInvalid;
}

// Surrogates and out-of-range values become U+FFFD first. Each branch then sets the lead's marker
// bits and spreads the value six bits per byte, e.g. 0x20AC gives E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || isSurrogate(r)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ASCII is decided directly, so the space counts and controls and DEL do not. Above ASCII,
// utf8proc's category order places letters, marks, numbers, punctuation and symbols between Lu and
// So.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  const utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

bool isWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t toUpper(char32_t r) {
  // utf8proc upper-cases ß to ẞ (U+1E9E) by inverting ẞ's lower-case
  // mapping; Unicode gives ß no one-character upper case.
  if (r == kSharpS || r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

char32_t toLower(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// Returns a view into s, valid only while s's bytes are. An invalid byte stops the leading scan
// and counts as content.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decodeRune(s, begin);
    if (!d.valid || !isWhiteSpace(d.rune)) break;
    begin += d.size;
  }
  // Scanning forward keeps the decoding rules in one place; the end is just
  // past the last character that is not white space.
  std::size_t end = begin;
  // end moves only after a non-space step: "  a b  " gives begin 2, then end 3 and 5, result "a
  // b". Text that is all white space leaves end equal to begin, which yields an empty view.
  for (std::size_t pos = begin; pos < s.size();) {
    const Decoded d = decodeRune(s, pos);
    pos += d.size;
    if (!d.valid || !isWhiteSpace(d.rune)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string toUpperString(std::string_view s) { return mapString(s, toUpper); }
std::string toLowerString(std::string_view s) { return mapString(s, toLower); }

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeRune(s, pos);
    appendEscapedRune(out, s, pos, d);
    pos += d.size;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace tervane::unicode
