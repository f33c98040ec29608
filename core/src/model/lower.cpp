// Unicode lower-casing from a table generated at build time (gen_lower.py), so that every platform
// folds names the same way without a Unicode library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "model/lower_table.hpp"
#include "model/model.hpp"

namespace zunt::model {

namespace {

namespace table = lower_table;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii(std::string_view text) {
  // No early exit: the compiler turns this into a few wide ORs.
  unsigned char seen = 0;
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence that starts at `text[at]` and its length in
// bytes, or length 0 when none starts there (overlong forms, surrogates and values above U+10FFFF
// included).
struct Decoded {
  char32_t cp = 0;
  std::size_t size = 0;
};

Decoded decode(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return {};
  if (b0 < 0xE0) {
    if (left < 2 || !is_continuation(p[1])) return {};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return {};
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] >= 0xA0)) return {};
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return {};
    if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] >= 0x90)) return {};
    return {
        static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
        4};
  }
  return {};
}

// The code point that ends just before `text[end]`, in well-formed text.
Decoded decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return decode(text, start);
}

char* put_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | cp >> 6);
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | cp >> 12);
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | cp >> 18);
    *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::int32_t lower_value(char32_t cp) {
  if (cp >= table::kLimit) return 0;
  constexpr char32_t kBlockMask = (char32_t{1} << table::kBlockShift) - 1;
  const std::size_t block = table::kStage1[cp >> table::kBlockShift];
  return table::kValues[table::kStage2[block << table::kBlockShift | (cp & kBlockMask)]];
}

bool in_ranges(std::span<const table::CodeRange> ranges, char32_t cp) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                [](char32_t c, const table::CodeRange& r) { return c < r.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

// Whether a cased letter lies next to the sigma, across any case-ignorable characters between:
// looking back from `text[at]` when `forward` is clear, on from it otherwise. A letter that is both
// cased and case-ignorable counts as cased, as the rule's pattern reads.
bool cased_letter_beside(std::string_view text, std::size_t at, bool forward) {
  while (forward ? at < text.size() : at > 0) {
    const Decoded d = forward ? decode(text, at) : decode_before(text, at);
    if (in_ranges(table::kCasedRanges, d.cp)) return true;
    if (!in_ranges(table::kCaseIgnorableRanges, d.cp)) return false;
    at = forward ? at + d.size : at - d.size;
  }
  return false;
}

// Lowers the whole text into `out`, which has room for every byte it may take, and returns the end
// of what it wrote; none when the text is not well-formed UTF-8.
char* lower_utf8(std::string_view text, char* out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      *out++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++at;
      continue;
    }
    const Decoded d = decode(text, at);
    if (d.size == 0) return nullptr;
    const std::int32_t value = lower_value(d.cp);
    if (value & table::kSpecial) {
      const std::string_view form = table::kSpecialForms[value >> table::kValueShift];
      out = std::copy(form.begin(), form.end(), out);
    } else if (d.cp == table::kSigma && cased_letter_beside(text, at, false) &&
               !cased_letter_beside(text, at + d.size, true)) {
      out = put_utf8(out, table::kFinalSigma);
    } else {
      out = put_utf8(out,
                     static_cast<char32_t>(static_cast<std::int32_t>(d.cp) + (value >> table::kValueShift)));
    }
    at += d.size;
  }
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out;
  bool valid = true;
  out.resize_and_overwrite(text.size() * table::kMaxGrowth, [&](char* buffer, std::size_t) {
    char* end = lower_utf8(text, buffer);
    valid = end != nullptr;
    return valid ? static_cast<std::size_t>(end - buffer) : 0;
  });
  if (!valid) return ascii_lower(text);
  return out;
}

}  // namespace zunt::model
