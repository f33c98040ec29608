// The sync engine: the parts built so far are the pair run-time states, the activity list, the
// folder watcher's start and handler, and the comparison's cached ignore test.
//
// An Engine is used only from the main task (one thread); nothing here locks. The watcher handler
// (`send_watch_batch`) is the one function that runs on another thread, and it touches only the
// queue it was given.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "ignore/ignore.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "rt/rt.hpp"

namespace zunt::state {
class StateDb;
}

namespace zunt::engine {

// One entry of the activity list; fields in the order status.json shows them.
struct Activity {
  int64_t at = 0;    // milliseconds since 1970-01-01 UTC
  std::string pair;  // empty when the entry concerns no pair
  std::string rel;   // empty for the pair as a whole or when there is no pair
  std::string kind;  // "info", "error", "up", "down", "move", "delete", "trash" or "conflict"
  std::string text;
};

// The run-time state of one pair beside its configuration.
struct PairRuntime {
  config::PairConfig config;
  std::vector<model::PendingPath> pending;  // queued for the next sync; one whole-pair marker at start
  // The local folder's canonical form when it differs from the configured one: watcher paths may
  // arrive under either.
  std::optional<std::filesystem::path> canonical_root;
  std::shared_ptr<const ignore::IgnoreRules> ignore;  // replaced whole when .zuntignore changes
  bool allow_deletes = false;
  bool restore = false;
};

// The engine object, as far as it is built.
struct Engine {
  std::vector<PairRuntime> pairs;                    // configuration order, which is also the pass order
  std::deque<Activity> activity;                     // newest first, at most kActivityLimit
  std::unique_ptr<localfs::Watcher> watcher;         // none when it could not be made
  std::vector<std::filesystem::path> watched_roots;  // the configured folders it watches
  localfs::WatcherOptions watcher_options;           // the real debounce unless a test shrinks it
};

inline constexpr size_t kActivityLimit = 200;

using WatchSender = rt::Sender<localfs::WatchBatch>;

// A pair's run-time state at start: one whole-pair marker queued, its ignore rules loaded.
PairRuntime new_pair_runtime(const config::PairConfig& pair);

// Puts an entry stamped now at the front of the activity list (dropping the oldest beyond the
// limit) and logs it at level info. Never fails.
void record_activity(Engine& engine, std::string_view pair, std::string_view rel, std::string_view kind,
                     std::string text);

// The folder's canonical absolute form (links resolved), or none when it can't be resolved or
// equals the configured path component for component.
std::optional<std::filesystem::path> canonical_root(const std::filesystem::path& local_folder);

// Refreshes every pair's canonical root, then keeps the running watcher when it already watches the
// configured folders in the same order; otherwise makes a new one (400 ms debounce) whose batches
// go into `tx` and watches every pair's folder. Failures become "error" activities; never fails.
// The caller must be draining the queue, or have dropped its receiver, when an old watcher is
// replaced: stopping it waits for a delivery in progress.
void start_watcher(Engine& engine, WatchSender tx);

// The watcher's handler, on its delivery thread: a blocking send that waits while the queue is
// full; a batch for a queue whose receiver is gone is dropped.
void send_watch_batch(WatchSender& tx, localfs::WatchBatch batch);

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
