// The move planner: follows items moved or renamed on one side since the base, so that a move
// costs a rename on the other side instead of a deletion and a transfer.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "planner/planner.hpp"

namespace zunt::planner {

namespace {

using model::BaseRow;
using model::LocalEntry;
using model::RemoteRow;

template <class T>
const T* find(const std::unordered_map<std::string_view, const T*>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

std::string_view move_from(const Action& move) {
  if (const auto* m = std::get_if<Action::MoveLocal>(&move)) return m->from;
  if (const auto* m = std::get_if<Action::MoveRemote>(&move)) return m->from;
  return {};
}

std::string_view move_to(const Action& move) {
  if (const auto* m = std::get_if<Action::MoveLocal>(&move)) return m->to;
  if (const auto* m = std::get_if<Action::MoveRemote>(&move)) return m->to;
  return {};
}

// An identity alone does not prove a move: a deleted file's inode number goes to the next file
// created. A file counts as the same only while it also kept its size and modification time.
bool same_file(const BaseRow& base, const LocalEntry& entry) {
  if (base.is_dir()) return true;
  return entry.size == base.size && entry.mtime == base.mtime;
}

class MovePlanner {
 public:
  explicit MovePlanner(const PlanInput& input) : in_(input) {}

  std::vector<Action> run() {
    if (in_.base.empty()) return {};  // nothing recorded, so nothing can have moved
    index();
    std::vector<MoveCandidate> candidates;
    for (const BaseRow* q : conflict_free_base_rows(in_.base)) {
      if (auto candidate = consider(*q)) candidates.push_back(std::move(*candidate));
    }
    drop_covered_moves(candidates);
    std::vector<Action> moves;
    moves.reserve(candidates.size());
    for (MoveCandidate& c : candidates) moves.push_back(std::move(c.move));
    return moves;
  }

 private:
  // The look-ups every base row needs. Those that only a possible move needs are built on first
  // use, so that a tree where nothing moved never pays for them.
  void index() {
    local_by_rel_.reserve(in_.local.size());
    for (const LocalEntry& entry : in_.local) {
      local_by_rel_[entry.rel] = &entry;
      if (entry.file_id) local_by_file_id_[*entry.file_id] = &entry;
    }
    remote_by_id_.reserve(in_.remote.size());
    for (const RemoteRow& row : in_.remote) remote_by_id_[row.id] = &row;
  }
  const std::unordered_map<std::string, const LocalEntry*>& folded() {
    if (!folded_) folded_ = index_by_folded_rel(in_.local, in_.case_fold);
    return *folded_;
  }
  const std::unordered_map<std::string, const RemoteRow*>& remote_by_lower_rel() {
    if (!remote_by_lower_rel_) {
      remote_by_lower_rel_.emplace();
      remote_by_lower_rel_->reserve(in_.remote.size());
      for (const RemoteRow& row : in_.remote) (*remote_by_lower_rel_)[model::lower_case(row.rel)] = &row;
    }
    return *remote_by_lower_rel_;
  }
  const std::unordered_set<std::string_view>& base_rels() {
    if (!base_rels_) {
      base_rels_.emplace();
      base_rels_->reserve(in_.base.size());
      for (const BaseRow& row : in_.base) base_rels_->insert(row.rel);
    }
    return *base_rels_;
  }

  // True when a quiet path takes `rel` here and on the server, compared in lower case with `fold`.
  // A quiet path is never a move's source, so any such path makes the target taken.
  bool quiet_holds(std::string_view rel, bool fold) {
    if (in_.quiet.empty()) return false;
    auto before = [](const QuietPath& q, std::string_view text) { return q.rel < text; };
    if (!fold) {
      auto it = std::lower_bound(in_.quiet.begin(), in_.quiet.end(), rel, before);
      return it != in_.quiet.end() && it->rel == rel;
    }
    if (!quiet_folded_) {
      quiet_folded_.emplace();
      quiet_folded_->reserve(in_.quiet.size());
      for (const QuietPath& q : in_.quiet) quiet_folded_->insert(model::lower_case(q.rel));
    }
    return quiet_folded_->contains(model::lower_case(rel));
  }

  std::optional<MoveCandidate> consider(const BaseRow& q) {
    const LocalEntry* here = find(local_by_rel_, q.rel);
    const bool gone_here = here == nullptr || here->is_dir != q.is_dir();
    const LocalEntry* moved_here = gone_here ? find_moved_here(q) : nullptr;
    const RemoteRow* server = find(remote_by_id_, q.item_id);
    if (server == nullptr || server->is_dir() != q.is_dir()) return std::nullopt;

    if (server->rel != q.rel) {
      if (gone_here && moved_here == nullptr) return std::nullopt;  // deleted here
      const std::string& source = gone_here ? moved_here->rel : q.rel;
      if (source == server->rel) return std::nullopt;  // both sides made the same move
      const auto& folded_index = folded();
      auto taken = folded_index.find(in_.case_fold ? model::lower_case(server->rel) : server->rel);
      if (taken != folded_index.end() && taken->second->rel != source) return std::nullopt;
      if (quiet_holds(server->rel, in_.case_fold)) return std::nullopt;
      return MoveCandidate{Action::MoveLocal{source, server->rel}, q.rel, q.is_dir()};
    }
    if (moved_here == nullptr) return std::nullopt;
    // A case-only rename finds the item itself here, which does not make the target taken.
    const auto& by_lower_rel = remote_by_lower_rel();
    auto taken = by_lower_rel.find(model::lower_case(moved_here->rel));
    if (taken != by_lower_rel.end() && taken->second->id != q.item_id) return std::nullopt;
    if (quiet_holds(moved_here->rel, /*fold=*/true)) return std::nullopt;  // another item's, there too
    return MoveCandidate{Action::MoveRemote{q.item_id, q.rel, moved_here->rel}, q.rel, q.is_dir()};
  }

  const LocalEntry* find_moved_here(const BaseRow& q) {
    if (!q.file_id) return nullptr;
    const LocalEntry* entry = find(local_by_file_id_, *q.file_id);
    if (entry == nullptr || entry->is_dir != q.is_dir() || entry->rel == q.rel) return nullptr;
    if (base_rels().contains(entry->rel)) return nullptr;  // that path has a history of its own
    if (!same_file(q, *entry)) return nullptr;
    return entry;
  }

  const PlanInput& in_;
  std::optional<std::unordered_map<std::string, const LocalEntry*>> folded_;
  std::unordered_map<std::string_view, const LocalEntry*> local_by_rel_;
  std::unordered_map<std::string_view, const LocalEntry*> local_by_file_id_;
  std::unordered_map<std::string_view, const RemoteRow*> remote_by_id_;
  std::optional<std::unordered_map<std::string, const RemoteRow*>> remote_by_lower_rel_;
  std::optional<std::unordered_set<std::string_view>> base_rels_;
  std::optional<std::unordered_set<std::string>> quiet_folded_;  // built on first use
};

}  // namespace

std::vector<const BaseRow*> conflict_free_base_rows(std::span<const BaseRow> base) {
  std::vector<const BaseRow*> rows;
  rows.reserve(base.size());
  for (const BaseRow& row : base) {
    if (!row.conflict_id && !row.rel.empty()) rows.push_back(&row);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const BaseRow* a, const BaseRow* b) { return a->rel < b->rel; });
  return rows;
}

std::unordered_map<std::string, const LocalEntry*> index_by_folded_rel(std::span<const LocalEntry> local,
                                                                       bool case_fold) {
  std::unordered_map<std::string, const LocalEntry*> index;
  index.reserve(local.size());
  for (const LocalEntry& entry : local) {
    index[case_fold ? model::lower_case(entry.rel) : entry.rel] = &entry;
  }
  return index;
}

std::vector<std::pair<std::string, std::string>> folder_moves(std::span<const MoveCandidate> candidates) {
  std::vector<std::pair<std::string, std::string>> folders;
  for (const MoveCandidate& c : candidates) {
    if (c.base_is_dir) folders.emplace_back(c.base_rel, std::string(move_to(c.move)));
  }
  return folders;
}

void drop_covered_moves(std::vector<MoveCandidate>& candidates) {
  const auto folders = folder_moves(candidates);
  if (folders.empty()) return;
  // For each path that a folder move starts from or goes to: the base path of that move, or
  // several when more than one folder move names the path.
  struct Owner {
    std::string_view base;
    bool several = false;
  };
  std::unordered_map<std::string_view, Owner> owners;
  auto own = [&owners](std::string_view path, std::string_view base) {
    auto [it, fresh] = owners.try_emplace(path, Owner{base});
    if (!fresh && it->second.base != base) it->second.several = true;
  };
  for (const auto& [base, target] : folders) {
    own(base, base);
    own(target, base);
  }
  auto owned_by_other = [&owners](std::string_view path, std::string_view base) {
    auto it = owners.find(path);
    return it != owners.end() && (it->second.several || it->second.base != base);
  };
  // True when another folder move starts from or goes to `path` or one of its ancestors; the
  // empty path is an ancestor of every path.
  auto covered = [&](std::string_view path, std::string_view base) {
    if (owned_by_other({}, base) || owned_by_other(path, base)) return true;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (owned_by_other(path.substr(0, slash), base)) return true;
    }
    return false;
  };
  std::erase_if(candidates, [&](const MoveCandidate& c) {
    return covered(c.base_rel, c.base_rel) || covered(move_from(c.move), c.base_rel) ||
           covered(move_to(c.move), c.base_rel);
  });
}

std::vector<Action> plan_moves(const PlanInput& input) { return MovePlanner(input).run(); }

}  // namespace zunt::planner
