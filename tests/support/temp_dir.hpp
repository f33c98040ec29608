// A temporary folder for one test: made fresh under the system's temporary folder and removed, with
// everything in it, when the value goes. Declare it before the members that use its path, so that
// they are gone before the folder is.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zunt::test_support {

class TempDir {
 public:
  // A folder named `prefix` followed by "-" and six random characters.
  explicit TempDir(std::string_view prefix = "zunt-test") {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = std::string(prefix) + "-";
      for (int i = 0; i < 6; ++i) name += kChars[random() % kChars.size()];
      // Only a folder made here and now is ours: an existing one (create_directory says false) is
      // never taken over.
      std::error_code error;
      if (std::filesystem::create_directory(parent / name, error)) {
        path_ = parent / name;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
        return;
      }
      if (error) break;
    }
    throw std::runtime_error("can't make a temporary folder");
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
