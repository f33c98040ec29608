#pragma once
// What the HTTP client takes from the system it runs on besides curl's own defaults: the
// certificate authorities it trusts, for the one case where the client must hand curl a bundle
// itself, and, on Windows, the proxy of the user's settings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zunt::api::platform {

// The authorities the system trusts, as PEM text. curl takes either the system's trust or a bundle
// given to it, never both, so extra authorities go into a bundle that starts with these. An error
// when the system's authorities can't be read: a bundle of the extra ones alone would drop them.
[[nodiscard]] Result<std::string> system_ca_pem();

// A proxy setting in the form Windows keeps it: "host:port" for every scheme, or entries
// "scheme=host:port" separated by ";" or spaces; and a bypass list of host patterns ("*" for any
// run of characters, "<local>" for names without a dot).
struct SystemProxy {
  std::string any;                  // for every scheme
  std::string http;                 // for http:// addresses, when named apart
  std::string https;                // for https:// addresses, when named apart
  std::string socks;                // a SOCKS proxy, used when no entry names the scheme
  std::vector<std::string> bypass;  // lower-case patterns
  bool bypass_plain_names = false;  // "<local>": names without a dot go direct
  bool keep_loopback = false;       // "<-loopback>": loopback addresses go through the proxy too

  bool empty() const { return any.empty() && http.empty() && https.empty() && socks.empty(); }
};

SystemProxy parse_system_proxy(std::string_view proxy, std::string_view bypass);

// The proxy for a request to `host` (as a URL holds it, lower-case, an IPv6 address in brackets)
// by `scheme`, in curl's form; empty for a request that goes direct.
std::string system_proxy_for(const SystemProxy& proxy, std::string_view scheme, std::string_view host);

// True when the environment names a proxy that curl reads itself (http_proxy, HTTPS_PROXY,
// ALL_PROXY in either case, NO_PROXY): the system's setting then stays out.
bool proxy_variable_set();

// The user's proxy setting on Windows, when it names a proxy; none elsewhere (curl reads the
// environment itself) and when the setting names none or only automatic configuration.
std::optional<SystemProxy> system_proxy();

}  // namespace zunt::api::platform
