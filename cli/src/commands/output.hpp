// Writing the result lines of a subcommand to standard output.
//
// Subcommands print their results as plain lines and flush after each, so that a line printed
// before a later step fails still reaches the reader. Call from the main task only.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/paths.hpp"

namespace zunt::cli {

// Writes `line` and a line break to standard output and flushes it. A write that fails (a closed
// pipe, a full disk) is an error of its own rather than a fault of the program.
[[nodiscard]] inline Status print_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return std::unexpected(io_error(code, "writing to standard output"));
  }
  return {};
}

// A path as text for people: what is not valid Unicode shows as U+FFFD.
inline std::string display_path(const std::filesystem::path& path) { return base::path_to_lossy_utf8(path); }

}  // namespace zunt::cli
