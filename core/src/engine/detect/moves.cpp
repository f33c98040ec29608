#include "engine/detect/moves.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/detect/scope.hpp"
#include "engine/detect/store_read.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine::detect {

namespace {

bool in_scope(const std::vector<model::PendingPath>& scope, std::string_view rel) {
  for (const model::PendingPath& p : scope) {
    if (lies_in(rel, p)) return true;
  }
  return false;
}

}  // namespace

// The paths outside the scope where the other ends of moves lie. Fills in the file identity of
// every local entry that has no base row, and adds to `inside` the other ends that lie in the scope.
std::vector<model::PendingPath> other_ends(PairSync& sync, const config::PairConfig& pair, Views& v,
                                           const std::vector<model::PendingPath>& scope,
                                           std::vector<std::string>& inside) {
  std::vector<model::PendingPath> extra;
  auto consider = [&](std::string rel, bool exact) {
    if (!in_scope(scope, rel)) {
      extra.push_back(model::PendingPath{std::move(rel), exact});
    } else {
      inside.push_back(std::move(rel));
    }
  };
  // A pair that never synced an item, as on its first sync, has no base row that a local item could
  // have moved from: the items need neither their identity (the move planner only looks for the
  // identities of base rows) nor a look-up each. A failed read looks them up all the same.
  const Result<bool> has_base = state::pair_has_base(sync.db, pair.id);
  const bool none_moved_here = has_base && !*has_base;
  for (size_t j = 0; j < v.local.size() && !none_moved_here; ++j) {
    model::LocalEntry& e = v.local[j];
    if (v.base_of_local[j] != Views::kNone) continue;
    e.file_id = localfs::file_identity(pair.local_path, e.rel);
    if (!e.file_id) continue;
    if (Result<std::optional<model::BaseRow>> row = state::base_by_file_id(sync.db, pair.id, *e.file_id);
        row && *row) {
      consider((*row)->rel, !(*row)->is_dir());
    }
  }
  // Server rows whose item some base row holds; the others may have moved here from elsewhere.
  std::vector<bool> known_item(v.remote.size(), false);
  v.base_of_remote.assign(v.remote.size(), Views::kNone);
  for (size_t i = 0; i < v.base.size(); ++i) {
    const model::BaseRow& row = v.base[i];
    const auto hit = v.remote_at.find(row.item_id);
    if (hit != v.remote_at.end()) known_item[hit->second] = true;
    if (row.item_id.empty()) continue;
    std::optional<std::string> rel;
    bool is_file = false;
    // The collected server rows answer most of these without a query.
    if (hit != v.remote_at.end()) {
      const model::RemoteRow& r = v.remote[hit->second];
      if (r.rel == row.rel) {
        v.base_of_remote[hit->second] = i;
      } else {
        rel = r.rel;
        is_file = !r.is_dir();
      }
    } else if (Result<std::optional<model::Entry>> item = state::remote_by_id(sync.db, row.item_id);
               item && *item) {
      rel = model::rel_of_server_path(pair.remote_path, (*item)->path);
      is_file = !(*item)->is_dir();
    }
    if (rel && !rel->empty() && *rel != row.rel) consider(std::move(*rel), is_file);
  }
  for (size_t j = 0; j < v.remote.size(); ++j) {
    if (known_item[j]) continue;
    const model::RemoteRow& r = v.remote[j];
    if (Result<std::optional<model::BaseRow>> row = state::base_by_item_id(sync.db, pair.id, r.id);
        row && *row) {
      consider((*row)->rel, !(*row)->is_dir());
    }
  }
  return extra;
}

// Makes the quiet paths among `rels` (other ends of moves inside the scope) whole again: the move
// planner needs their rows.
zunt::Status unquiet(PairSync& sync, const config::PairConfig& pair,
                     const std::vector<model::PendingPath>& scope, std::vector<std::string>& rels, Views& v) {
  if (rels.empty() || v.quiet.empty()) return {};
  std::sort(rels.begin(), rels.end());
  std::vector<std::string_view> back;
  for (const std::string& rel : rels) {
    const auto at =
        std::lower_bound(v.quiet.begin(), v.quiet.end(), rel,
                         [](const planner::QuietPath& q, std::string_view r) { return q.rel < r; });
    if (at != v.quiet.end() && at->rel == rel && (back.empty() || back.back() != at->rel))
      back.push_back(at->rel);
  }
  if (back.empty()) return {};
  if (zunt::Status s = read_back(sync, pair, scope, back, v); !s) return s;
  // The local item of a quiet path is its base row's kind, size and time.
  std::vector<model::LocalEntry> local;
  for (std::string_view rel : back) {
    const auto row = v.base_at.find(std::string(rel));
    if (row == v.base_at.end()) continue;
    const model::BaseRow& b = v.base[row->second];
    local.push_back(b.is_dir() ? model::LocalEntry{.rel = b.rel, .is_dir = true}
                               : model::LocalEntry{.rel = b.rel, .size = b.size, .mtime = b.mtime});
  }
  std::erase_if(v.quiet, [&](const planner::QuietPath& q) {
    return std::binary_search(back.begin(), back.end(), q.rel);
  });
  v.add(std::move(local));
  v.match();
  v.base_of_remote.resize(v.remote.size(), Views::kNone);
  return {};
}

}  // namespace zunt::engine::detect
