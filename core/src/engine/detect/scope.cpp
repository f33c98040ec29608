// Scope normalisation and plan sums.

#include "engine/detect/scope.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "engine/act/outcome.hpp"
#include "engine/overloaded.hpp"

namespace zunt::engine {

namespace {

using model::is_under;
using model::PendingPath;
using planner::Action;

// An upload's size is looked up through the comparison's local index, so index_comparison must
// have run first: before that local_at finds nothing and each upload counts 0. The visitor names
// the kinds one by one instead of taking a catch-all, so a kind missing from the arms fails to
// compile rather than silently counting 0.
uint64_t action_size(const Action& action, const LocalComparison& comparison, const ServerSizes& sizes) {
  return std::visit(
      Overloaded{
          [&](const Action::Upload& upload) -> uint64_t {
            const model::LocalEntry* entry = comparison.local_at(upload.rel);
            return entry == nullptr ? 0 : entry->size;
          },
          [&](const Action::Download& download) -> uint64_t {
            auto it = sizes.find(download.item_id);
            return it == sizes.end() ? 0 : it->second;
          },
          // Counted as actions, without bytes.
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::CreateRemoteFolder,
                         Action::CreateLocalFolder, Action::Adopt, Action::Compare, Action::ConflictCopy,
                         Action::DeleteRemote, Action::TrashLocal, Action::Forget> auto&) -> uint64_t {
            return 0;
          },
          // Never carried out.
          [](const OneOf<Action::Problem, Action::HoldDeletes> auto&) -> uint64_t { return 0; },
      },
      as_variant(action));
}

bool carried_out(const Action& action) {
  return std::visit(
      Overloaded{
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::CreateRemoteFolder,
                         Action::CreateLocalFolder, Action::Upload, Action::Download, Action::Adopt,
                         Action::Compare, Action::ConflictCopy, Action::DeleteRemote, Action::TrashLocal,
                         Action::Forget> auto&) { return true; },
          // A problem is stored and the hold put on the pair; neither is an action.
          [](const OneOf<Action::Problem, Action::HoldDeletes> auto&) { return false; },
      },
      as_variant(action));
}

}  // namespace

// The indexes hold positions, not rows, so this has to run again after `local` or `base` gains,
// loses or reorders rows.
void index_comparison(LocalComparison& comparison) {
  comparison.local_index.build(comparison.local);
  comparison.base_index.build(comparison.base);
}

std::string_view busy_text(BusyReason reason) {
  switch (reason) {
    case BusyReason::StillBeingWritten:
      return problem_text(ProblemReason::StillBeingWritten);
    case BusyReason::CantReadFile:
      return "can't read the file right now";
    case BusyReason::CantReadFolder:
      return "can't read the folder right now";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Subtree "z" sorts before single file "a". Within a group, byte order can part a folder from what
// lies under it: "a", "a-b", "a/b", since '-' sorts before '/'.
bool scope_order(const PendingPath& a, const PendingPath& b) {
  if (a.exact != b.exact) return !a.exact;
  return a.rel < b.rel;
}

bool covers(const PendingPath& cover, const PendingPath& path) {
  if (cover.exact) return false;
  if (path.exact) return at_or_under(path.rel, cover.rel);
  // The whole pair as a subtree has nothing above it, so no path covers it, not even an equal one.
  if (path.rel.empty()) return false;
  return cover.rel.empty() || is_under(path.rel, cover.rel);
}

// One set look-up per ancestor replaces testing each pair of paths with covers(), and gives the
// same answer for a scope without duplicates.
std::vector<PendingPath> filter_scope_items(std::vector<PendingPath> scope) {
  std::unordered_set<std::string_view> subtrees;
  for (const PendingPath& p : scope) {
    if (!p.exact) subtrees.insert(p.rel);
  }
  if (subtrees.empty()) return scope;
  const bool whole_pair = subtrees.contains("");
  // Looks for a covering subtree path among the ancestors of the path, and for a single file
  // at its own rel as well.
  auto is_covered = [&](const PendingPath& p) {
    // The root has no ancestors to walk: its subtree path stays, and an exact path with an empty
    // rel goes only when that subtree is in the scope.
    if (p.rel.empty()) return p.exact && whole_pair;
    // The look-up at the path's own rel is for single files only; a subtree path would find itself
    // in the set and be dropped.
    if (whole_pair || (p.exact && subtrees.contains(p.rel))) return true;
    const std::string_view rel = p.rel;
    // For "a/b/c" this tests "a", then "a/b". Cutting only at slashes keeps subtree "a" from
    // covering "ab/c".
    for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
      if (subtrees.contains(rel.substr(0, slash))) return true;
    }
    return false;
  };
  // Decide every path before moving any: the set views the paths' own text.
  std::vector<bool> covered(scope.size());
  for (size_t i = 0; i < scope.size(); ++i) covered[i] = is_covered(scope[i]);
  std::vector<PendingPath> kept;
  kept.reserve(scope.size());
  for (size_t i = 0; i < scope.size(); ++i) {
    if (!covered[i]) kept.push_back(std::move(scope[i]));
  }
  return kept;
}

std::vector<PendingPath> sorted_path_set(std::vector<PendingPath> scope) {
  std::sort(scope.begin(), scope.end(), scope_order);
  // std::unique drops only neighbouring equals, so the sort must come first. Subtree "a" twice and
  // file "a/x" become "a", "a/x" here, and the filter then leaves "a".
  scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
  return filter_scope_items(std::move(scope));
}

// Appends nothing itself: the caller passes a scope that already holds the move targets.
std::vector<PendingPath> scope_after_moves(std::vector<PendingPath> scope) {
  return sorted_path_set(std::move(scope));
}

std::vector<PlanProblem> scope_problems(const std::vector<PlanProblem>& problems,
                                        const PendingPath& scope_path) {
  std::vector<PlanProblem> inside;
  for (const PlanProblem& problem : problems) {
    if (lies_in(problem.rel, scope_path)) inside.push_back(problem);
  }
  return inside;
}

PlanTotals plan_totals(const std::vector<Action>& plan, const LocalComparison& comparison,
                       const ServerSizes& sizes) {
  PlanTotals totals;
  for (const Action& action : plan) {
    if (!carried_out(action)) continue;
    ++totals.actions;
    // Sizes come from the disk and the server: a sum past the top stays at the top rather than
    // wrapping round to a small number.
    const uint64_t size = action_size(action, comparison, sizes);
    // The subtraction can't wrap, unlike testing the sum. With `bytes` at UINT64_MAX - 10, a size
    // of 10 lands exactly on the top and 11 is held there.
    totals.bytes = size > UINT64_MAX - totals.bytes ? UINT64_MAX : totals.bytes + size;
    if (std::holds_alternative<Action::Upload>(action)) ++totals.uploads;
    if (std::holds_alternative<Action::Download>(action)) ++totals.downloads;
  }
  return totals;
}

// Problems and holds get a 0 too, so entry i belongs to plan[i], and the list can be longer than
// the `actions` count of plan_totals.
std::vector<uint64_t> action_sizes(const std::vector<Action>& plan, const LocalComparison& comparison,
                                   const ServerSizes& sizes) {
  std::vector<uint64_t> out;
  out.reserve(plan.size());
  for (const Action& action : plan) out.push_back(action_size(action, comparison, sizes));
  return out;
}

}  // namespace zunt::engine
