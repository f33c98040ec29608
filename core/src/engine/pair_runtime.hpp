// The run-time state of one pair beside its configuration: what it has queued for its next sync,
// why it waits, and the user's one-time words for it. The run loop owns the list of pairs; a pair's
// sync reads and queues into it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "ignore/ignore.hpp"
#include "model/model.hpp"

namespace zunt::engine {

// What the user chose for a pair held because its server folder is missing: bring the folder back
// from this computer ("restore ID") or take the deletion here too ("allow-deletes ID").
enum class MissingFolderChoice { None, Restore, AcceptDeletion };

struct PairRuntime {
  config::PairConfig config;
  std::optional<int64_t> last_sync;  // this pair's last sync that left no work (ms since 1970)
  std::optional<Hold> hold;
  std::vector<model::PendingPath> pending;  // queued for the next sync; one whole-pair marker at start
  // The local folder's canonical form when it differs from the configured one: watcher paths may
  // arrive under either.
  std::optional<std::filesystem::path> canonical_root;
  std::shared_ptr<const ignore::IgnoreRules> ignore;  // replaced whole when .zuntignore changes
  bool allow_deletes = false;                         // the user allowed the held server deletions
  bool restore = false;                               // the user asked to restore the held deletions
  // The user's word on a missing server folder, which the pair's next sync carries out.
  MissingFolderChoice missing_folder = MissingFolderChoice::None;
  // The server folder is being brought back from this computer: a file here and on the server with
  // other content keeps this computer's version, as in a first sync where it wins, until a sync of
  // the pair reaches its end.
  bool restoring_folder = false;
};

inline void push_pending(PairRuntime& pair, model::PendingPath path) {
  pair.pending.push_back(std::move(path));
}

// Appends the path to the first pair with id `pair_id`; dropped when there is none.
inline void queue_path(std::vector<PairRuntime>& pairs, std::string_view pair_id, model::PendingPath path) {
  auto pair =
      std::find_if(pairs.begin(), pairs.end(), [&](const PairRuntime& p) { return p.config.id == pair_id; });
  if (pair != pairs.end()) push_pending(*pair, std::move(path));
}

// The whole-pair marker.
inline model::PendingPath whole_pair() { return model::PendingPath{.rel = "", .exact = false}; }

}  // namespace zunt::engine
