/*
 * Looks up one environment variable for the caller, with a version for Windows that converts to
 * and from UTF-16 and one for other systems that copies the bytes; both keep an unset variable
 * apart from an empty one.
 */
#include "base/env.hpp"

#ifdef _WIN32
#include "base/win32.hpp"
#else
#include <cstdlib>
#endif

namespace zunt::base {

#ifdef _WIN32

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // Zero means unset or empty, so an older error code must not linger.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return from_wide(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

#else

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#endif

}  // namespace zunt::base
