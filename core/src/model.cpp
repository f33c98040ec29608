/*
 * Folds text to lower case and turns entry kinds into words and back. ASCII text and malformed
 * UTF-8 are folded byte by byte, changing only A to Z; other text goes through ICU.
 */
#include "model.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zunt::model {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves `i` past the sequence and sets `c` negative when it is ill-formed.
    if (c < 0) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (is_ascii(text) || !is_valid_utf8(text)) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language: Turkish rules would
  // turn "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view kind_word(EntryKind kind) { return kind == EntryKind::Dir ? "dir" : "file"; }

std::optional<EntryKind> kind_from_word(std::string_view word) {
  if (word == "file") return EntryKind::File;
  if (word == "dir") return EntryKind::Dir;
  return std::nullopt;
}

}  // namespace zunt::model
