#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "base/random.hpp"

namespace zunt::base {

void random_bytes(std::span<unsigned char> out) {
  // The system's preferred generator; no algorithm handle to open or keep.
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      0) {
    std::fputs("zunt-sync: the system's random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace zunt::base
