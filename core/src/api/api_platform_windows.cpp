// The system side of the HTTP client on Windows: the authorities of the user's root store, and the
// proxy of the user's Internet settings.
#include <windows.h>
// windows.h first: the others need its types.
#include <fmt/format.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "api/api_platform.hpp"

namespace zunt::api::platform {

namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

Error windows_error(const char* what) {
  return Error(fmt::format("{} (Windows error {})", what, GetLastError()));
}

}  // namespace

Result<std::string> system_ca_pem() {
  // The user's view of the root store: the machine's roots, the user's own and those that policy adds.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return std::unexpected(windows_error("opening the system's root certificate store"));
  std::string pem;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD size = 0;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr,
                              &size))
      continue;
    std::string one(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, one.data(),
                              &size))
      continue;
    one.resize(size);
    pem += one;
  }
  CertCloseStore(store, 0);
  return pem;
}

std::optional<SystemProxy> system_proxy() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  const std::string proxy = narrow(config.lpszProxy);
  const std::string bypass = narrow(config.lpszProxyBypass);
  for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
    if (text != nullptr) GlobalFree(text);
  }
  SystemProxy parsed = parse_system_proxy(proxy, bypass);
  if (parsed.empty()) return std::nullopt;
  return parsed;
}

}  // namespace zunt::api::platform
