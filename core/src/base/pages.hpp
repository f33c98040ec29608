// Memory taken from the system in whole pages rather than from the heap, for large buffers that
// must go back to the system when freed (a heap keeps what a thread freed for that thread). Private
// anonymous mappings on Linux, VirtualAlloc on Windows. And growth of large lists in few, large
// steps on large pages where the system has them. Safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "base/error.hpp"

namespace zunt::base {

// `size` bytes (`size` above 0) of zeroed memory that this process reads and writes; fails when
// the system has none to give. Given back with `free_pages` and the same size.
[[nodiscard]] Result<char*> map_pages(size_t size);
void free_pages(char* pages, size_t size);

// Asks the system to back the memory of `bytes` bytes at `at` (not yet written) with large pages
// where it can: a large list then costs one page fault per large page instead of one per page.
// Nothing happens where the system has no such pages, where they need a privilege (Windows) or
// where the memory is too small to hold one.
void prefer_large_pages(void* at, size_t bytes);

// Makes room for `more` elements at the end of `c` (a vector or a string), four times the room it
// had when it must grow. Lists that grow to sizes no one knows beforehand (a scan's items, a
// million rows read from the store) copy a third as much as when growing by two, and room reserved
// but never written costs no memory where pages are handed out when first written. The new room is
// offered large pages before anything is written to it, the old content included: for a million
// items, tens of page faults instead of tens of thousands.
template <class Container>
void room_for(Container& c, size_t more) {
  if (c.capacity() - c.size() >= more) return;
  Container bigger;
  bigger.reserve(std::max(c.size() + more, c.capacity() * 4));
  prefer_large_pages(bigger.data(), bigger.capacity() * sizeof(*bigger.data()));
  bigger.insert(bigger.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
  c.swap(bigger);
}

}  // namespace zunt::base
