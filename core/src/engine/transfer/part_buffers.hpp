// Memory for the parts of session uploads, mapped from the system rather than taken from the heap,
// and reused from part to part.
//
// Parts are read on the blocking pool's threads and let go of on others. Taken from the heap, a
// freed part of several MiB stays with the heap of the thread that made it, so the process kept
// several times the parts in flight. Buffers of their own keep the resident memory at the parts in
// flight whatever the file's size, and reusing them spares the page faults of fresh memory.
//
// Private to the engine module.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace zunt::engine {

// One private anonymous mapping of `capacity` bytes. Move-only.
class PartBuffer {
 public:
  [[nodiscard]] static Result<PartBuffer> map(size_t capacity);
  PartBuffer(PartBuffer&& other) noexcept;
  PartBuffer& operator=(PartBuffer&& other) noexcept;
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;
  ~PartBuffer();

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  PartBuffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// Buffers handed out for one part at a time and taken back when their last holder lets go. Up to
// `keep_idle` buffers wait for the next part while any buffer is out; once none is out (no session
// upload sends a part), the waiting ones are given back to the system, so an idle process holds
// none. Safe to use from any thread; a buffer may outlive its pool.
class PartBuffers {
 public:
  explicit PartBuffers(size_t keep_idle);

  // A buffer of exactly `capacity` bytes: a waiting one of that size, else a new mapping.
  [[nodiscard]] Result<std::shared_ptr<PartBuffer>> take(size_t capacity);

  // Buffers handed out and not yet back; buffers waiting.
  size_t out() const;
  size_t idle() const;

 private:
  struct Shared {
    size_t keep_idle = 0;
    mutable std::mutex m;
    size_t out = 0;
    std::vector<PartBuffer> idle;
    void give_back(PartBuffer buffer);
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zunt::engine
