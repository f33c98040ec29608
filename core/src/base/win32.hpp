// Helpers of the Windows side of the platform layer: wide texts, Windows error codes and handles.
// Only Windows files include this (the platform files of each module); it is not built for Linux.
#pragma once

#ifndef _WIN32
#error "base/win32.hpp is part of the Windows build only"
#endif

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zunt::base {

// UTF-8 text as UTF-16 and back, by the rules of `utf16_from_utf8` and `utf8_from_utf16`
// (base/utf8.hpp): lossless for every wide text.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);

// The errno value that stands for the Windows error `code` in IoError, so that callers look for
// ENOENT, EEXIST and the others alike on both systems; EIO for a code with no closer value.
int errno_from_windows(DWORD code);

// An operating-system error for the Windows error `code`: the system's text for it with "(os error
// N)" (N the Windows code), carrying IoError with `errno_from_windows(code)`.
Error windows_error(DWORD code);
// The same under a context naming the object.
Error windows_error(DWORD code, std::string context);
// `windows_error(GetLastError())`.
Error last_windows_error();

// Closes a handle of the kernel when it goes. INVALID_HANDLE_VALUE and null are both "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace zunt::base
