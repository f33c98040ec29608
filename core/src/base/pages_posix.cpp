#include <sys/mman.h>

#include <cerrno>

#include "base/pages.hpp"

namespace zunt::base {

Result<char*> map_pages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(io_error(errno));
  return static_cast<char*>(p);
}

void free_pages(char* pages, size_t size) { ::munmap(pages, size); }

}  // namespace zunt::base
