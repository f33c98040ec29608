// The order in which a pass's transfers run: the user picks path order, the newest changes first
// or the smallest files first. Pure: nothing here touches the disk, the store or the network.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/detect/scope.hpp"
#include "model/model.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {

// What a transfer is sorted by: (modification time in milliseconds, size in bytes).
using TransferKey = std::pair<int64_t, uint64_t>;

// Server item id -> (modification time, size) of the server rows of a pair's final comparison.
using ServerKeys = std::unordered_map<std::string, TransferKey>;

// True for the transfer kinds: uploads, downloads, comparisons and conflict copies.
bool is_transfer(const planner::Action& action);

// The sort key of a transfer: an upload's local entry, a download's server row, and for a
// comparison or conflict copy the local entry when there is one, else the server row; (0, 0) when
// nothing is found.
TransferKey transfer_key(const LocalComparison& comparison, const ServerKeys& server,
                         const planner::Action& action);

// Reorders the plan's one run of transfers by `order`: "newest" by time, newest first, "smallest"
// by size, smallest first; "path" leaves the plan alone. Only the one field counts, and actions
// with equal keys keep their order (the planner's path order). Nothing outside the run moves.
void sort_by_transfer_order(std::vector<planner::Action>& plan, model::TransferOrder order,
                            const LocalComparison& comparison);

}  // namespace zunt::engine
