// The pair planner: decides each path of a scope from its base row, local entry and server row.

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "planner.hpp"

namespace zunt::planner {

namespace {

using model::BaseRow;
using model::LocalEntry;
using model::RemoteRow;

constexpr std::string_view kKindChangedProblem = "changed between a file and a folder";
constexpr std::string_view kSameNameProblem =
    "a file and a folder have the same name here and on the server";

// Phases by kind number: moves, folder creations, deletions, transfers, bookkeeping, problems.
constexpr int kPhaseOfKind[] = {0, 0, 1, 1, 3, 3, 4, 3, 3, 2, 2, 4, 5, 5};
static_assert(std::size(kPhaseOfKind) == std::variant_size_v<actions::Variant>);

// A path lies under a folder when it continues the folder's path with "/".
bool is_under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

template <class T>
using ByKey = std::unordered_map<std::string_view, const T*>;

template <class T>
const T* find(const ByKey<T>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Deletions and forgetting leave nothing behind in a folder; every other decision, doing nothing
// included, keeps something there.
bool leaves_nothing(const Action& action) {
  return std::holds_alternative<Action::DeleteRemote>(action) ||
         std::holds_alternative<Action::TrashLocal>(action) ||
         std::holds_alternative<Action::Forget>(action);
}

Action new_upload(std::string_view rel) { return Action::Upload{.rel = std::string(rel)}; }

Action problem(std::string_view rel, std::string_view reason) {
  return Action::Problem{std::string(rel), std::string(reason)};
}

class PairPlanner {
 public:
  explicit PairPlanner(const PlanInput& input) : in_(input) {}

  std::vector<Action> run() {
    index();
    if (in_.case_fold) find_case_clashes();
    decide_all();
    collapse();
    std::vector<Action> plan = plan_list();
    hold_mass_deletes(plan);
    std::stable_sort(plan.begin(), plan.end(), action_order);
    return plan;
  }

 private:
  static constexpr int32_t kNothing = -1;

  void index() {
    base_by_rel_.reserve(in_.base.size());
    local_by_rel_.reserve(in_.local.size());
    remote_by_id_.reserve(in_.remote.size());
    remote_by_rel_.reserve(in_.remote.size());
    paths_.reserve(in_.base.size() + in_.local.size() + in_.remote.size());
    for (const BaseRow& row : in_.base) {
      base_by_rel_[row.rel] = &row;
      paths_.push_back(row.rel);
    }
    for (const LocalEntry& entry : in_.local) {
      local_by_rel_[entry.rel] = &entry;
      paths_.push_back(entry.rel);
    }
    for (const RemoteRow& row : in_.remote) {
      remote_by_id_[row.id] = &row;
      remote_by_rel_[row.rel] = &row;
      paths_.push_back(row.rel);
    }
    std::sort(paths_.begin(), paths_.end());
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
    // The pair's root is never planned.
    if (!paths_.empty() && paths_.front().empty()) paths_.erase(paths_.begin());
  }

  // Paths that differ only in letter case can't live side by side on a computer that ignores
  // case: one keeps its name, the others that have no history yet are reported.
  void find_case_clashes() {
    std::unordered_map<std::string, uint32_t> first_of;
    first_of.reserve(paths_.size());
    std::unordered_map<uint32_t, std::vector<uint32_t>> groups;
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      auto [it, fresh] = first_of.try_emplace(model::lower_case(paths_[i]), i);
      if (fresh) continue;
      std::vector<uint32_t>& group = groups[it->second];
      if (group.empty()) group.push_back(it->second);
      group.push_back(i);
    }
    for (const auto& [first, group] : groups) {
      const uint32_t keeper = pick_keeper(group);
      const std::string reason = "differs only in upper/lower case from \"" +
                                 model::file_name(paths_[keeper]) + "\"";
      for (uint32_t i : group) {
        if (i != keeper && !base_by_rel_.contains(paths_[i])) case_problems_[i] = reason;
      }
    }
  }

  // The group is in ascending path order.
  uint32_t pick_keeper(const std::vector<uint32_t>& group) const {
    for (uint32_t i : group) {
      if (base_by_rel_.contains(paths_[i])) return i;
    }
    for (uint32_t i : group) {
      if (local_by_rel_.contains(paths_[i])) return i;
    }
    return group.front();
  }

  // Walks the paths deepest first, so that a folder's decision can look at its contents'.
  void decide_all() {
    const uint32_t n = static_cast<uint32_t>(paths_.size());
    slot_.assign(n, kNothing);
    base_at_.assign(n, nullptr);
    next_survivor_.assign(n + 1, n);
    for (uint32_t i = n; i-- > 0;) {
      std::optional<Action> decision = decide(i);
      bool survivor = true;
      if (decision) {
        survivor = !leaves_nothing(*decision);
        slot_[i] = static_cast<int32_t>(decisions_.size());
        decisions_.push_back(std::move(*decision));
      }
      next_survivor_[i] = survivor ? i : next_survivor_[i + 1];
    }
  }

  std::optional<Action> decide(uint32_t i) {
    const std::string_view rel = paths_[i];
    const BaseRow* base = find(base_by_rel_, rel);
    const LocalEntry* local = find(local_by_rel_, rel);
    const RemoteRow* remote = nullptr;
    if (base != nullptr) {
      remote = find(remote_by_id_, base->item_id);
      if (remote != nullptr && remote->rel != rel) remote = nullptr;
    }
    if (remote == nullptr) remote = find(remote_by_rel_, rel);
    base_at_[i] = base;

    if (auto it = case_problems_.find(i); it != case_problems_.end()) return problem(rel, it->second);
    if (base == nullptr) return decide_new(rel, local, remote);
    if (base->conflict_id) return std::nullopt;  // the user settles it on the server
    const SideChange l = compare_local(*base, local);
    const SideChange r = compare_remote(*base, remote);
    if (l == SideChange::KindChanged || r == SideChange::KindChanged) {
      return problem(rel, kKindChangedProblem);
    }
    const std::string item = remote != nullptr ? remote->id : base->item_id;
    if (base->is_dir()) return decide_folder(i, l, r, item);
    if (in_.mode == model::Mode::Backup) return decide_backup_file(rel, l, r, local, remote, item);
    return decide_two_way_file(*base, l, r, local, remote, item);
  }

  // Each side of a folder is either there (Same) or Gone.
  std::optional<Action> decide_folder(uint32_t i, SideChange l, SideChange r,
                                      const std::string& item) const {
    const std::string rel(paths_[i]);
    const bool two_way = in_.mode == model::Mode::TwoWay;
    if (l == SideChange::Same && r == SideChange::Same) return std::nullopt;
    if (l == SideChange::Same) {
      if (!two_way || survivor_below(i)) return Action::CreateRemoteFolder{rel};
      return Action::TrashLocal{rel};
    }
    if (r == SideChange::Same) {
      if (in_.restore || (two_way && survivor_below(i))) return Action::CreateLocalFolder{rel, item};
      return Action::DeleteRemote{rel, item};
    }
    return Action::Forget{rel};
  }

  std::optional<Action> decide_two_way_file(const BaseRow& base, SideChange l, SideChange r,
                                            const LocalEntry* local, const RemoteRow* remote,
                                            const std::string& item) const {
    const std::string& rel = base.rel;
    switch (l) {
      case SideChange::Same:
      case SideChange::SameContent:
        if (r == SideChange::Gone) return Action::TrashLocal{rel};
        if (r == SideChange::Changed) return Action::Download{rel, item, base.local_only};
        if (l == SideChange::Same && r == SideChange::Same) return std::nullopt;
        return Action::Adopt{rel, item};
      case SideChange::Changed:
        if (r == SideChange::Gone) return new_upload(rel);
        if (r != SideChange::Changed) return Action::Upload{remote->id, remote->etag, rel};
        if (same_content(local, remote)) return Action::Adopt{rel, item};
        if (!remote->hash) return Action::Compare{rel, item};
        return Action::ConflictCopy{rel, item};
      case SideChange::Gone:
        if (r == SideChange::Gone) return Action::Forget{rel};
        if (r == SideChange::Changed || in_.restore) return Action::Download{rel, item, false};
        return Action::DeleteRemote{rel, item};
      case SideChange::KindChanged:
        break;
    }
    return problem(rel, kKindChangedProblem);
  }

  // A backup pair sends this computer's state; server changes alone are left as they are.
  std::optional<Action> decide_backup_file(std::string_view rel_view, SideChange l, SideChange r,
                                           const LocalEntry* local, const RemoteRow* remote,
                                           const std::string& item) const {
    const std::string rel(rel_view);
    if (l == SideChange::Gone) {
      if (r == SideChange::Gone) return Action::Forget{rel};
      if (in_.restore) return Action::Download{rel, item, false};
      return Action::DeleteRemote{rel, item};
    }
    if (r == SideChange::Gone) return new_upload(rel);
    if (l == SideChange::Changed) {
      if (local->hash && remote->hash && *remote->hash == *local->hash) {
        return Action::Adopt{rel, item};
      }
      return Action::Upload{item, std::nullopt, rel};
    }
    if (l == SideChange::Same && r != SideChange::SameContent) return std::nullopt;
    return Action::Adopt{rel, item};
  }

  // No base row: the path is new on one side, or on both.
  std::optional<Action> decide_new(std::string_view rel_view, const LocalEntry* local,
                                   const RemoteRow* remote) const {
    const std::string rel(rel_view);
    const bool backup = in_.mode == model::Mode::Backup;
    if (local != nullptr && remote != nullptr) {
      if (local->is_dir != remote->is_dir()) return problem(rel, kSameNameProblem);
      if (local->is_dir || same_content(local, remote)) return Action::Adopt{rel, remote->id};
      if (backup) return Action::Upload{remote->id, std::nullopt, rel};
      switch (in_.first_sync) {
        case model::FirstSync::Merge:
          if (!remote->hash) return Action::Compare{rel, remote->id};
          return Action::ConflictCopy{rel, remote->id};
        case model::FirstSync::ComputerWins:
          return Action::Upload{remote->id, remote->etag, rel};
        case model::FirstSync::ServerWins:
          return Action::Download{rel, remote->id, true};
      }
      return std::nullopt;
    }
    if (local != nullptr) {
      if (local->is_dir) return Action::CreateRemoteFolder{rel};
      return new_upload(rel);
    }
    if (remote == nullptr || backup) return std::nullopt;
    // Only the last component is new here: the folders above it passed this test themselves.
    if (auto reason = model::windows_name_problem(model::file_name(rel))) {
      return problem(rel, "the name " + std::string(*reason));
    }
    if (remote->is_dir()) return Action::CreateLocalFolder{rel, remote->id};
    return Action::Download{rel, remote->id, false};
  }

  // The positions of the paths under paths_[i]: every path that starts with it and "/" sorts
  // between that prefix and the same text with the next character after "/".
  std::pair<uint32_t, uint32_t> range_under(uint32_t i) const {
    std::string prefix(paths_[i]);
    prefix.push_back('/');
    const auto lo = std::lower_bound(paths_.begin(), paths_.end(), std::string_view(prefix));
    prefix.back() = '/' + 1;
    const auto hi = std::lower_bound(lo, paths_.end(), std::string_view(prefix));
    return {static_cast<uint32_t>(lo - paths_.begin()), static_cast<uint32_t>(hi - paths_.begin())};
  }

  // Every path under paths_[i] sorts after it and is decided already.
  bool survivor_below(uint32_t i) const {
    const auto [lo, hi] = range_under(i);
    return next_survivor_[lo] < hi;
  }

  // Deleting or trashing a folder covers its contents: their own decisions go.
  void collapse() {
    std::optional<std::string_view> last;
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      if (slot_[i] == kNothing || base_at_[i] == nullptr || !base_at_[i]->is_dir()) continue;
      const Action& decision = decisions_[slot_[i]];
      if (!std::holds_alternative<Action::DeleteRemote>(decision) &&
          !std::holds_alternative<Action::TrashLocal>(decision)) {
        continue;
      }
      if (last && is_under(paths_[i], *last)) continue;  // already cleared with its ancestor
      const auto [lo, hi] = range_under(i);
      std::fill(slot_.begin() + lo, slot_.begin() + hi, kNothing);
      last = paths_[i];
    }
  }

  std::vector<Action> plan_list() {
    std::vector<Action> plan;
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      if (slot_[i] == kNothing) continue;
      Action& decision = decisions_[slot_[i]];
      if (std::holds_alternative<Action::DeleteRemote>(decision)) {
        delete_count_ += base_at_[i]->is_dir() ? base_files_at_or_under(paths_[i]) : 1;
      }
      plan.push_back(std::move(decision));
    }
    return plan;
  }

  uint64_t base_files_at_or_under(std::string_view rel) {
    if (!file_rels_) {
      file_rels_.emplace();
      for (const BaseRow& row : in_.base) {
        if (!row.is_dir()) file_rels_->push_back(row.rel);
      }
      std::sort(file_rels_->begin(), file_rels_->end());
    }
    const auto& files = *file_rels_;
    const auto [at_lo, at_hi] = std::equal_range(files.begin(), files.end(), rel);
    std::string prefix(rel);
    prefix.push_back('/');
    const auto lo = std::lower_bound(at_hi, files.end(), std::string_view(prefix));
    prefix.back() = '/' + 1;
    const auto hi = std::lower_bound(lo, files.end(), std::string_view(prefix));
    return static_cast<uint64_t>((at_hi - at_lo) + (hi - lo));
  }

  // Many deletions on the server at once are more often a mistake than a wish: they wait for
  // the user, and the rest of the plan goes ahead.
  void hold_mass_deletes(std::vector<Action>& plan) const {
    if (delete_count_ <= in_.delete_limit) return;
    drop_remote_deletes(plan);
    plan.push_back(Action::HoldDeletes{delete_count_});
  }

  const PlanInput& in_;
  ByKey<BaseRow> base_by_rel_;
  ByKey<LocalEntry> local_by_rel_;
  ByKey<RemoteRow> remote_by_id_;
  ByKey<RemoteRow> remote_by_rel_;
  std::vector<std::string_view> paths_;  // every path but the root, ascending, once each
  std::unordered_map<uint32_t, std::string> case_problems_;  // by path position
  std::vector<Action> decisions_;
  std::vector<int32_t> slot_;               // per path: its decision in decisions_, or kNothing
  std::vector<const BaseRow*> base_at_;     // per path: its base row, if any
  std::vector<uint32_t> next_survivor_;     // per path: first position at or after it that keeps something
  std::optional<std::vector<std::string_view>> file_rels_;  // base file rels, sorted, when needed
  uint64_t delete_count_ = 0;
};

}  // namespace

int phase(const Action& action) { return kPhaseOfKind[action.index()]; }

std::string_view ordering_path(const Action& action) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Action::MoveLocal> ||
                      std::is_same_v<Kind, Action::MoveRemote>) {
          return kind.to;
        } else if constexpr (std::is_same_v<Kind, Action::HoldDeletes>) {
          return {};
        } else {
          return kind.rel;
        }
      },
      static_cast<const actions::Variant&>(action));
}

bool action_order(const Action& a, const Action& b) {
  const int pa = phase(a);
  const int pb = phase(b);
  if (pa != pb) return pa < pb;
  // Deletions go deepest first, so a folder's contents leave before the folder itself.
  if (pa == 2) return ordering_path(b) < ordering_path(a);
  return ordering_path(a) < ordering_path(b);
}

SideChange compare_local(const BaseRow& base, const LocalEntry* local) {
  if (local == nullptr) return SideChange::Gone;
  if (local->is_dir != base.is_dir()) return SideChange::KindChanged;
  if (local->is_dir) return SideChange::Same;
  if (local->size == base.size && local->mtime == base.mtime) return SideChange::Same;
  if (!local->hash || !base.hash) return SideChange::Changed;
  return *local->hash == *base.hash ? SideChange::SameContent : SideChange::Changed;
}

SideChange compare_remote(const BaseRow& base, const RemoteRow* remote) {
  if (remote == nullptr) return SideChange::Gone;
  if (remote->is_dir() != base.is_dir()) return SideChange::KindChanged;
  if (remote->is_dir()) return SideChange::Same;
  if (remote->id == base.item_id && remote->etag == base.etag) return SideChange::Same;
  if (remote->hash && base.hash && *remote->hash == *base.hash) return SideChange::SameContent;
  return SideChange::Changed;
}

bool same_content(const LocalEntry* local, const RemoteRow* remote) {
  return local != nullptr && remote != nullptr && local->hash && remote->hash &&
         *local->hash == *remote->hash;
}

void drop_remote_deletes(std::vector<Action>& plan) {
  std::erase_if(plan, [](const Action& a) { return std::holds_alternative<Action::DeleteRemote>(a); });
}

std::vector<Action> plan_pair(const PlanInput& input) { return PairPlanner(input).run(); }

}  // namespace zunt::planner
