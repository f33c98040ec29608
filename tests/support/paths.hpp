// File names for tests of paths that are not valid Unicode: on Linux a name of bytes that are not
// UTF-8, on Windows a name holding an unpaired surrogate. Both can exist on their system's disks.
// And the text of a path as the program writes it into JSON.
#pragma once

#include <filesystem>
#include <string>

#include "base/paths.hpp"

namespace zunt::test_support {

// "bad" followed by the one character that is not valid Unicode, then ".db".
inline std::filesystem::path not_unicode_name() {
#ifdef _WIN32
  return std::filesystem::path(std::wstring(L"bad") + wchar_t{0xD800} + L".db");
#else
  return std::filesystem::path(std::string("bad\xff.db"));
#endif
}

// The text of `path` as it stands inside a JSON string: its UTF-8, each backslash (the separator on
// Windows) escaped. For paths without quotes or control characters.
inline std::string json_path_text(const std::filesystem::path& path) {
  std::string text;
  for (char c : base::path_to_utf8(path)) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return text;
}

}  // namespace zunt::test_support
