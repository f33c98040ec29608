/*
 * Carries Windows texts and error codes over to the forms the rest of the program uses. Wide
 * strings are copied through char16_t strings, which have units of the same width, so that the
 * shared UTF-8 converters do the work. An error code becomes both an errno value for callers to
 * test and a message for people to read.
 */
#include "base/win32.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/utf8.hpp"

namespace zunt::base {

std::wstring to_wide(std::string_view text) {
  const std::u16string wide = utf16_from_utf8(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string from_wide(std::wstring_view text) {
  return utf8_from_utf16(std::u16string(text.begin(), text.end()));
}

// Several codes share one value where callers need no difference: a missing file, folder, drive or
// network share is ENOENT in each case.
int errno_from_windows(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    default:
      return EIO;
  }
}

Error windows_error(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the cast below. It stays null, with a length of 0, when there is no text for the code.
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view message(text != nullptr ? text : L"", length);
  // The system's texts end in a full stop and a line break.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.remove_suffix(1);
  }
  std::string shown = message.empty() ? fmt::format("Windows error {}", code) : from_wide(message);
  // `message` points into this buffer, so it is freed only after `shown` holds its own copy.
  if (text != nullptr) LocalFree(text);
  return Error::with(IoError{errno_from_windows(code)}, fmt::format("{} (os error {})", shown, code));
}

Error windows_error(DWORD code, std::string context) {
  return windows_error(code).context(std::move(context));
}

// Call it straight after the failed call, since another system call in between may change the
// thread's last error.
Error last_windows_error() { return windows_error(GetLastError()); }

}  // namespace zunt::base
