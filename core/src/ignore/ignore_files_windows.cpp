/*
 * Reads a rule file whole through a Win32 handle and tests a marker by its status alone, the two
 * looks at the disk behind the user rules and the build-output layer.
 */
#include <windows.h>

#include <memory>

#include "ignore/ignore.hpp"
#include "ignore/ignore_files.hpp"

namespace zunt::ignore {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // With all three share modes given, this handle doesn't keep other programs from writing,
  // renaming or deleting the file meanwhile.
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::unique_ptr<void, decltype(&CloseHandle)> closer(h, &CloseHandle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // Text read before a failure is dropped, since half a file could lack a later "!" rule.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, n);
  }
}

bool marker_on_disk(const std::filesystem::path& path) {
  // Links followed: a marker that is a link to a file counts.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace zunt::ignore
