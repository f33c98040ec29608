// The reads of the disk that ignore rules make, one file for each system. Not used outside the module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zunt::ignore {

// The content of the regular file at `path`, or none when it can't be read. Never blocks on a
// FIFO of that name.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace zunt::ignore
