// The comparison's cached ignore test: the pair's ignore rules, with each build-output marker looked
// up in the server view at most once per comparison.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ignore/ignore.hpp"
#include "state/state.hpp"

namespace zunt::engine {

// Answers of build-output markers for one comparison of a pair's scope: marker rel to whether it
// counts. Made empty per comparison; used from one thread.
using MarkerCache = std::unordered_map<std::string, bool>;

// What the cached ignore test needs of the comparison it serves.
struct IgnoreContext {
  const std::filesystem::path& local_folder;  // the pair's local folder
  std::string_view server_folder;             // the pair's server folder
  state::StateDb& db;
  MarkerCache& markers;
};

// `ignore::is_ignored`, except that a build-output marker also counts when the server view holds
// a file at its server path, and each marker is looked up at most once per comparison.
bool is_ignored_cached(const ignore::IgnoreRules& rules, std::string_view rel, bool is_dir,
                       IgnoreContext& context);

}  // namespace zunt::engine
