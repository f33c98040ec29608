#include <gtest/gtest.h>

#include <string>

#include "api/api_platform.hpp"

namespace zunt::api::platform {
namespace {

// Which proxy each request takes under a Windows proxy setting, the bypass list included.
TEST(SystemProxyTest, ChoosesTheProxyPerSchemeAndHost) {
  struct Case {
    const char* proxy;
    const char* bypass;
    const char* scheme;
    const char* host;
    std::string want;  // empty: direct
  };
  const Case kCases[] = {
      {"proxy.lan:8080", "", "https", "files.example.com", "proxy.lan:8080"},
      {"proxy.lan:8080", "", "http", "files.example.com", "proxy.lan:8080"},
      {"http=a.lan:80;https=b.lan:443", "", "http", "files.example.com", "a.lan:80"},
      {"http=a.lan:80 https=b.lan:443", "", "https", "files.example.com", "b.lan:443"},
      {"HTTP=a.lan:80", "", "https", "files.example.com", ""},  // only http named: https goes direct
      {"socks=s.lan:1080", "", "https", "files.example.com", "socks4a://s.lan:1080"},
      {"https=b.lan:443;socks=s.lan:1080", "", "http", "files.example.com", "socks4a://s.lan:1080"},
      {"proxy.lan:8080", "*.example.com", "https", "files.example.com", ""},
      {"proxy.lan:8080", "*.example.com", "https", "example.com.evil.net", "proxy.lan:8080"},
      {"proxy.lan:8080", "intra*; <local>", "https", "myintranet.lan", "proxy.lan:8080"},
      {"proxy.lan:8080", "intra*;<local>", "https", "intranet.lan", ""},
      {"proxy.lan:8080", "<local>", "https", "nas", ""},
      {"proxy.lan:8080", "<local>", "https", "[fe80::1]", "proxy.lan:8080"},
      {"proxy.lan:8080", "http://files.example.com", "https", "files.example.com", ""},
      {"proxy.lan:8080", "10.*", "http", "10.1.2.3", ""},
      {"proxy.lan:8080", "", "http", "127.0.0.1", ""},  // loopback goes direct
      {"proxy.lan:8080", "", "http", "localhost", ""},
      {"proxy.lan:8080", "", "http", "[::1]", ""},
      {"proxy.lan:8080", "<-loopback>", "http", "127.0.0.1", "proxy.lan:8080"},
      {"proxy.lan:8080", "", "http", "127.evil.net", "proxy.lan:8080"},
  };
  for (const Case& c : kCases) {
    const SystemProxy proxy = parse_system_proxy(c.proxy, c.bypass);
    EXPECT_EQ(system_proxy_for(proxy, c.scheme, c.host), c.want)
        << c.proxy << " bypass '" << c.bypass << "' " << c.scheme << "://" << c.host;
  }
}

TEST(SystemProxyTest, SettingWithoutAProxyIsEmpty) {
  EXPECT_TRUE(parse_system_proxy("", "<local>").empty());
  EXPECT_TRUE(parse_system_proxy(" ; http= ", "").empty());
  EXPECT_FALSE(parse_system_proxy("https=b.lan:443", "").empty());
}

// A bypass pattern of many stars against a long name is matched without exponential backtracking.
TEST(SystemProxyTest, BypassMatchingStaysLinear) {
  std::string pattern(200, '*');
  pattern += 'b';
  std::string host(5000, 'a');
  host += ".lan";
  const SystemProxy proxy = parse_system_proxy("p:1", pattern);
  EXPECT_EQ(system_proxy_for(proxy, "https", host), "p:1");
}

// The system's authorities, which a bundle with extra ones begins with, come as PEM text.
TEST(SystemCaTest, SystemAuthoritiesComeAsPem) {
  Result<std::string> pem = system_ca_pem();
  ASSERT_TRUE(pem) << pem.error().to_string();
  EXPECT_NE(pem->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace zunt::api::platform
