#pragma once
// UTF-8 checks and repairs, shared by every module that takes text from outside (the server, the
// disk, the environment). Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace zunt::base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view text);

// `text` as valid UTF-8: each maximal part that can't start a valid sequence (a lone bad byte, or
// the longest start of a sequence that breaks off) becomes one U+FFFD; valid text comes back as it is.
std::string lossy_utf8(std::string_view text);

// Conversions between UTF-8 and UTF-16, the form of Windows' names and texts. An unpaired surrogate,
// which a Windows name may hold, is written as UTF-8 would write its value (three bytes, ED A0-BF
// 80-BF): not valid UTF-8, so `is_utf8` tells such a name apart as it tells a Linux name of other
// bytes, and `utf16_from_utf8` reads it back to the same unit. Every other part of `text` that
// can't start a valid sequence becomes one U+FFFD, as in `lossy_utf8`.
std::u16string utf16_from_utf8(std::string_view text);
// Never loses anything: `utf16_from_utf8(utf8_from_utf16(text)) == text` for every `text`.
std::string utf8_from_utf16(std::u16string_view text);

}  // namespace zunt::base
