#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "base/pages.hpp"

namespace zunt::base {

Result<char*> map_pages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(io_error(errno));
  return static_cast<char*>(p);
}

void free_pages(char* pages, size_t size) { ::munmap(pages, size); }

void prefer_large_pages(void* at, size_t bytes) {
  // Transparent huge pages of 2 MiB, for the whole ones that lie inside; a system without them
  // refuses the advice, and the memory keeps its ordinary pages.
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(at);
  const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t last = (begin + bytes) & ~(kLarge - 1);
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zunt::base
