// Environment variables set for one test, on both systems: values are UTF-8 text, as
// base::env_var reads them back.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/env.hpp"

#ifdef _WIN32
#include "base/win32.hpp"
#else
#include <cstdlib>
#endif

namespace zunt::test_support {

// A value that is not valid Unicode, as a variable of this system can hold it: bytes that are not
// UTF-8 on Linux, an unpaired surrogate on Windows (in the form base::env_var gives it).
inline std::string not_unicode_text() {
#ifdef _WIN32
  return "\xED\xA0\x80";
#else
  return "\xFF";
#endif
}

inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(base::to_wide(name).c_str(), value ? base::to_wide(*value).c_str() : nullptr);
#else
  value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
#endif
}

// Sets or clears environment variables and puts the old values back when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      old_[name] = base::env_var(name);
      set_env(name, value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) set_env(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

}  // namespace zunt::test_support
