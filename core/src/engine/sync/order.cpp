/*
 * Reorders the transfers inside a finished plan by time or size and leaves the other actions in
 * place. sort_by_transfer_order finds the first run of transfers, indexes the comparison's server
 * rows by item id, computes one key per transfer and passes run and keys to a stable sort. Keys
 * and actions are matched by position alone, so the keys must be built before any action moves.
 */
#include "engine/sync/order.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <variant>

#include "engine/overloaded.hpp"

namespace zunt::engine {

namespace {

using planner::Action;

// A plan that is already sorted by phase holds its transfers in one run; for runs this short an
// insertion sort is cheaper than the library's stable sort, which allocates.
constexpr size_t kInsertionSortLimit = 20;

// An absent entry gives nullopt, not a zero key, so a caller can tell it from a real entry and
// fall back to the server row.
std::optional<TransferKey> local_key(const LocalComparison& comparison, const std::string& rel) {
  const model::LocalEntry* entry = comparison.local_at(rel);
  if (entry == nullptr) return std::nullopt;
  return TransferKey{entry->mtime, entry->size};
}

// An unknown id gives (0, 0), which sorts behind every positive time under "newest" and ahead of
// every larger size under "smallest".
TransferKey server_key(const ServerKeys& server, const std::string& item_id) {
  auto it = server.find(item_id);
  return it == server.end() ? TransferKey{0, 0} : it->second;
}

template <class Less>
void stable_sort_run(std::vector<Action>::iterator first, std::vector<Action>::iterator last,
                     std::vector<TransferKey>& keys, Less less) {
  // Sort positions, then apply the permutation: keys are computed once per action.
  const size_t n = static_cast<size_t>(last - first);
  // order[i] is the old position of the action that ends up at place i: sizes 30, 10, 20 sorted
  // smallest first give 1, 2, 0.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  auto by_key = [&](size_t a, size_t b) { return less(keys[a], keys[b]); };
  if (n <= kInsertionSortLimit) {
    for (size_t i = 1; i < n; ++i) {
      size_t v = order[i];
      size_t j = i;
      // Shifting stops at an equal key, so `less` must be strict or ties would swap.
      for (; j > 0 && by_key(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), by_key);
  }
  // The actions go through a second vector, as writing straight into the run would overwrite ones
  // not yet moved.
  std::vector<Action> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back(std::move(first[static_cast<std::ptrdiff_t>(i)]));
  std::move(sorted.begin(), sorted.end(), first);
}

}  // namespace

// The lists name each kind without a catch-all, so a new kind of action fails to compile until it
// is placed in one.
bool is_transfer(const Action& action) {
  return std::visit(
      Overloaded{
          [](const OneOf<Action::Upload, Action::Download, Action::Compare, Action::ConflictCopy> auto&) {
            return true;
          },
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::CreateRemoteFolder,
                         Action::CreateLocalFolder, Action::Adopt, Action::DeleteRemote, Action::TrashLocal,
                         Action::Forget> auto&) { return false; },
          // Never carried out.
          [](const OneOf<Action::Problem, Action::HoldDeletes> auto&) { return false; },
      },
      as_variant(action));
}

TransferKey transfer_key(const LocalComparison& comparison, const ServerKeys& server, const Action& action) {
  // A transfer whose file is known on both sides sorts by the local one.
  const auto either = [&](const std::string& rel, const std::string& item_id) {
    if (auto key = local_key(comparison, rel)) return *key;
    return server_key(server, item_id);
  };
  return std::visit(
      Overloaded{
          [&](const Action::Upload& a) {
            return local_key(comparison, a.rel).value_or(TransferKey{0, 0});
          },
          [&](const Action::Download& a) { return server_key(server, a.item_id); },
          [&](const Action::Compare& a) { return either(a.rel, a.item_id); },
          [&](const Action::ConflictCopy& a) { return either(a.rel, a.item_id); },
          // No transfers: they keep their places.
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::CreateRemoteFolder,
                         Action::CreateLocalFolder, Action::Adopt, Action::DeleteRemote, Action::TrashLocal,
                         Action::Forget, Action::Problem, Action::HoldDeletes> auto&) {
            return TransferKey{0, 0};
          },
      },
      as_variant(action));
}

void sort_by_transfer_order(std::vector<Action>& plan, model::TransferOrder order,
                            const LocalComparison& comparison) {
  if (order == model::TransferOrder::Path || plan.empty()) return;
  auto first = std::find_if(plan.begin(), plan.end(), is_transfer);
  if (first == plan.end()) return;
  // The run ends at the first action that is no transfer; it holds at least one, since `first` is
  // a transfer.
  auto last = std::find_if_not(first, plan.end(), is_transfer);

  ServerKeys server;
  server.reserve(comparison.remote.size());
  // If an id occurs twice, the later row wins.
  for (const model::RemoteRow& row : comparison.remote) server[row.id] = TransferKey{row.mtime, row.size};

  std::vector<TransferKey> keys;
  keys.reserve(static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) keys.push_back(transfer_key(comparison, server, *it));

  if (order == model::TransferOrder::Newest) {
    // Times 500, 900, 500 become 900 and then both 500s in plan order; size never breaks a tie.
    stable_sort_run(first, last, keys,
                    [](const TransferKey& a, const TransferKey& b) { return a.first > b.first; });
  } else {
    stable_sort_run(first, last, keys,
                    [](const TransferKey& a, const TransferKey& b) { return a.second < b.second; });
  }
}

}  // namespace zunt::engine
