// One pair's sync without an engine: a SyncRig owns everything a sync's context refers to (the
// store, an API client, the options, the pairs, the retries, the activity list, the progress
// channels, the interrupt flag, the known hashes, the settle batch) and a stand-in for the pass's
// services, and hands out contexts over them. SyncFixture starts one against the test server.
//
// Tests of change detection, the actions, the transfers and the pair sync use it, so that they
// neither build an engine nor see its state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/api.hpp"
#include "config/config.hpp"
#include "engine/act/retry.hpp"
#include "engine/pair_runtime.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "engine/runtime_fixture.hpp"
#include "engine/sync/context.hpp"
#include "rt/rt.hpp"
#include "state/state.hpp"
#include "support/fake_server.hpp"

namespace zunt::engine {

class SyncRig {
 public:
  // Opens the store in `options.state_dir` and a client of `server_url` signed in with `token`;
  // each pair gets its run-time state as at an engine's start (the whole pair queued, its ignore
  // rules loaded).
  static Result<std::unique_ptr<SyncRig>> open(rt::Runtime& runtime, config::AgentConfig config,
                                               std::string token, EngineOptions options);
  ~SyncRig();
  SyncRig(const SyncRig&) = delete;
  SyncRig& operator=(const SyncRig&) = delete;

  // A new context of a sync of the pair at `index`, as a pass makes one for the pair's turn; kept
  // as long as the rig.
  PairSync& sync(size_t index = 0);
  // Syncs the pair at `index` with the real pair sync, then takes what it noted for the pass.
  boost::asio::awaitable<zunt::Status> sync_pair(size_t index = 0);
  // Takes what a sync noted for the pass: the wish for the change feed, the pair deferred.
  void fold(PairSync& sync);
  // Brings the server view up to date as a complete read of the change feed would: every pair's
  // server folder is listed anew and its rows replace the old ones; counts as a feed read.
  boost::asio::awaitable<zunt::Status> read_view();

  // What a context refers to; named as the engine names them.
  rt::Runtime* runtime = nullptr;
  state::StateDb db;
  api::ApiClient api;
  EngineOptions options;
  config::AgentConfig config;
  std::vector<PairRuntime> pairs;
  RetryTable retries;
  std::deque<Activity> activity;
  PassProgressTx pass_progress_tx;
  TransferProgressTx transfer_progress_tx;
  MainProgress main_progress;
  std::optional<std::string> side_pair;
  std::shared_ptr<std::atomic<bool>> interrupt = std::make_shared<std::atomic<bool>>(false);
  std::unordered_set<std::string> known_hashes;
  SettleBatch settle_batch;
  bool quick_transfers = false;
  uint64_t part_size = 0;
  uint64_t feed_reads = 0;
  std::chrono::steady_clock::time_point feed_read_began;
  uint64_t uploads = 0;
  uint64_t downloads = 0;
  uint64_t copies = 0;

  // What the pass stand-in was told and answers.
  bool pull_changes = false;             // a sync asked for the change feed
  std::vector<std::string> again_pairs;  // pairs a sync deferred to their own turn
  size_t side_passes = 0;                // side passes asked for
  size_t status_rewrites = 0;            // status.json rewrites asked for
  // When a side pass is due (none: never), and what one answers.
  std::optional<std::chrono::steady_clock::time_point> side_pass_due;
  zunt::Status side_pass_result;

 private:
  class Services;
  SyncRig(state::StateDb db, api::ApiClient api);

  std::unique_ptr<Services> services_;
  std::vector<std::unique_ptr<PairSync>> contexts_;
};

// The server view's paths, sorted.
std::vector<std::string> server_view_paths(state::StateDb& db);

// A rig against the test server, with a signed-in account.
class SyncFixture : public RuntimeFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the rig (kept in `rig_`) over `pairs` against the test server with a valid token.
  SyncRig& start_online(std::vector<config::PairConfig> pairs, EngineOptions o = {});
  // Opens the rig over `pairs` against a server address that points nowhere.
  SyncRig& start(std::vector<config::PairConfig> pairs = {}, EngineOptions o = {});

  test::FakeServer server_;
  std::string token_;
  std::unique_ptr<SyncRig> rig_;

 private:
  SyncRig& open(std::string server, std::string token, std::vector<config::PairConfig> pairs,
                EngineOptions o);
};

}  // namespace zunt::engine
