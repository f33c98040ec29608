// The process's environment variables as UTF-8 text. On Windows the variables are UTF-16 and the
// narrow C runtime gives them in the ANSI code page: they are read wide and converted as paths are
// (base/paths.hpp), so a value that is not valid Unicode stays told apart by `is_utf8`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zunt::base {

// The value of the variable `name`, or none when it is not set. Linux: the bytes as they are.
std::optional<std::string> env_var(std::string_view name);

}  // namespace zunt::base
