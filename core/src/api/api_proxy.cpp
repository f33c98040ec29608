// The system proxy setting, read apart from how it is fetched, so that the same rules hold and are
// tested on every platform.
#include <cctype>
#include <cstdlib>

#include "api/api_platform.hpp"

namespace zunt::api::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of `text` between separators (";", spaces, and for the bypass list ","), empty ones dropped.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// `text` matches `pattern`, where "*" stands for any run of characters; linear in both lengths.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" ||
         (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

}  // namespace

SystemProxy parse_system_proxy(std::string_view proxy, std::string_view bypass) {
  SystemProxy out;
  for (std::string_view entry : split(proxy, "; \t\r\n")) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (out.any.empty()) out.any = std::string(entry);
      continue;
    }
    const std::string scheme = lower(entry.substr(0, eq));
    const std::string_view value = entry.substr(eq + 1);
    if (value.empty()) continue;
    if (scheme == "http" && out.http.empty()) out.http = std::string(value);
    if (scheme == "https" && out.https.empty()) out.https = std::string(value);
    if (scheme == "socks" && out.socks.empty()) {
      // Windows speaks SOCKS version 4 to such a proxy; 4a lets the proxy resolve the name.
      out.socks = value.find("://") == std::string_view::npos ? "socks4a://" + std::string(value)
                                                              : std::string(value);
    }
  }
  for (std::string_view entry : split(bypass, "; \t\r\n,")) {
    std::string pattern = lower(entry);
    if (pattern == "<local>") {
      out.bypass_plain_names = true;
    } else if (pattern == "<-loopback>") {
      out.keep_loopback = true;
    } else {
      // A pattern may name a scheme ("http://*.example.com"); hosts are matched without it.
      if (size_t s = pattern.find("://"); s != std::string::npos) pattern.erase(0, s + 3);
      if (!pattern.empty()) out.bypass.push_back(std::move(pattern));
    }
  }
  return out;
}

std::string system_proxy_for(const SystemProxy& proxy, std::string_view scheme, std::string_view host) {
  if (host.empty()) return {};
  if (!proxy.keep_loopback && is_loopback(host)) return {};
  if (proxy.bypass_plain_names && host.find('.') == std::string_view::npos && host.front() != '[') return {};
  for (const std::string& pattern : proxy.bypass) {
    if (glob_match(pattern, host)) return {};
  }
  const std::string& named = scheme == "https" ? proxy.https : scheme == "http" ? proxy.http : proxy.any;
  if (!named.empty()) return named;
  if (!proxy.any.empty()) return proxy.any;
  return proxy.socks;
}

bool proxy_variable_set() {
  for (const char* name :
       {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace zunt::api::platform
