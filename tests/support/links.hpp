// Symbolic links for tests of what the program never lists, follows or writes through. On Windows a
// symbolic-link reparse point (mingw-w64's standard library makes none; a folder's link needs developer
// mode or the privilege); Wine makes none, so such tests are marked ZUNT_REAL_WINDOWS_ONLY.
#pragma once

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zunt::test_support {

// Makes `link` point at `target`, a link to a folder when `target` is one. Throws like
// std::filesystem::create_symlink when it can't.
inline void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (std::filesystem::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    throw std::filesystem::filesystem_error(
        "can't make a link", link, target,
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
#else
  std::filesystem::create_symlink(target, link);
#endif
}

}  // namespace zunt::test_support
