// Small helpers the benchmark programs share: elapsed time, a content hash the way the server
// computes it, and a libcurl sink for answers nobody reads.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zunt::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SHA-256 of `bytes` in lower-case hex.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A libcurl write callback that drops the answer.
inline size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace zunt::bench
