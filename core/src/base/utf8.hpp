#pragma once
// UTF-8 helpers shared by every module that checks or repairs text from outside.

#include <string_view>

namespace zunt::base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace zunt::base
