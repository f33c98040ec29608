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

}  // namespace zunt::base
