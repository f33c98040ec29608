#include "engine/detect/local_look.hpp"

#include <algorithm>

#include "engine/detect/views.hpp"

namespace zunt::engine::detect {

// Looks at every path of the scope in the pair's folder. Touches neither the store nor the engine,
// so it may run on a thread of its own while the store is read.
LocalSide look_local(const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                     const std::vector<model::PendingPath>& scope) {
  LocalSide side;
  auto rel_of = [](const model::LocalEntry& e) -> const std::string& { return e.rel; };
  for (size_t i = 0; i < scope.size(); ++i) {
    const model::PendingPath& p = scope[i];
    if (p.exact) {
      if (std::optional<model::LocalEntry> e = localfs::stat_entry(pair.local_path, p.rel, rules)) {
        std::vector<model::LocalEntry> one;
        one.push_back(std::move(*e));
        absorb(std::move(one), side.local, side.local_at, rel_of);
      }
      continue;
    }
    if (zunt::Status s = localfs::scan_into(pair.local_path, p.rel, rules, side.scanned); !s) {
      side.failed.emplace(i, std::move(s.error()));
      return side;
    }
  }
  // In rel order, to be walked beside the store's rows. Each scan comes in rel order, so one scan
  // needs nothing more; the subtrees of several may interleave ("a b" sorts before "a/c"). The room
  // the rels' growth left unused is never written, so it costs no memory and is not given back.
  localfs::CompactScan& c = side.scanned;
  auto by_rel = [&c](const localfs::ScanItem& a, const localfs::ScanItem& b) { return c.rel(a) < c.rel(b); };
  const auto scans = std::ranges::count_if(scope, [](const model::PendingPath& p) { return !p.exact; });
  if (scans > 1 && !std::is_sorted(c.items.begin(), c.items.end(), by_rel))
    std::sort(c.items.begin(), c.items.end(), by_rel);
  return side;
}

}  // namespace zunt::engine::detect
