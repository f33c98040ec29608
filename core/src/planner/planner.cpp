// The pair planner: decides each path of a scope from its base row, local entry and server row.

#include "planner/planner.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

namespace zunt::planner {

namespace {

using model::BaseRow;
using model::is_under;
using model::LocalEntry;
using model::RemoteRow;

constexpr std::string_view kKindChangedProblem = "changed between a file and a folder";
constexpr std::string_view kSameNameProblem = "a file and a folder have the same name here and on the server";

// Phases by kind number: moves, folder creations, deletions, transfers, bookkeeping, problems.
constexpr int kPhaseOfKind[] = {0, 0, 1, 1, 3, 3, 4, 3, 3, 2, 2, 4, 5, 5};
static_assert(std::size(kPhaseOfKind) == std::variant_size_v<actions::Variant>);

// An open-addressing hash index from a key text to a position in some list: one flat array of
// slots and no allocation per entry, so that large scopes stay cheap. The keys themselves are
// read back through `key_of(position)`.
template <class KeyOf>
class FlatIndex {
 public:
  FlatIndex(size_t expected, KeyOf key_of) : key_of_(std::move(key_of)) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // Adds `position` under its key. When an earlier position holds an equal key, that position
  // is returned and, only with `replace`, superseded.
  std::optional<uint32_t> put(uint32_t position, bool replace) {
    const std::string_view key = key_of_(position);
    const uint64_t hash = std::hash<std::string_view>{}(key);
    for (size_t s = hash & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.position == kEmpty) {
        slot = Slot{tag_of(hash), position};
        return std::nullopt;
      }
      if (slot.tag == tag_of(hash) && key_of_(slot.position) == key) {
        const uint32_t earlier = slot.position;
        if (replace) slot.position = position;
        return earlier;
      }
    }
  }

  std::optional<uint32_t> find(std::string_view key) const {
    const uint64_t hash = std::hash<std::string_view>{}(key);
    for (size_t s = hash & mask_;; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.position == kEmpty) return std::nullopt;
      if (slot.tag == tag_of(hash) && key_of_(slot.position) == key) return slot.position;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t tag = 0;  // high bits of the key's hash, to skip most key comparisons
    uint32_t position = kEmpty;
  };
  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  KeyOf key_of_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Texts copied side by side into one buffer, so that sorting and searching them reads one
// compact block of memory instead of one allocation per text. Views stay valid while it lives.
class TextPool {
 public:
  explicit TextPool(size_t bytes) { buffer_.reserve(bytes); }
  std::string_view add(std::string_view text) {
    const size_t at = buffer_.size();
    buffer_.append(text);  // never grows past the reserved size, so earlier views stay valid
    return std::string_view(buffer_).substr(at, text.size());
  }

 private:
  std::string buffer_;
};

// Deletions and forgetting leave nothing behind in a folder; every other decision, doing nothing
// included, keeps something there.
bool leaves_nothing(const Action& action) {
  return std::holds_alternative<Action::DeleteRemote>(action) ||
         std::holds_alternative<Action::TrashLocal>(action) || std::holds_alternative<Action::Forget>(action);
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
    sort_plan(plan);
    return plan;
  }

 private:
  static constexpr int32_t kNothing = -1;

  // One path of the scope with its row of each list, if any.
  struct Path {
    std::string_view rel;
    const BaseRow* base = nullptr;
    const LocalEntry* local = nullptr;
    const RemoteRow* remote = nullptr;  // the (last) server row at this path
    bool several_remote = false;        // more than one server row has this path
  };

  // Sorting each list by path and merging the three gives the ordered path set and, for each
  // path, its row of each list, without any lookup by path. Each list's paths are copied side by
  // side first, so that its sort reads one compact block of memory rather than chasing every
  // row's own allocation; sorting the lists apart keeps each block small enough to stay cached.
  void index() {
    size_t bytes = 0;
    for (const BaseRow& row : in_.base) bytes += row.rel.size();
    for (const LocalEntry& entry : in_.local) bytes += entry.rel.size();
    for (const RemoteRow& row : in_.remote) bytes += row.rel.size();
    rels_.emplace(bytes);
    rels_bytes_ = bytes;
    const std::vector<Ref> base = sorted_refs(in_.base);
    const std::vector<Ref> local = sorted_refs(in_.local);
    const std::vector<Ref> remote = sorted_refs(in_.remote);
    paths_.reserve(std::max({base.size(), local.size(), remote.size()}));
    size_t b = 0, l = 0, r = 0;
    while (b < base.size() || l < local.size() || r < remote.size()) {
      std::string_view rel;
      bool first = true;
      for (auto [refs, at] : {std::pair{&base, b}, std::pair{&local, l}, std::pair{&remote, r}}) {
        if (at < refs->size() && (first || (*refs)[at].rel < rel)) rel = (*refs)[at].rel;
        first = first && at >= refs->size();
      }
      Path path{.rel = rel};
      // Equal paths of one list stand in row order: the later row comes last and wins.
      for (; b < base.size() && base[b].rel == rel; ++b) path.base = &in_.base[base[b].index];
      for (; l < local.size() && local[l].rel == rel; ++l) path.local = &in_.local[local[l].index];
      for (; r < remote.size() && remote[r].rel == rel; ++r) {
        path.several_remote = path.remote != nullptr;
        path.remote = &in_.remote[remote[r].index];
      }
      if (!path.rel.empty()) paths_.push_back(path);  // the pair's root is never planned
    }
    // Sorted, the paths read their texts from their own rows, and the copies go: a first sync
    // holds two rows, and so two copies, of nearly every path.
    for (Path& path : paths_) {
      path.rel = path.base != nullptr    ? std::string_view(path.base->rel)
                 : path.local != nullptr ? std::string_view(path.local->rel)
                                         : std::string_view(path.remote->rel);
    }
    rels_.reset();
  }

  // The server row of a path with a base row: the base's item when it sits at this path, else
  // the row at this path. Only with several server rows at one path can the base's item be
  // another row there than the last one, so only then is the item looked up by id.
  const RemoteRow* remote_of(const Path& path, const BaseRow& base) {
    if (!path.several_remote) return path.remote;
    if (!remote_by_id_) {
      remote_by_id_.emplace(in_.remote.size(), IdOfRemote{&in_});
      for (uint32_t i = 0; i < in_.remote.size(); ++i) remote_by_id_->put(i, /*replace=*/true);
    }
    if (auto at = remote_by_id_->find(base.item_id); at && in_.remote[*at].rel == path.rel) {
      return &in_.remote[*at];
    }
    return path.remote;
  }

  struct Ref {
    std::string_view rel;  // in rels_
    uint32_t index;        // of the row in its list
  };

  template <class Row>
  std::vector<Ref> sorted_refs(std::span<const Row> rows) {
    std::vector<Ref> refs;
    refs.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) refs.push_back(Ref{rels_->add(rows[i].rel), i});
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
      if (int c = a.rel.compare(b.rel); c != 0) return c < 0;
      return a.index < b.index;
    });
    return refs;
  }

  // Paths that differ only in letter case can't live side by side on a computer that ignores
  // case: one keeps its name, the others that have no history yet are reported. Quiet paths have
  // a history, so they never get the problem, but they can be what a new path clashes with.
  void find_case_clashes() {
    // Only a path without a base row can get the problem: with none, there is nothing to find.
    if (std::none_of(paths_.begin(), paths_.end(), [](const Path& p) { return p.base == nullptr; })) return;
    // The lower-case forms side by side in one buffer, found by offset once all are in.
    std::string folded;
    folded.reserve(rels_bytes_);
    std::vector<std::pair<size_t, size_t>> spans;
    spans.reserve(paths_.size());
    for (const Path& path : paths_) {
      const std::string lower = model::lower_case(path.rel);
      spans.emplace_back(folded.size(), lower.size());
      folded += lower;
    }
    FlatIndex first_of(spans.size(), [&](uint32_t i) {
      return std::string_view(folded).substr(spans[i].first, spans[i].second);
    });
    struct Group {
      std::vector<uint32_t> paths;  // positions in paths_, ascending
      std::vector<uint32_t> quiet;  // positions in the quiet list, ascending
    };
    std::unordered_map<uint32_t, Group> groups;  // by first path of the group
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      const std::optional<uint32_t> first = first_of.put(i, /*replace=*/false);
      if (!first) continue;
      Group& group = groups[*first];
      if (group.paths.empty()) group.paths.push_back(*first);
      group.paths.push_back(i);
    }
    // Only a quiet path whose lower-case form is that of a path without a base row can matter.
    // Lower-casing keeps an ASCII text's length, so an ASCII quiet path of another length than all
    // of those forms is passed over without being lower-cased.
    std::vector<bool> new_length;
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i].base != nullptr) continue;
      if (spans[i].second >= new_length.size()) new_length.resize(spans[i].second + 1);
      new_length[spans[i].second] = true;
    }
    std::string lower;
    for (uint32_t q = 0; q < in_.quiet.size(); ++q) {
      const std::string_view rel = in_.quiet[q].rel;
      if ((rel.size() >= new_length.size() || !new_length[rel.size()]) && is_ascii(rel)) continue;
      fold_into(rel, lower);
      const std::optional<uint32_t> first = first_of.find(lower);
      if (!first) continue;
      Group& group = groups[*first];
      if (group.paths.empty()) group.paths.push_back(*first);
      group.quiet.push_back(q);
    }
    for (const auto& [first, group] : groups) {
      const std::string_view keeper = keeper_of(group.paths, group.quiet);
      const std::string reason = "differs only in upper/lower case from \"" + model::file_name(keeper) + "\"";
      for (uint32_t i : group.paths) {
        if (paths_[i].rel != keeper && paths_[i].base == nullptr) case_problems_[i] = reason;
      }
    }
  }

  static bool is_ascii(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }

  // `text` in lower case, into `out`; the common all-ASCII path without allocating.
  static void fold_into(std::string_view text, std::string& out) {
    if (!is_ascii(text)) {
      out = model::lower_case(text);
      return;
    }
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }

  // The path of a case group that keeps its name: the first with a base row, else the first
  // present here, else the first. Both lists are in ascending path order; quiet paths have a base.
  std::string_view keeper_of(const std::vector<uint32_t>& group, const std::vector<uint32_t>& quiet) const {
    std::optional<std::string_view> keeper;
    if (!quiet.empty()) keeper = in_.quiet[quiet.front()].rel;
    for (uint32_t i : group) {
      if (paths_[i].base == nullptr) continue;
      if (!keeper || paths_[i].rel < *keeper) keeper = paths_[i].rel;
      break;
    }
    if (keeper) return *keeper;
    for (uint32_t i : group) {
      if (paths_[i].local != nullptr) return paths_[i].rel;
    }
    return paths_[group.front()].rel;
  }

  // Walks the paths deepest first, so that a folder's decision can look at its contents'.
  void decide_all() {
    const uint32_t n = static_cast<uint32_t>(paths_.size());
    slot_.assign(n, kNothing);
    // Room for a decision per path: the pages of paths that decide nothing are never written, so
    // they cost no memory, and a first sync, which decides nearly every path, never grows the list.
    decisions_.reserve(n);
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
    const std::string_view rel = paths_[i].rel;
    const BaseRow* base = paths_[i].base;
    const LocalEntry* local = paths_[i].local;
    const RemoteRow* remote = base != nullptr ? remote_of(paths_[i], *base) : paths_[i].remote;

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
  std::optional<Action> decide_folder(uint32_t i, SideChange l, SideChange r, const std::string& item) const {
    const std::string rel(paths_[i].rel);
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
    std::string prefix(paths_[i].rel);
    prefix.push_back('/');
    auto before = [](const Path& p, std::string_view text) { return p.rel < text; };
    const auto lo = std::lower_bound(paths_.begin(), paths_.end(), std::string_view(prefix), before);
    prefix.back() = '/' + 1;
    const auto hi = std::lower_bound(lo, paths_.end(), std::string_view(prefix), before);
    return {static_cast<uint32_t>(lo - paths_.begin()), static_cast<uint32_t>(hi - paths_.begin())};
  }

  // The positions in the quiet list of the quiet paths under `rel`.
  std::pair<size_t, size_t> quiet_under(std::string_view rel) const {
    std::string prefix(rel);
    prefix.push_back('/');
    auto before = [](const QuietPath& q, std::string_view text) { return q.rel < text; };
    const auto lo = std::lower_bound(in_.quiet.begin(), in_.quiet.end(), std::string_view(prefix), before);
    prefix.back() = '/' + 1;
    const auto hi = std::lower_bound(lo, in_.quiet.end(), std::string_view(prefix), before);
    return {static_cast<size_t>(lo - in_.quiet.begin()), static_cast<size_t>(hi - in_.quiet.begin())};
  }

  // Every path under paths_[i] sorts after it and is decided already; a quiet path always keeps
  // itself.
  bool survivor_below(uint32_t i) const {
    const auto [lo, hi] = range_under(i);
    if (next_survivor_[lo] < hi) return true;
    const auto [quiet_lo, quiet_hi] = quiet_under(paths_[i].rel);
    return quiet_lo < quiet_hi;
  }

  // Deleting or trashing a folder covers its contents: their own decisions go.
  void collapse() {
    std::optional<std::string_view> last;
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      if (slot_[i] == kNothing || paths_[i].base == nullptr || !paths_[i].base->is_dir()) continue;
      const Action& decision = decisions_[slot_[i]];
      if (!std::holds_alternative<Action::DeleteRemote>(decision) &&
          !std::holds_alternative<Action::TrashLocal>(decision)) {
        continue;
      }
      if (last && is_under(paths_[i].rel, *last)) continue;  // cleared with its ancestor
      const auto [lo, hi] = range_under(i);
      std::fill(slot_.begin() + lo, slot_.begin() + hi, kNothing);
      last = paths_[i].rel;
    }
  }

  // The decisions still standing, in path order. They were made deepest path first, so the list of
  // decisions is kept in place, without those a folder's deletion covered, and turned around:
  // a plan of a million adoptions is never held twice.
  std::vector<Action> plan_list() {
    std::vector<bool> kept(decisions_.size(), false);
    for (uint32_t i = 0; i < paths_.size(); ++i) {
      if (slot_[i] == kNothing) continue;
      kept[slot_[i]] = true;
      if (std::holds_alternative<Action::DeleteRemote>(decisions_[slot_[i]])) {
        delete_count_ += paths_[i].base->is_dir() ? base_files_at_or_under(paths_[i].rel) : 1;
      }
    }
    size_t k = 0;
    for (size_t d = 0; d < decisions_.size(); ++d) {
      if (!kept[d]) continue;
      if (k != d) decisions_[k] = std::move(decisions_[d]);
      ++k;
    }
    decisions_.erase(decisions_.begin() + static_cast<ptrdiff_t>(k), decisions_.end());
    std::reverse(decisions_.begin(), decisions_.end());
    release_paths();
    return std::move(decisions_);
  }

  // What only the decisions needed: the plan's actions hold their own texts.
  void release_paths() {
    std::vector<Path>().swap(paths_);
    std::vector<int32_t>().swap(slot_);
    std::vector<uint32_t>().swap(next_survivor_);
    file_rels_.reset();
    remote_by_id_.reset();
  }

  // Sorts the plan by action_order as a stable sort would, through a list of positions, so that
  // the sort's room is four bytes per action rather than a second copy of every action; the
  // actions are then put in their places by following each cycle of the order.
  static void sort_plan(std::vector<Action>& plan) {
    std::vector<uint32_t> order(plan.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&plan](uint32_t a, uint32_t b) { return action_order(plan[a], plan[b]); });
    // order[k] is the position the action that belongs at k holds now; a placed slot is marked.
    constexpr uint32_t kPlaced = UINT32_MAX;
    for (uint32_t start = 0; start < order.size(); ++start) {
      if (order[start] == kPlaced || order[start] == start) continue;
      Action held = std::move(plan[start]);
      uint32_t k = start;
      while (order[k] != start) {
        const uint32_t from = order[k];
        plan[k] = std::move(plan[from]);
        order[k] = kPlaced;
        k = from;
      }
      plan[k] = std::move(held);
      order[k] = kPlaced;
    }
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
    const auto [quiet_lo, quiet_hi] = quiet_under(rel);  // a quiet path is never `rel` itself
    const auto quiet_files = std::count_if(in_.quiet.begin() + static_cast<ptrdiff_t>(quiet_lo),
                                           in_.quiet.begin() + static_cast<ptrdiff_t>(quiet_hi),
                                           [](const QuietPath& q) { return !q.is_dir; });
    return static_cast<uint64_t>((at_hi - at_lo) + (hi - lo) + quiet_files);
  }

  // Many deletions on the server at once are more often a mistake than a wish: they wait for
  // the user, and the rest of the plan goes ahead.
  void hold_mass_deletes(std::vector<Action>& plan) const {
    if (delete_count_ <= in_.delete_limit) return;
    drop_remote_deletes(plan);
    plan.push_back(Action::HoldDeletes{delete_count_});
  }

  struct IdOfRemote {
    const PlanInput* in;
    std::string_view operator()(uint32_t i) const { return in->remote[i].id; }
  };

  const PlanInput& in_;
  size_t rels_bytes_ = 0;                                    // the bytes of every row's path
  std::optional<TextPool> rels_;                             // every row's path, side by side, while sorting
  std::optional<FlatIndex<IdOfRemote>> remote_by_id_;        // built when first needed
  std::vector<Path> paths_;                                  // every path but the root, ascending, once each
  std::unordered_map<uint32_t, std::string> case_problems_;  // by path position
  std::vector<Action> decisions_;
  std::vector<int32_t> slot_;            // per path: its decision in decisions_, or kNothing
  std::vector<uint32_t> next_survivor_;  // per path: first position at or after it that keeps something
  std::optional<std::vector<std::string_view>> file_rels_;  // base file rels, sorted, when needed
  uint64_t delete_count_ = 0;
};

}  // namespace

int phase(const Action& action) { return kPhaseOfKind[action.index()]; }

std::string_view ordering_path(const Action& action) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Action::MoveLocal> || std::is_same_v<Kind, Action::MoveRemote>) {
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

std::vector<Action> plan_pair(const PlanInput& input) {
  // Quiet paths alone decide nothing and have nothing to be held back for.
  if (input.base.empty() && input.local.empty() && input.remote.empty()) return {};
  return PairPlanner(input).run();
}

}  // namespace zunt::planner
