// What one pair's sync is given of the engine: references to the store, the API client, the
// executors, the pair and the list it lives in, the options, the retries, the activity list, the
// progress channels, the interrupt flag, the known hashes and the settle batch; the few values it
// hands back to the pass that ran it; and the services it calls back up for. The pass builds one
// for each pair's turn (loop/pass.cpp); change detection, the actions and the transfers take it
// in place of the whole engine.
//
// Used on the main task only, for as long as the one sync runs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/act/retry.hpp"
#include "engine/engine.hpp"
#include "engine/pair_runtime.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "rt/rt.hpp"
#include "state/state.hpp"

namespace zunt::engine {

struct PairSync;

// The write batch that settled actions share (act/record.hpp says when it commits). One per
// engine: a side pair's sync commits into the batch of the sync it runs within.
struct SettleBatch {
  bool open = false;
  size_t results = 0;                            // settled into it so far
  std::chrono::steady_clock::time_point opened;  // when it began
};

// What a pair's sync asks of the pass that runs it. The pass implements it over the engine; each
// call first hands the pass what the sync noted for it so far (`PairSync::pull_changes`).
class PassServices {
 public:
  virtual ~PassServices() = default;
  // While the sync waits on its transfers: syncs the other pairs that may sync, at most once per
  // side-pass interval and never nested. An error (interrupted, offline, signed out) must end the
  // sync.
  virtual boost::asio::awaitable<zunt::Status> side_pass(PairSync& sync) = 0;
  // When the next side pass may run; none while none may (no current pair, or a side pair's sync
  // is the one asking).
  virtual std::optional<std::chrono::steady_clock::time_point> side_pass_due() const = 0;
  // Reads the server's change feed now (a deletion on the server checks the view first).
  virtual boost::asio::awaitable<zunt::Status> read_feed(PairSync& sync) = 0;
  // Rewrites status.json when the progress has not been shown there for a while.
  virtual void progress_status_due() = 0;
};

struct PairSync {
  state::StateDb& db;
  api::ApiClient& api;             // copies go to the transfer jobs
  rt::Runtime* runtime = nullptr;  // executors: workers (jobs) and the blocking pool
  const EngineOptions& options;
  const config::AgentConfig& config;  // the transfer order and this device's name
  // Every pair: a download may copy a file another pair holds. Looked up again after each wait, as
  // a command may change the list meanwhile.
  std::vector<PairRuntime>& pairs;
  const size_t index;             // of the pair being synced in `pairs`
  const config::PairConfig pair;  // its configuration when the sync began; the actions read it here
  RetryTable& retries;
  std::deque<Activity>& activity;
  PassProgressTx pass_progress_tx;          // shared with transfer jobs
  TransferProgressTx transfer_progress_tx;  // shared with transfer jobs
  MainProgress& main_progress;
  const std::optional<std::string>& side_pair;  // the pair a side pass syncs, when one does
  std::shared_ptr<std::atomic<bool>> interrupt;
  std::unordered_set<std::string>& known_hashes;  // hashes the server holds, for this sync
  SettleBatch& settle_batch;
  const bool& quick_transfers;
  const uint64_t& part_size;  // upload part size from the server info
  // The change feed's complete reads so far and when the last one began.
  const uint64_t& feed_reads;
  const std::chrono::steady_clock::time_point& feed_read_began;
  uint64_t& uploads;
  uint64_t& downloads;
  uint64_t& copies;
  PassServices& services;

  // What the sync hands back to the pass.
  bool pull_changes = false;  // read the server's change feed before the next plan
  bool deferred = false;      // the pair waits for its own turn at the end of the pass

  PairRuntime& pair_runtime() { return pairs[index]; }
};

// The engine-wide records and channels, as a sync reaches them.
inline void record_activity(PairSync& sync, std::string_view pair, std::string_view rel, ActivityKind kind,
                            std::string text) {
  push_activity(sync.activity, pair, rel, kind, std::move(text));
}
inline void publish_pass_progress(PairSync& sync, std::optional<PassProgress> value) {
  publish_pass_progress(*sync.pass_progress_tx, sync.main_progress, sync.side_pair, std::move(value));
}
inline std::optional<PassProgress> main_pair_progress(PairSync& sync) {
  return main_pair_progress(*sync.pass_progress_tx, sync.main_progress);
}
inline void queue_path(PairSync& sync, std::string_view pair_id, model::PendingPath path) {
  queue_path(sync.pairs, pair_id, std::move(path));
}

}  // namespace zunt::engine
