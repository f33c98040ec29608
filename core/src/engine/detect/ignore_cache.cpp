// The comparison's ignore test, with build-output markers looked up once per comparison.
#include "engine/detect/ignore_cache.hpp"

#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

bool is_ignored_cached(const ignore::IgnoreRules& rules, std::string_view rel, bool is_dir,
                       IgnoreContext& context) {
  auto marker_counts = [&context](std::string_view marker_rel) {
    std::string key(marker_rel);
    if (auto hit = context.markers.find(key); hit != context.markers.end()) return hit->second;
    Result<std::filesystem::path> marker = localfs::local_path(context.local_folder, marker_rel);
    bool counts = marker && ignore::marker_on_disk(*marker);
    if (!counts) {
      Result<std::optional<model::Entry>> item =
          state::remote_by_path(context.db, model::server_path(context.server_folder, marker_rel));
      // A failed read answers as no marker for now but is not remembered, so the next test asks again.
      if (!item) return false;
      counts = item->has_value() && !(*item)->is_dir();
    }
    context.markers.emplace(std::move(key), counts);
    return counts;
  };
  return ignore::is_ignored_with(rules, rel, is_dir, marker_counts);
}

}  // namespace zunt::engine
