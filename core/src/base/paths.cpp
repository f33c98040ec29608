/*
 * Turns text into paths and back, with separate bodies for Windows and for other systems. On
 * Windows each call goes through a UTF-16 string; elsewhere a path's bytes pass unchanged, and
 * only the lossy form repairs them.
 */
#include "base/paths.hpp"

#include "base/utf8.hpp"

namespace zunt::base {

namespace fs = std::filesystem;

#ifdef _WIN32

fs::path path_from_utf8(std::string_view text) {
  const std::u16string wide = utf16_from_utf8(text);
  return fs::path(std::wstring(wide.begin(), wide.end()));
}

std::string path_to_utf8(const fs::path& path) {
  const std::wstring& wide = path.native();
  return utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}

std::string path_to_lossy_utf8(const fs::path& path) {
  // One U+FFFD for each unpaired surrogate, the one unit of a name that is not Unicode.
  std::u16string wide(path.native().begin(), path.native().end());
  for (size_t i = 0; i < wide.size(); ++i) {
    const bool high = wide[i] >= 0xD800 && wide[i] <= 0xDBFF;
    // A valid pair stays as it is: the extra step skips its low half, which the next branch would
    // otherwise replace on the following turn.
    if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      ++i;
    } else if (wide[i] >= 0xD800 && wide[i] <= 0xDFFF) {
      wide[i] = 0xFFFD;
    }
  }
  return utf8_from_utf16(wide);
}

#else

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return path.native(); }

std::string path_to_lossy_utf8(const fs::path& path) { return lossy_utf8(path.native()); }

#endif

}  // namespace zunt::base
