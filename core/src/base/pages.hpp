// Memory taken from the system in whole pages rather than from the heap, for large buffers that
// must go back to the system when freed (a heap keeps what a thread freed for that thread). Private
// anonymous mappings on Linux, VirtualAlloc on Windows. Safe from any thread.
#pragma once

#include <cstddef>

#include "base/error.hpp"

namespace zunt::base {

// `size` bytes (`size` above 0) of zeroed memory that this process reads and writes; fails when
// the system has none to give. Given back with `free_pages` and the same size.
[[nodiscard]] Result<char*> map_pages(size_t size);
void free_pages(char* pages, size_t size);

}  // namespace zunt::base
