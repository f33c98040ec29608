/*
 * Keeps an OpenSSL digest context behind a pointer, so that the header needs no OpenSSL types. The
 * constructor starts the digest, `update` feeds it and `finish` ends it. A failure on the way only
 * sets a flag, which `finish` turns into an error.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

namespace zunt::base {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  failed_ = !state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  // `state_` is null after `finish` or a move out of this object; adding bytes then is recorded as
  // a failure.
  if (failed_ || !state_) {
    failed_ = true;
    return;
  }
  if (size != 0 && EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) failed_ = true;
}

Result<std::string> Sha256::finish() {
  if (failed_ || !state_) return fail("can't compute a SHA-256 digest");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  // Freed whether or not the last step worked, so a second `finish` fails at its first check.
  state_.reset();
  if (!done || length != 32) return fail("can't finish a SHA-256 digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace zunt::base
