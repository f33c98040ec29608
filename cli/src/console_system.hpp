// What the console reader asks of the system it runs on (console_posix.cpp, console_windows.cpp).
#pragma once

#include <string>

namespace zunt::cli {

// Blocks for the next piece of standard input and appends it to `out` as UTF-8 (Windows' console
// gives UTF-16, which is converted; a pipe or file is taken as the bytes it holds). False at the end
// of input or on a read error.
bool read_standard_input(std::string& out);

}  // namespace zunt::cli
