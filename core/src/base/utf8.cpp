/*
 * Checks, repairs and converts text one character at a time. `next_sequence` measures what stands
 * at the front of the rest and says whether it is a whole character; the callers then copy, decode
 * or replace that many bytes and move on. The two UTF-16 conversions share one exception to strict
 * UTF-8, the three-byte form of an unpaired surrogate, and must keep agreeing on it.
 */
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
  // C0 and C1 could only start overlong forms, and F5 to FF only values above U+10FFFF. They and a
  // stray continuation byte leave `len` at 0 and count as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 9F BF would spell U+07FF in three bytes instead of two, so after E0 the second byte
    // starts at A0. After ED it ends at 9F, since ED A0 80 would be U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0 || s.size() < 2) return 1;
  const auto c1 = static_cast<unsigned char>(s[1]);
  // Only the lead is used up, and the second byte is looked at again as a start of its own: E2 41
  // is one bad byte, then "A".
  if (c1 < lo || c1 > hi) return 1;
  size_t n = 2;
  while (n < len && n < s.size() && is_continuation(static_cast<unsigned char>(s[n]))) ++n;
  // E2 82 at the end of the text gives 2 of 3 bytes: not whole, and both together become one
  // U+FFFD.
  whole = n == len;
  return n;
}

// The code point of the whole sequence `s` (1 to 4 bytes, as `next_sequence` found it).
char32_t decode(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0) & 0x1Fu} << 6) | (byte(1) & 0x3Fu);
    case 3:
      return (char32_t{byte(0) & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu);
    default:
      return (char32_t{byte(0) & 0x07u} << 18) | (char32_t{byte(1) & 0x3Fu} << 12) |
             (char32_t{byte(2) & 0x3Fu} << 6) | (byte(3) & 0x3Fu);
  }
}

// Surrogates are not refused: D800 comes out as ED A0 80, which `utf8_from_utf16` relies on.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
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
  // A lone bad byte grows to three, so the spare room covers four of them before the string must
  // grow.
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

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  // Enough for every input, as no sequence gives more units than it has bytes: four bytes make two
  // units, one bad byte makes one.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    // A surrogate written on its own, as utf8_from_utf16 writes an unpaired one.
    if (c == 0xED && text.size() - i >= 3 && static_cast<unsigned char>(text[i + 1]) >= 0xA0 &&
        is_continuation(static_cast<unsigned char>(text[i + 1])) &&
        is_continuation(static_cast<unsigned char>(text[i + 2]))) {
      // This must come before `next_sequence`, which would split ED A0 80 into three bad bytes.
      out += static_cast<char16_t>(decode(text.substr(i, 3)));
      i += 3;
      continue;
    }
    bool whole = false;
    const size_t n = next_sequence(text.substr(i), whole);
    const char32_t value = whole ? decode(text.substr(i, n)) : char32_t{0xFFFD};
    if (value >= 0x10000) {
      // For U+1F600 the rest is 0xF600: its upper bits, 0x3D, give D83D and its lower ten, 0x200,
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(value);
    }
    i += n;
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
      continue;
    }
    append_utf8(out, unit);  // an unpaired surrogate too, in the form utf16_from_utf8 reads back
  }
  return out;
}

}  // namespace zunt::base
