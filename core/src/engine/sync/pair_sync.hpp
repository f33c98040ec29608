// A pair's sync, behind the seam a pass calls it through, and its helpers: which uploads to ask the
// server about, how a scope goes back to its pair, which retries a sync clears, the plan's sizes by
// server item, the delete limit and the side-pair cost rule.
//
// Private to the engine module. Used on the main task only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "engine/act/retry.hpp"
#include "engine/detect/scope.hpp"
#include "engine/report/progress.hpp"
#include "model/model.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {

struct PairSync;

// Brings one pair in step for its queued paths, once the pass found its folders ready. Abstract so
// that tests can play a pair sync's result (an error of one kind or another, a deferral, work left)
// without building each for real.
class PairSyncer {
 public:
  virtual ~PairSyncer() = default;
  // Syncs the context's pair. Success also covers a sync deferred or cut short; an error ends it,
  // with its scope queued again.
  virtual boost::asio::awaitable<zunt::Status> sync(PairSync& context) = 0;
};

// The real pair sync, which every engine starts with.
std::shared_ptr<PairSyncer> new_pair_syncer();

// Only uploads of at least this many bytes are worth asking the server about.
inline constexpr uint64_t kKnownHashMinSize = 65'536;
// The most hashes one known-hashes request carries.
inline constexpr size_t kKnownHashBatch = 5'000;
// The side-pair cost rule: each action counts as this many bytes...
inline constexpr uint64_t kActionCost = 262'144;
// ...and a side pair whose cost is above this (and above what the current pair has left) waits for
// its own turn in the pass.
inline constexpr uint64_t kSidePairCostLimit = 2'147'483'648;
// The most move cycles one sync runs before it plans the scope as it then stands.
inline constexpr uint32_t kMaxMoveCycles = 10;

inline constexpr std::string_view kComparedWholeFolder = "Compared the whole folder";
inline constexpr std::string_view kLotsToSync =
    "Lots to sync here: it starts once the folder syncing now is done";

// The content hash of every upload of `plan` whose local entry has a hash and at least
// kKnownHashMinSize bytes; each hash once.
std::unordered_set<std::string> collect_known_candidates(const std::vector<planner::Action>& plan,
                                                         const LocalComparison& comparison);

// The candidates in batches of at most kKnownHashBatch hashes each (sorted, so the batches are the
// same for the same set).
std::vector<std::vector<std::string>> known_hash_batches(const std::unordered_set<std::string>& candidates);

// With quick transfers on, asks the server which contents of collect_known_candidates it already
// holds, batch by batch. A failed request drops every answer (an empty set) and asks no more:
// the uploads then send their content.
boost::asio::awaitable<std::unordered_set<std::string>> ask_known_hashes(
    PairSync& sync, const std::vector<planner::Action>& plan, const LocalComparison& comparison);

// Appends a copy of every scope path, in scope order, to the pending list of the pair at `index`
// (no de-duplication), so the next sync compares them again.
void keep_scope(PairSync& sync, size_t index, const std::vector<model::PendingPath>& scope);

// keep_scope, then a new `Interrupted` error for the caller to return.
Error requeue_paths(PairSync& sync, size_t index, const std::vector<model::PendingPath>& scope);

// Removes every disarmed retry of the pair whose rel lies in some path of `scope`.
void drop_paths_under(RetryTable& retries, std::string_view pair_id,
                      const std::vector<model::PendingPath>& scope);

// Server item id -> size of each item `plan` downloads, from the server rows of a comparison (the
// last row of an item counts); an item without a row has size 0.
ServerSizes download_sizes(const std::vector<planner::Action>& plan,
                           const std::vector<model::RemoteRow>& rows);

// The most files one plan may delete on the server: no limit while the user allows deletions,
// otherwise half the pair's files in the base, but never fewer than `guard_min`.
uint64_t delete_limit(bool allow_deletes, int64_t base_files, uint64_t guard_min);

// The cost of a side pair's plan: its bytes plus kActionCost per action, saturating.
uint64_t side_pair_cost(const PlanTotals& totals);

// What the current pair still has to do by the same measure, from its pass progress (0 for none).
uint64_t remaining_cost(const std::optional<PassProgress>& progress);

// True when a side pair with `totals` must wait for its own turn in the pass.
bool defer_side_pair(const PlanTotals& totals, const std::optional<PassProgress>& current);

}  // namespace zunt::engine
