/*
 * Fills the buffer from getrandom in a loop, since a call may be interrupted by a signal or return
 * fewer bytes than asked for.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/random.hpp"

namespace zunt::base {

void random_bytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("zunt-sync: the system's random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace zunt::base
