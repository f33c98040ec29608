// The quiet join: the scanned items beside the paths where the base and the server agree, to find
// the paths that are the same on all three sides. Private to detect/.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/detect/store_read.hpp"
#include "engine/detect/views.hpp"
#include "engine/sync/context.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"

namespace zunt::engine::detect {

// Walks the scanned items and the agreed paths side by side, both in rel order: an item that
// matches its agreed path (same kind, and for a file the base's size and time) makes a quiet path,
// unless it lies in a folder that could not be listed; every other item goes into `v` whole, and
// every other agreed path's rows are read back whole.
zunt::Status join(PairSync& sync, const config::PairConfig& pair,
                  const std::vector<model::PendingPath>& scope, localfs::CompactScan&& scanned,
                  Agreed&& agreed, Views& v);

}  // namespace zunt::engine::detect
