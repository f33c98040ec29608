// The store read: the base and server rows of a scope, with the paths where both agree kept apart
// in the scan's compact form. Private to detect/.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/detect/views.hpp"
#include "engine/sync/context.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"

namespace zunt::engine::detect {

// The paths of a read where the base and the server agree (one server row, with the base row's
// item, version and kind; no open conflict; nothing held only here; a name that the ignore step
// needn't test again), each as its rel, kind and the base row's size and time alone.
struct Agreed {
  localfs::CompactScan rows;  // `unreadable` unused
  // The rels of server rows that came out of path order; an agreed path there is not quiet.
  std::vector<std::string> stray;
};

// Reads the store's rows of every path of the scope: for each path first its base rows, then its
// server rows; the single paths whole into `v`, the subtrees' rows whole into `v` or, where the
// base and the server agree, into `agreed`. On a failure, answers the scope path it happened at and
// whether it was the server read.
std::optional<std::tuple<size_t, bool, Error>> read_store(PairSync& sync, const config::PairConfig& pair,
                                                          const std::vector<model::PendingPath>& scope,
                                                          Views& v, Agreed& agreed);

// Reads back into `v` the whole base and server rows at `rels` (sorted), paths of the scope's
// subtrees where the two agreed.
zunt::Status read_back(PairSync& sync, const config::PairConfig& pair,
                       const std::vector<model::PendingPath>& scope,
                       const std::vector<std::string_view>& rels, Views& v);

}  // namespace zunt::engine::detect
