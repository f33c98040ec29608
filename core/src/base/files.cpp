// The parts of whole-file writes that are the same on every system: temporary names.

#include "base/files.hpp"

#include <algorithm>
#include <vector>

#include "base/random.hpp"

namespace zunt::base::detail {

std::string random_hex(size_t digits) {
  // Rounded up, as a byte gives two digits: 5 digits take 3 bytes, whose 6 digits the final resize
  // cuts to 5.
  std::vector<unsigned char> bytes((digits + 1) / 2);
  random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out.resize(digits);
  return out;
}

bool is_temporary_name(std::string_view name, std::string_view target, size_t digits) {
  static constexpr std::string_view kSuffix = ".tmp";
  // The exact length comes first, as it keeps the index and substr below in range: for "a.txt" and
  // 16 digits it is 5 + 1 + 16 + 4 = 26.
  if (name.size() != target.size() + 1 + digits + kSuffix.size()) return false;
  if (!name.starts_with(target) || name[target.size()] != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view random = name.substr(target.size() + 1, digits);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace zunt::base::detail
