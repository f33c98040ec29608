// The engine's pure plan helpers: the records that change detection hands a pair's sync, the
// normalisation of a sync's scope, and the sums a pair's sync takes from a finished plan.
//
// Nothing here touches the disk, the store or the network; every function may be called from any
// thread at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/model.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {

// Why change detection left a file, or a folder's subtree, out of a comparison.
enum class BusyReason : uint8_t { StillBeingWritten, CantReadFile, CantReadFolder };

// The text people see for `reason`: "still being written", "can't read the file right now", "can't
// read the folder right now".
std::string_view busy_text(BusyReason reason);

// A local file (or folder) that change detection left out of a comparison, to be looked at again.
struct BusyItem {
  std::string rel;
  std::optional<std::chrono::milliseconds> delay;  // when to look again; none: the retry back-off
  BusyReason reason = BusyReason::StillBeingWritten;
  bool operator==(const BusyItem&) const = default;
};

// Finds the rows of a list by rel: the positions of the rows in rel order, four bytes a row where
// a map of rels held a copy of each rel besides. It finds nothing until built, and must be built
// again after its list changes. Of rows with equal rels it finds the first.
class RelIndex {
 public:
  template <class Row>
  void build(const std::vector<Row>& rows) {
    order_.resize(rows.size());
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    auto by_rel = [&rows](uint32_t a, uint32_t b) { return rows[a].rel < rows[b].rel; };
    // Change detection hands its lists on in rel order, or nearly.
    if (!std::is_sorted(order_.begin(), order_.end(), by_rel))
      std::stable_sort(order_.begin(), order_.end(), by_rel);
  }
  void clear() { std::vector<uint32_t>().swap(order_); }
  bool empty() const { return order_.empty(); }

  // The row of `rows`, the list the index was built over, at `rel`; none when there is none.
  template <class Row>
  const Row* find(const std::vector<Row>& rows, std::string_view rel) const {
    auto at = std::lower_bound(order_.begin(), order_.end(), rel,
                               [&rows](uint32_t i, std::string_view r) { return rows[i].rel < r; });
    if (at == order_.end() || *at >= rows.size() || rows[*at].rel != rel) return nullptr;
    return &rows[*at];
  }

 private:
  std::vector<uint32_t> order_;  // positions in the list, ascending by their rows' rel
};

// The three views of one scope of one pair, as change detection found them.
struct LocalComparison {
  std::vector<model::BaseRow> base;      // without newly ignored and busy paths
  std::vector<model::LocalEntry> local;  // without busy paths
  std::vector<model::RemoteRow> remote;  // without ignored and busy paths
  std::vector<BusyItem> busy;            // files left out of this comparison
  RelIndex local_index;                  // over `local`
  RelIndex base_index;                   // over `base`
  // Paths the same on all three sides, ascending, left out of the three lists above; their texts
  // live in `quiet_storage`, which every copy of the comparison shares.
  std::vector<planner::QuietPath> quiet;
  std::shared_ptr<const void> quiet_storage;
  uint64_t feed_reads = 0;  // the change feed's complete reads when the server rows were taken
  // The partial download files found in the folders scanned, by rel.
  std::vector<std::string> parts;

  // The local entry and the base row at `rel`, through the indexes; none while they are not built.
  const model::LocalEntry* local_at(std::string_view rel) const { return local_index.find(local, rel); }
  const model::BaseRow* base_at(std::string_view rel) const { return base_index.find(base, rel); }
};

// Builds the comparison's two indexes over its local entries and base rows.
void index_comparison(LocalComparison& comparison);

// Server item id -> size in bytes, built from the server rows of a pair's final comparison.
using ServerSizes = std::unordered_map<std::string, uint64_t>;

// A problem of a plan: the path and the text for people.
struct PlanProblem {
  std::string rel;
  std::string reason;
  bool operator==(const PlanProblem&) const = default;
};

// The totals of a plan.
struct PlanTotals {
  uint64_t actions = 0;  // every action but problems and the hold
  uint64_t bytes = 0;    // bytes to upload and to download
  uint64_t uploads = 0;
  uint64_t downloads = 0;
  bool operator==(const PlanTotals&) const = default;
};

// True when `rel` is `folder` or lies under it; every rel lies under the pair's root (the empty rel).
inline bool at_or_under(std::string_view rel, std::string_view folder) {
  return folder.empty() || rel == folder || model::is_under(rel, folder);
}

// True when `rel` lies in the scope path: equal to a single file's rel; for a path that takes its
// subtree, equal to it or under it (every rel lies in the whole pair).
inline bool lies_in(std::string_view rel, const model::PendingPath& scope_path) {
  return scope_path.exact ? rel == scope_path.rel : at_or_under(rel, scope_path.rel);
}

// Scope order: paths that take their subtree first, then single files; each group in byte order
// of `rel`.
bool scope_order(const model::PendingPath& a, const model::PendingPath& b);

// True when `cover`, a path that takes its subtree (exact clear), covers `path`: the whole-pair
// path "" covers every other path, a path covers a single file at its own rel, and every path
// covers the paths under it. No path covers itself.
bool covers(const model::PendingPath& cover, const model::PendingPath& path);

// Keeps the paths of `scope` (in scope order, without duplicates) that no subtree path of the
// scope covers; the result stays in scope order.
std::vector<model::PendingPath> filter_scope_items(std::vector<model::PendingPath> scope);

// Normalises a scope: sorts it into scope order, removes duplicates and covered paths.
std::vector<model::PendingPath> sorted_path_set(std::vector<model::PendingPath> scope);

// The scope after a move cycle: the scope with the targets of its moves appended, normalised.
std::vector<model::PendingPath> scope_after_moves(std::vector<model::PendingPath> scope);

// The problems that lie inside one scope path, in list order: for a single file those at its rel;
// for the whole pair all of them; for any other path those at it or under it.
std::vector<PlanProblem> scope_problems(const std::vector<PlanProblem>& problems,
                                        const model::PendingPath& scope_path);

// The totals of `plan`: an upload counts the size of its local entry in `comparison`, a download
// the size `sizes` gives for its item (0 when either is missing); other kinds count no bytes.
PlanTotals plan_totals(const std::vector<planner::Action>& plan, const LocalComparison& comparison,
                       const ServerSizes& sizes);

// The byte size of each action of `plan`, in plan order, counted as plan_totals counts it.
std::vector<uint64_t> action_sizes(const std::vector<planner::Action>& plan,
                                   const LocalComparison& comparison, const ServerSizes& sizes);

}  // namespace zunt::engine
