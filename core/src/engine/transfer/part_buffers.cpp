/*
 * Lends out page-backed buffers through shared pointers and collects them again when the last copy
 * of a pointer goes. A take looks for a waiting buffer of the right length and maps a new one only
 * if there is none; the pointer's deleter passes the buffer to give_back, which keeps or drops it.
 * Both work on one Shared block under its mutex, and each deleter holds a reference to that block.
 * Mapping and unmapping happen outside the lock.
 */
#include "engine/transfer/part_buffers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/pages.hpp"

namespace zunt::engine {

Result<PartBuffer> PartBuffer::map(size_t capacity) {
  // A mapping can't be empty; an empty part still gets a page.
  const size_t length = std::max<size_t>(capacity, 1);
  Result<char*> pages = base::map_pages(length);
  if (!pages) return fail(std::move(pages.error()), "can't get memory for an upload part");
  return PartBuffer(*pages, length);
}

// The source is left with a null pointer, which its destructor skips, so one mapping is never
// freed twice.
PartBuffer::PartBuffer(PartBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) base::free_pages(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PartBuffer::~PartBuffer() {
  if (data_ != nullptr) base::free_pages(data_, capacity_);
}

PartBuffers::PartBuffers(size_t keep_idle) : shared_(std::make_shared<Shared>()) {
  shared_->keep_idle = keep_idle;
}

// With keep_idle 1 and three buffers out, the first return waits, the second finds the list full
// and is dropped, and the third brings out to 0, so it and the waiting one both go. A buffer not
// kept is freed with the parameter, after the lock's block ends.
void PartBuffers::Shared::give_back(PartBuffer buffer) {
  std::vector<PartBuffer> released;  // unmapped after the lock is let go
  {
    std::lock_guard lock(m);
    --out;
    if (out == 0) {
      released = std::move(idle);
      idle.clear();
    } else if (idle.size() < keep_idle) {
      idle.push_back(std::move(buffer));
    }
  }
}

Result<std::shared_ptr<PartBuffer>> PartBuffers::take(size_t capacity) {
  const size_t length = std::max<size_t>(capacity, 1);
  std::optional<PartBuffer> found;
  std::vector<PartBuffer> released;
  {
    std::lock_guard lock(shared_->m);
    auto it = std::find_if(shared_->idle.begin(), shared_->idle.end(),
                           [&](const PartBuffer& b) { return b.capacity() == length; });
    if (it != shared_->idle.end()) {
      found.emplace(std::move(*it));
      // The slot was emptied by the move above, so erasing it frees no pages.
      shared_->idle.erase(it);
    } else {
      // Waiting buffers of another size are of no use to the sessions now running.
      released = std::move(shared_->idle);
      shared_->idle.clear();
    }
    // Counted before the mapping is made, so a buffer returned meanwhile doesn't see out reach 0
    // and can wait for reuse.
    ++shared_->out;
  }
  if (!found) {
    Result<PartBuffer> mapped = PartBuffer::map(length);
    if (!mapped) {
      std::lock_guard lock(shared_->m);
      --shared_->out;
      return std::unexpected(std::move(mapped.error()));
    }
    found.emplace(std::move(*mapped));
  }
  // Should making the pointer fail, the deleter runs and the buffer goes back at once.
  return std::shared_ptr<PartBuffer>(new PartBuffer(std::move(*found)),
                                     [shared = shared_](PartBuffer* buffer) {
                                       // Moving the pages out first leaves an empty shell for the
                                       // delete below.
                                       shared->give_back(std::move(*buffer));
                                       delete buffer;
                                     });
}

size_t PartBuffers::out() const {
  std::lock_guard lock(shared_->m);
  return shared_->out;
}

size_t PartBuffers::idle() const {
  std::lock_guard lock(shared_->m);
  return shared_->idle.size();
}

}  // namespace zunt::engine
