#include "engine/detect/quiet_join.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace zunt::engine::detect {

namespace {

// True when `rel` lies at or under one of the folders `unreadable` holds.
bool at_or_under_any(std::string_view rel, const std::unordered_set<std::string_view>& unreadable) {
  if (unreadable.empty()) return false;
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    if (unreadable.contains(rel.substr(0, end))) return true;
    if (end == std::string_view::npos) return false;
  }
}

}  // namespace

// Walks the scanned items and the agreed paths side by side, both in rel order: an item that
// matches its agreed path (same kind, and for a file the base's size and time) makes a quiet path,
// unless it lies in a folder that could not be listed; every other item goes into `v` whole, and
// every other agreed path's rows are read back whole.
zunt::Status join(PairSync& sync, const config::PairConfig& pair,
                  const std::vector<model::PendingPath>& scope, localfs::CompactScan&& scanned,
                  Agreed&& agreed, Views& v) {
  localfs::CompactScan& a = agreed.rows;
  auto by_rel = [&a](const localfs::ScanItem& x, const localfs::ScanItem& y) { return a.rel(x) < a.rel(y); };
  // Each subtree's rows come in order; the subtrees of several scope paths may interleave.
  if (!std::is_sorted(a.items.begin(), a.items.end(), by_rel))
    std::sort(a.items.begin(), a.items.end(), by_rel);
  std::sort(agreed.stray.begin(), agreed.stray.end());
  const std::unordered_set<std::string_view> unreadable(scanned.unreadable.begin(), scanned.unreadable.end());
  // The quiet paths point into the scan's rels, which the comparison keeps.
  v.quiet_text = std::make_shared<const std::string>(std::move(scanned.rels));
  const std::string_view text = *v.quiet_text;
  auto rel_of = [text](const localfs::ScanItem& item) { return text.substr(item.rel_at, item.rel_size); };
  auto entry_of = [&](const localfs::ScanItem& item) {
    return model::LocalEntry{
        .rel = std::string(rel_of(item)), .size = item.size, .mtime = item.mtime, .is_dir = item.is_dir};
  };

  std::vector<model::LocalEntry> local;
  std::vector<std::string_view> back;
  v.quiet.reserve(std::min(scanned.items.size(), a.items.size()));
  size_t i = 0;
  size_t j = 0;
  while (i < scanned.items.size() || j < a.items.size()) {
    const std::string_view here = i < scanned.items.size() ? rel_of(scanned.items[i]) : std::string_view();
    const std::string_view there = j < a.items.size() ? a.rel(a.items[j]) : std::string_view();
    const int order = i == scanned.items.size() ? 1 : j == a.items.size() ? -1 : here.compare(there);
    if (order < 0) {
      local.push_back(entry_of(scanned.items[i++]));
      continue;
    }
    if (order > 0) {
      back.push_back(there);
      ++j;
      continue;
    }
    const localfs::ScanItem& item = scanned.items[i++];
    const localfs::ScanItem& row = a.items[j++];
    const bool quiet = item.is_dir == row.is_dir &&
                       (item.is_dir || (item.size == row.size && item.mtime == row.mtime)) &&
                       !std::binary_search(agreed.stray.begin(), agreed.stray.end(), there) &&
                       !at_or_under_any(here, unreadable);
    if (quiet) {
      v.quiet.push_back(planner::QuietPath{here, item.is_dir});
    } else {
      local.push_back(entry_of(item));
      back.push_back(there);
    }
  }
  // With nothing quiet, as on a pair's first sync, no view points into the scan's rels: each
  // local entry holds its own.
  if (v.quiet.empty()) v.quiet_text.reset();
  v.add(std::move(local));
  v.unreadable = std::move(scanned.unreadable);
  v.parts = std::move(scanned.parts);
  return read_back(sync, pair, scope, back, v);
}

}  // namespace zunt::engine::detect
