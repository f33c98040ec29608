// The local look: what the pair's folder shows of a scope. Private to detect/.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ignore/ignore.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"

namespace zunt::engine::detect {

// What the pair's folder shows of a scope.
struct LocalSide {
  // The items of the scope's subtrees, sorted by rel, and the folders that could not be listed.
  localfs::CompactScan scanned;
  // The items of the scope's single paths.
  std::vector<model::LocalEntry> local;
  std::unordered_map<std::string, size_t> local_at;  // rel
  // The scope path whose scan failed first, and why.
  std::optional<std::pair<size_t, Error>> failed;
};

// Looks at every path of the scope in the pair's folder. Touches neither the store nor the engine,
// so it may run on a thread of its own while the store is read.
LocalSide look_local(const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                     const std::vector<model::PendingPath>& scope);

}  // namespace zunt::engine::detect
