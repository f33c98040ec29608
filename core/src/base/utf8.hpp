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

}  // namespace zunt::base
