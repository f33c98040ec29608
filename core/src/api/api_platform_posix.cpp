// The system side of the HTTP client on Linux: curl's own certificate bundle; proxies only from
// the environment, which curl reads itself.
#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "api/api_platform.hpp"

namespace zunt::api::platform {

Result<std::string> system_ca_pem() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->cainfo == nullptr)
    return fail("the HTTP library names no certificate bundle of the system");
  std::ifstream in(info->cainfo, std::ios::binary);
  if (!in) return std::unexpected(io_error(errno, fmt::format("reading '{}'", info->cainfo)));
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof())
    return std::unexpected(io_error(EIO, fmt::format("reading '{}'", info->cainfo)));
  return text.str();
}

std::optional<SystemProxy> system_proxy() { return std::nullopt; }

}  // namespace zunt::api::platform
