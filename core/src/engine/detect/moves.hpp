// Moves: the other ends of moves that the scope must take in, and the quiet paths among them that
// must come back whole. Private to detect/.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/detect/views.hpp"
#include "engine/sync/context.hpp"
#include "model/model.hpp"

namespace zunt::engine::detect {

// The paths outside the scope where the other ends of moves lie. Fills in the file identity of
// every local entry that has no base row (unless the pair has no base row at all), and adds to
// `inside` the other ends that lie in the scope.
std::vector<model::PendingPath> other_ends(PairSync& sync, const config::PairConfig& pair, Views& v,
                                           const std::vector<model::PendingPath>& scope,
                                           std::vector<std::string>& inside);

// Makes the quiet paths among `rels` (other ends of moves inside the scope) whole again: the move
// planner needs their rows.
zunt::Status unquiet(PairSync& sync, const config::PairConfig& pair,
                     const std::vector<model::PendingPath>& scope, std::vector<std::string>& rels, Views& v);

}  // namespace zunt::engine::detect
