#include "engine/detect/ignored.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "engine/detect/ignore_cache.hpp"
#include "engine/detect/scope.hpp"
#include "state/state.hpp"

namespace zunt::engine::detect {

namespace {

constexpr std::string_view kLogTarget = "zunt_sync_core::engine";

}  // namespace

// Forgets the base of paths that the ignore rules now exclude and drops them, and ignored server
// rows, from the views.
zunt::Status drop_ignored(PairSync& sync, const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                          Views& v) {
  MarkerCache markers;
  IgnoreContext context{pair.local_path, pair.remote_path, sync.db, markers};
  std::vector<std::string> ignored;
  for (size_t i = 0; i < v.base.size(); ++i) {
    const model::BaseRow& row = v.base[i];
    if (v.scanned_and_kept(i)) continue;
    if (is_ignored_cached(rules, row.rel, row.is_dir(), context)) ignored.push_back(row.rel);
  }
  if (!ignored.empty()) {
    std::vector<std::string> sorted = ignored;
    std::sort(sorted.begin(), sorted.end());
    const std::string* last = nullptr;
    for (const std::string& rel : sorted) {
      if (last != nullptr && at_or_under(rel, *last)) continue;
      if (zunt::Status s = state::forget_base_subtree(sync.db, pair.id, rel); !s) return s;
      last = &rel;
    }
    log::event(kLogTarget, log::Level::info, "ignored now: left alone on the server and no longer synced",
               {{"pair", pair.id}, {"items", std::to_string(ignored.size())}});
    std::unordered_set<std::string> gone(ignored.begin(), ignored.end());
    std::erase_if(v.base, [&](const model::BaseRow& row) { return gone.contains(row.rel); });
    v.base_at.clear();
    for (size_t i = 0; i < v.base.size(); ++i) v.base_at.emplace(v.base[i].rel, i);
    v.match();
  }
  // The base row at a server row's rel: known from other_ends while no base row was dropped.
  auto base_at_rel = [&](size_t j) -> const model::BaseRow* {
    if (ignored.empty() && v.base_of_remote[j] != Views::kNone) return &v.base[v.base_of_remote[j]];
    const auto b = v.base_at.find(v.remote[j].rel);
    return b == v.base_at.end() ? nullptr : &v.base[b->second];
  };
  size_t kept = 0;
  for (size_t j = 0; j < v.remote.size(); ++j) {
    const model::RemoteRow& row = v.remote[j];
    // A kept base row at the same rel and of the same kind passed this very test already, or
    // needed none.
    const model::BaseRow* base = base_at_rel(j);
    const bool keep = (base != nullptr && base->is_dir() == row.is_dir()) ||
                      !is_ignored_cached(rules, row.rel, row.is_dir(), context);
    if (!keep) continue;
    if (kept != j) v.remote[kept] = std::move(v.remote[j]);
    ++kept;
  }
  v.remote.resize(kept);
  // Positions have moved: the look-ups by position are stale from here on.
  v.remote_at.clear();
  v.base_of_remote.clear();
  return {};
}

}  // namespace zunt::engine::detect
