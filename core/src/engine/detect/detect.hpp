// Local change detection: gathers the three views of one scope of a pair (base rows, local items,
// server rows), widens the scope to the other ends of moves, forgets the base of paths the ignore
// rules now exclude and, when asked, fills in the content hashes the pair planner needs.
//
// Runs on the engine's main task, which alone uses the store. The pair's folder is looked at on a
// short-lived thread of its own while the store is read, and the hashing runs on the runtime's pool
// for blocking work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/detect/ignore_cache.hpp"
#include "engine/detect/scope.hpp"
#include "engine/sync/context.hpp"
#include "ignore/ignore.hpp"
#include "model/model.hpp"

namespace zunt::engine {

// A file modified less than this long ago is still being written and is not hashed yet...
inline constexpr std::chrono::milliseconds kStillWritingAge{1'000};
// ...unless it has been waiting for longer than this (it is written without pause).
inline constexpr std::chrono::seconds kBusyLimit{60};
// When a file still being written is looked at again: this long after its last change, at least
// kMinBusyDelay from now.
inline constexpr std::chrono::milliseconds kBusyRecheck{1'150};
inline constexpr std::chrono::milliseconds kMinBusyDelay{151};

// How many files are hashed at once for `processors` reported processors: at most 4; 2 when the
// system reports none.
size_t hash_parallelism(unsigned processors);

// The busy item of a file whose content changed `age` ago (unsigned: a time in the future is a very
// large age), or none when it may be hashed now. `waiting_since_over_limit`: the path's retry
// entry is older than kBusyLimit.
std::optional<BusyItem> still_being_written(std::string_view rel, uint64_t age_ms, bool waiting_over_limit);

// Compares the pair's `scope` (widened in place, at most three times, to the other ends of moves)
// and hands back the three views. A path of the scope's subtrees that is the same on all three
// sides comes back as a quiet path alone (see planner::QuietPath), unless a later step must see its
// rows: a path with a build-output folder name in it, one in a folder that could not be listed, the
// other end of a move inside the scope. With `hash`, files that are new or changed against the base
// get their content hash (from the hash cache or read on the blocking pool); files still being
// written or unreadable are left out as busy, and so is everything under a folder that can't be
// listed.
boost::asio::awaitable<Result<LocalComparison>> classify_local(
    PairSync& sync, config::PairConfig pair, std::shared_ptr<const ignore::IgnoreRules> rules,
    std::vector<model::PendingPath>& scope, bool hash);

// Fills in the content hashes of `comparison`, made by classify_local without them, as that call
// with `hash` would have: new or changed files get their hash, and files still being written or
// unreadable leave the comparison as busy. For a comparison still fresh, such as one after which
// nothing was moved, it spares a second look at the folder and the store.
boost::asio::awaitable<zunt::Status> hash_comparison(PairSync& sync, const config::PairConfig& pair,
                                                     LocalComparison& comparison);

// The scope of a pair's sync from its queued paths: a path inside a folder that has no base row yet
// becomes that new folder's topmost ancestor without one (the whole new folder is compared), then
// the list is sorted with duplicates and covered paths removed. A failed base read fails it.
[[nodiscard]] Result<std::vector<model::PendingPath>> scope_from_pending(
    state::StateDb& db, std::string_view pair_id, std::vector<model::PendingPath> pending);

}  // namespace zunt::engine
