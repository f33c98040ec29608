// Hashing: the files of a comparison that need a content hash, filled in from the hash cache or
// read on the runtime's pool for blocking work. Private to detect/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/detect/scope.hpp"
#include "engine/sync/context.hpp"
#include "model/model.hpp"

namespace zunt::engine::detect {

struct ToHash {
  size_t index;  // in the local entries
  uint64_t size;
  int64_t mtime;
};

// The local files that need a hash: new or changed against their base row (`base_of(i)`, the
// base row at local entry i's rel or null). A file still being written becomes busy instead, and a
// hash the cache holds for the file's size and time is filled in at once. `bytes` gets their sum.
using BaseOf = std::function<const model::BaseRow*(size_t)>;
std::vector<ToHash> files_to_hash(PairSync& sync, const config::PairConfig& pair,
                                  std::vector<model::LocalEntry>& local, const BaseOf& base_of,
                                  std::vector<BusyItem>& busy, uint64_t& bytes);

// Hashes the listed files, showing the hashing stage in the pass progress first.
boost::asio::awaitable<zunt::Status> hash_files(PairSync& sync, const config::PairConfig& pair,
                                                std::vector<model::LocalEntry>& local,
                                                const std::vector<ToHash>& list, uint64_t bytes,
                                                std::vector<BusyItem>& busy);

}  // namespace zunt::engine::detect
