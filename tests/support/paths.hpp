// File names for tests of paths that are not valid Unicode: on Linux a name of bytes that are not
// UTF-8, on Windows a name holding an unpaired surrogate. Both can exist on their system's disks.
#pragma once

#include <filesystem>
#include <string>

namespace zunt::test_support {

// "bad" followed by the one character that is not valid Unicode, then ".db".
inline std::filesystem::path not_unicode_name() {
#ifdef _WIN32
  return std::filesystem::path(std::wstring(L"bad") + wchar_t{0xD800} + L".db");
#else
  return std::filesystem::path(std::string("bad\xff.db"));
#endif
}

}  // namespace zunt::test_support
