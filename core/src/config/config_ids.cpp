// Values the client makes up for itself (the default device name and random identifiers) and the
// small UTF-8 helpers they and the token file need.

#ifdef _WIN32
#include "base/win32.hpp"
#else
#include <unistd.h>

#include <climits>
#endif

#include "base/env.hpp"
#include "base/random.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace zunt::config {
namespace {

// Decodes the code point at `text[i]`, advancing `i`; none for a malformed sequence.
std::optional<char32_t> decode(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  std::optional<std::string> value = base::env_var(name);
  if (!value || !json::is_utf8(*value)) return std::nullopt;
  return value;
}

// This computer's name as the system knows it, when it is valid UTF-8.
std::optional<std::string> host_name() {
#ifdef _WIN32
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return std::nullopt;
  std::string text = base::from_wide(std::wstring_view(name, size));
#else
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  std::string text(host);
#endif
  if (!json::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    const auto c = decode(text, next);
    if (!c || !is_space(*c)) break;
    begin = next;
  }
  // Walk forward once more, remembering where the last non-space character ended.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const auto c = decode(text, i);
    if (!c) return text.substr(begin);
    if (!is_space(*c)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::string default_device_name() {
  // HOSTNAME is consulted only when COMPUTERNAME gives no usable text at all; a blank
  // COMPUTERNAME still counts as the name that was taken.
  std::optional<std::string> name = utf8_env("COMPUTERNAME");
  if (!name) name = utf8_env("HOSTNAME");
  if (!name) name = host_name();
  if (!name || is_blank(*name)) return "My computer";
  return *name;
}

std::string new_device_id() {
  unsigned char bytes[16];
  base::random_bytes(bytes);  // ends the program when the system has no random source
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Only bytes 0 to 7 make it into the 16 digits kept.
  for (size_t i = 0; i < 8; ++i) {
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

}  // namespace zunt::config
