#pragma once
// SHA-256, the content hash of every file the client compares with the server: one implementation
// on every platform (OpenSSL's, which uses the processor's SHA instructions where it has them), so
// that a digest never depends on where it was taken. Digests are written as the server writes them:
// 64 lower-case hexadecimal digits, high nibble first.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zunt::base {

// A digest fed piece by piece. Not for use from several threads at once; one object per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes at `data`. A failure (the digest could not start, or the library refused the
  // bytes) sticks: `finish` then fails too.
  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything added, as 64 lower-case hex digits. Ends the stream: the object takes
  // no more bytes after it.
  [[nodiscard]] Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool failed_ = false;
};

// The digest of `bytes` in one call.
[[nodiscard]] Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace zunt::base
