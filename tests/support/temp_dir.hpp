// A temporary folder for one test: made fresh under the system's temporary folder and removed, with
// everything in it, when the value goes. Declare it before the members that use its path, so that
// they are gone before the folder is.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zunt::test_support {

class TempDir {
 public:
  // A folder named `prefix` followed by "-" and six random characters.
  explicit TempDir(std::string_view prefix = "zunt-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("can't make a temporary folder");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zunt::test_support
