// Random bytes from the operating system's random source (getrandom on Linux, BCryptGenRandom on
// Windows), for identifiers and unique names. Safe from any thread.
#pragma once

#include <cstddef>
#include <span>

namespace zunt::base {

// Fills `out`. Without a random source no identifier or name can be trusted to be unique, and
// nothing sensible is left: a failure ends the program with a message on standard error.
void random_bytes(std::span<unsigned char> out);

}  // namespace zunt::base
