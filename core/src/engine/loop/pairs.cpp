// The pair run-time states: built at start-up, queued into by the handlers and the run loop.
#include <algorithm>

#include "engine/engine_state.hpp"

namespace zunt::engine {

namespace fs = std::filesystem;

// The pending list starts with the whole-pair path, so the first sync of a new pair compares
// everything. The ignore rules are read once here; the watcher handler replaces them when the
// ignore file itself changes.
PairRuntime new_pair_runtime(const config::PairConfig& pair) {
  PairRuntime runtime;
  runtime.config = pair;
  runtime.pending.push_back(whole_pair());
  runtime.ignore = std::make_shared<const ignore::IgnoreRules>(ignore::load_ignore_file(pair.local_path));
  runtime.canonical_root = canonical_root(pair.local_path);
  return runtime;
}

std::vector<PairRuntime> build_pair_runtimes(const std::vector<config::PairConfig>& pairs) {
  std::vector<PairRuntime> runtimes;
  runtimes.reserve(pairs.size());
  for (const config::PairConfig& pair : pairs) runtimes.push_back(new_pair_runtime(pair));
  return runtimes;
}

void queue_path(Engine& engine, std::string_view pair_id, model::PendingPath path) {
  queue_path(engine.pairs, pair_id, std::move(path));
}

// The resolved form of the pair's folder, given only when it differs from the configured one, as
// with a folder reached through a symlink. Watcher paths are tried against the configured folder
// first and then against this one. A folder that can't be resolved, a missing one included, gives
// nullopt too.
std::optional<fs::path> canonical_root(const fs::path& local_folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(local_folder, ec);
  if (ec) return std::nullopt;
  if (std::equal(canonical.begin(), canonical.end(), local_folder.begin(), local_folder.end()))
    return std::nullopt;
  return canonical;
}

}  // namespace zunt::engine
