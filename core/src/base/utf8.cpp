#include "base/utf8.hpp"

namespace zunt::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes at the start of `s` (not empty) that make one character, or the longest start of one
// that breaks off; `whole` tells which. The second byte's range is narrower after some leads, which
// rules out overlong forms, surrogates and values above U+10FFFF.
size_t next_sequence(std::string_view s, bool& whole) {
  const auto c = static_cast<unsigned char>(s[0]);
  whole = c < 0x80;
  if (whole) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0 || s.size() < 2) return 1;
  const auto c1 = static_cast<unsigned char>(s[1]);
  if (c1 < lo || c1 > hi) return 1;
  size_t n = 2;
  while (n < len && n < s.size() && is_continuation(static_cast<unsigned char>(s[n]))) ++n;
  whole = n == len;
  return n;
}

}  // namespace

bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool whole = false;
    i += next_sequence(text.substr(i), whole);
    if (!whole) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    bool whole = false;
    const size_t n = next_sequence(text.substr(i), whole);
    if (whole) {
      out.append(text.substr(i, n));
    } else {
      out.append(kReplacement);
    }
    i += n;
  }
  return out;
}

}  // namespace zunt::base
