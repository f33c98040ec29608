// The per-user protection of the token on Windows: the system's data protection for the current
// user. The token file holds exactly the bytes it returns; nothing of ours is added.

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <string>

#include "base/win32.hpp"
#include "config/config_token.hpp"

namespace zunt::config {
namespace {

// Hands the bytes of `in` to `call` (CryptProtectData or CryptUnprotectData, no prompt, no extra
// entropy) and gives back its output, which the system allocated.
template <class Call>
Result<std::string> transform(std::string_view in, Call call) {
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  if (!call(&input, &output)) return std::unexpected(base::last_windows_error());
  std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
  // The plain token must not linger in memory the system hands back to others.
  SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  return out;
}

}  // namespace

Result<std::string> protect(std::string_view plain) {
  Result<std::string> blob = transform(plain, [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
  });
  if (!blob) return fail(std::move(blob.error()), "can't protect the sign-in token");
  return blob;
}

Result<std::string> unprotect(std::string_view blob) {
  return transform(blob, [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
  });
}

}  // namespace zunt::config
