#include <windows.h>

#include "base/pages.hpp"
#include "base/win32.hpp"

namespace zunt::base {

Result<char*> map_pages(size_t size) {
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return std::unexpected(last_windows_error());
  return static_cast<char*>(p);
}

void free_pages(char* pages, size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

// Large pages on Windows need a privilege that ordinary users lack, and memory that is committed
// at once: none are asked for.
void prefer_large_pages(void*, size_t) {}

}  // namespace zunt::base
