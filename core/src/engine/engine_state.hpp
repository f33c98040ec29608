// The engine's state and the functions its own files share. Private to the engine module: its
// source files and its tests include it; other modules use engine.hpp.
//
// An Engine is used only from the main task (one thread); nothing in it locks except the shared
// pieces named on their fields. The watcher handler (`send_watch_batch`) is the one function here
// that runs on another thread, and it touches only the queue it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/api.hpp"
#include "config/config.hpp"
#include "engine/act/retry.hpp"
#include "engine/engine.hpp"
#include "engine/pair_runtime.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "engine/report/status.hpp"
#include "engine/sync/context.hpp"
#include "events/events.hpp"
#include "ignore/ignore.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "rt/rt.hpp"
#include "state/state.hpp"

namespace zunt::engine {

using WatchSender = rt::Sender<localfs::WatchBatch>;
using WatchReceiver = rt::Receiver<localfs::WatchBatch>;
using LiveSender = rt::Sender<events::LiveEvent>;
using LiveReceiver = rt::Receiver<events::LiveEvent>;

inline constexpr size_t kWatchQueueCapacity = 1024;
inline constexpr size_t kLiveQueueCapacity = 64;

// The receiving ends the run loop waits on; kept in the engine while the loop does not hold them.
struct EventQueues {
  WatchReceiver watch;
  LiveReceiver live;
};

class PairSyncer;

// The sync engine. Heap-held (EnginePtr) and never moved: `main_progress` holds a mutex.
struct Engine {
  rt::Runtime* runtime = nullptr;  // executors: main (this engine), workers (tasks, jobs), blocking pool
  // Raised by every push into the command, live-event and watcher queues: the run loop waits on it.
  std::shared_ptr<rt::WakeSignal> wake;

  std::optional<int64_t> last_sync;           // the last pass that left no work (ms since 1970)
  std::unique_ptr<localfs::Watcher> watcher;  // none when it could not be made
  config::AgentConfig config;                 // working copy; `paused` is the engine-wide pause
  api::ApiClient api;                         // copies go to the tasks and transfer jobs
  EngineOptions options;
  std::vector<PairRuntime> pairs;                      // configuration order, which is also the pass order
  std::vector<std::string> again_pairs;                // pairs deferred to their own turn in this pass
  std::deque<Activity> activity;                       // newest first, at most kActivityLimit
  std::vector<std::filesystem::path> watched_roots;    // the configured folders the watcher covers
  std::optional<std::string> current_pair;             // the pair whose sync the pass is running
  std::optional<std::string> side_pair;                // the pair a side pass syncs meanwhile
  std::chrono::steady_clock::time_point pair_started;  // side passes are paced from it
  state::StateDb db;                                   // the one connection to state.db
  RetryTable retries;                                  // (pair id, rel) -> when to try again
  rt::LatestSender<Status> status_tx;
  PassProgressTx pass_progress_tx;               // shared with transfer jobs
  TransferProgressTx transfer_progress_tx;       // shared with transfer jobs
  std::shared_ptr<std::atomic<bool>> interrupt;  // set by send_command, cleared by the run loop
  std::unordered_set<std::string> known_hashes;  // hashes the server holds, for the sync in progress
  MainProgress main_progress;                    // the transferring pair's saved progress (locked)
  std::optional<EventQueues> event_queues;       // created by the run loop
  uint64_t uploads = 0;
  uint64_t downloads = 0;
  uint64_t copies = 0;
  uint64_t part_size = 0;  // upload part size from the server info
  // The change feed's complete reads so far, and when the last one began: the server view holds
  // every change the server made before then. Deletions on the server are checked against them.
  uint64_t feed_reads = 0;
  std::chrono::steady_clock::time_point feed_read_began;
  SettleBatch settle_batch;
  // When status.json was last rewritten to show the pass's progress.
  std::optional<std::chrono::steady_clock::time_point> progress_status_written;
  bool pull_changes = true;
  bool online = false;
  // What took the engine offline last (its status is worded after it); looked at only while
  // `online` is false.
  std::optional<Error> offline_cause;
  bool signed_out = false;
  bool server_info_known = false;
  bool quick_transfers = false;
  // The open conflicts are still to be compared with the server's decisions: at the connection,
  // or, when that failed, once a pass gets through to the server.
  bool conflicts_unchecked = true;

  // What syncs a pair once its turn in a pass found its folders ready: the real pair sync, or a
  // test's stand-in that plays its result.
  std::shared_ptr<PairSyncer> syncer;

  // ---- fields added by the outcome, progress, retry, status and device-report code ----
  // ---- end of added fields ----
};

// ---- the engine-wide records and channels, as the engine reaches them ----

// push_activity on the engine's list. Changes nothing else: neither status.json nor the status.
inline void record_activity(Engine& engine, std::string_view pair, std::string_view rel, ActivityKind kind,
                            std::string text) {
  push_activity(engine.activity, pair, rel, kind, std::move(text));
}
// The pass progress on the engine's channel, slot and side pair (main task).
inline void publish_pass_progress(Engine& engine, std::optional<PassProgress> value) {
  publish_pass_progress(*engine.pass_progress_tx, engine.main_progress, engine.side_pair, std::move(value));
}
inline std::optional<PassProgress> main_pair_progress(Engine& engine) {
  return main_pair_progress(*engine.pass_progress_tx, engine.main_progress);
}
// When a side pair's sync ends: the current pair's saved progress, if any, is shown again.
inline void restore_main_progress(Engine& engine) {
  if (auto saved = take_main_progress(engine.main_progress)) engine.pass_progress_tx->send(std::move(*saved));
}

// ---- one pair's sync on the engine (loop/pass.cpp) ----

// What a pair's sync calls back up for, carried out on the engine: the side pass, the feed read,
// the status.json rewrite. Each call first folds what the sync noted for the pass into the engine.
class EngineServices final : public PassServices {
 public:
  explicit EngineServices(Engine& engine) : engine_(engine) {}
  asio::awaitable<zunt::Status> side_pass(PairSync& sync) override;
  std::optional<std::chrono::steady_clock::time_point> side_pass_due() const override;
  asio::awaitable<zunt::Status> read_feed(PairSync& sync) override;
  void progress_status_due() override;

 private:
  Engine& engine_;
};

// The context of one sync of the pair at `index` of `engine.pairs`, with the engine's services
// behind it, as a pass builds it for the pair's turn. Never moved: the context refers to the
// services beside it.
struct PairSyncOnEngine {
  PairSyncOnEngine(Engine& engine, size_t index);
  PairSyncOnEngine(const PairSyncOnEngine&) = delete;
  PairSyncOnEngine& operator=(const PairSyncOnEngine&) = delete;

  EngineServices services;
  PairSync sync;
};

// Hands what a sync noted for the pass to the engine: a wish for the change feed, a pair deferred
// to its own turn. Clears the notes.
void fold_pair_sync(Engine& engine, PairSync& sync);

// ---- pair runtimes (loop/pairs.cpp) ----

// A pair's run-time state at start: one whole-pair marker queued, its ignore rules loaded.
PairRuntime new_pair_runtime(const config::PairConfig& pair);
std::vector<PairRuntime> build_pair_runtimes(const std::vector<config::PairConfig>& pairs);
// Appends the path to the first pair with id `pair_id`; dropped when there is none.
void queue_path(Engine& engine, std::string_view pair_id, model::PendingPath path);

// The folder's canonical absolute form (links resolved), or none when it can't be resolved or
// equals the configured path component for component.
std::optional<std::filesystem::path> canonical_root(const std::filesystem::path& local_folder);

// ---- folder watcher (loop/watch.cpp) ----

// Refreshes every pair's canonical root, then keeps the running watcher when it already watches the
// configured folders in the same order; otherwise makes a new one whose batches go into `tx` and
// watches every pair's folder. Failures become "error" activities; never fails.
// The caller must be draining the queue, or have dropped its receiver, when an old watcher is
// replaced: stopping it waits for a delivery in progress.
void start_watcher(Engine& engine, WatchSender tx);

// Stops the watcher without a hang: a delivery blocked on the full queue `queue` is let through by
// emptying the queue (the batches are dropped: the caller rescans what they named) until the
// watcher has stopped.
void stop_watcher(Engine& engine);

// The watcher's handler, on its delivery thread: a blocking send that waits while the queue is
// full; a batch for a queue whose receiver is gone is dropped.
void send_watch_batch(WatchSender& tx, localfs::WatchBatch batch);

// ---- the run loop (loop/run.cpp), the connection and the passes ----

// May the pair sync now: queued paths, neither the engine nor the pair paused, no hold other than
// a missing local folder.
bool may_sync(const Engine& engine, const PairRuntime& pair);

// The smallest `due` of all retries, or none.
std::optional<std::chrono::steady_clock::time_point> earliest_retry_due(const RetryTable& retries);
// The keys of the retries due at `now`.
std::vector<RetryKey> take_due_retries(const RetryTable& retries, std::chrono::steady_clock::time_point now);
// At the deadline: due retries move `rearm` ahead and have their paths queued; offline asks for
// the change feed; pairs held for a missing folder that is back are queued whole.
void on_timer(Engine& engine);

// Connection: sign-in check, server listings, change feed, open conflicts, device report
// (loop/connect.cpp).
asio::awaitable<zunt::Status> connect(Engine& engine);
// Applies what the server decided about the conflicts still open here, and clears
// `conflicts_unchecked` unless the server could not be reached. Best effort: a failed request
// leaves them open until the resolution arrives as a live event or at the next connection.
asio::awaitable<void> reconcile_open_conflicts(Engine& engine);
// One pass over the pairs that may sync, after the change feed when it is due; never fails
// (loop/pass.cpp).
asio::awaitable<void> run_pass(Engine& engine);
// While the current pair's transfers run: syncs other pairs that may sync, at most once per
// side-pass interval and never nested. An error (interrupted, offline, signed out) must end the
// caller's sync (loop/pass.cpp).
asio::awaitable<zunt::Status> run_side_pass(Engine& engine);
// Marks the engine offline (signed out too for a 401 in the error's chain), with one "Offline: ..."
// note when it was online.
void go_offline(Engine& engine, const Error& error);
// Removes every occurrence of `pair_id` from `again`, keeping the order of the rest.
void drop_again_id(std::vector<std::string>& again, std::string_view pair_id);

// One pair's turn in a pass or side pass: its folders are checked (the local one there, the server
// one listed and still the folder the pair was made with), then `engine.syncer` brings the pair in
// step for its queued paths. The caller has set `current_pair` (or `side_pair` for a nested sync)
// and `pair_started`. Success also covers a pair put on hold or left waiting for its listing, and a
// sync deferred or cut short; an error ends the sync (for now it does nothing) (loop/pass.cpp).
asio::awaitable<zunt::Status> sync_pair(Engine& engine, size_t index);
// Applies the resolution of open conflict `conflict_id`: "computer" keeps this computer's version,
// "server" the server's, any other text both. Never fails: a missing conflict, row or pair ends it
// (loop/resolutions.cpp, as `reconcile_open_conflicts`).
void apply_conflict_resolution(Engine& engine, std::string_view conflict_id, std::string_view resolution);

// ---- what arrives between passes (loop/handlers.cpp) ----

// What a local path is, links followed: a folder that is not itself a link, something else, or
// gone (its metadata can't be read).
using localfs::PathKind;
PathKind folder_kind(const std::filesystem::path& path);

// Applies one command other than quit and rewrites status.json.
void handle_command(Engine& engine, Command command);
asio::awaitable<void> on_live_event(Engine& engine, events::LiveEvent event);
void on_watch_batch(Engine& engine, localfs::WatchBatch batch);
// Handles every queued watcher batch, then every queued live event, without waiting for more.
asio::awaitable<void> drain_event_queues(Engine& engine);

// ---- the device report (report/device_report.cpp) ----

// Spawns the periodic device-report task on the workers, with its own copies of what it needs.
rt::TaskHandle<void> spawn_device_report(Engine& engine);
// Sends one report now and waits for its answer (the last one, when the run loop leaves).
asio::awaitable<void> report_device(Engine& engine);

}  // namespace zunt::engine
