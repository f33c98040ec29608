// A whole engine for tests: a runtime of its own, a scratch state folder, and an engine started
// over the pairs a test gives (the server address points nowhere unless the test gives one).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace zunt::engine {

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    Result<std::unique_ptr<rt::Runtime>> built = rt::Runtime::build(2, 2);
    ASSERT_TRUE(built) << built.error().to_string();
    runtime_ = std::move(*built);
  }
  void TearDown() override {
    contexts_.clear();
    started_.reset();  // the engine goes before the runtime it spawns on
    if (runtime_) runtime_->shutdown();
  }

  // A pair with id `id` over the local folder `local` (not created here) and the server folder "/id".
  static config::PairConfig pair(const std::string& id, const std::filesystem::path& local) {
    config::PairConfig c;
    c.id = id;
    c.local_path = local;
    c.remote_path = "/" + id;
    return c;
  }

  // The options of an engine whose state folder is `dir_/state`, with every wait shrunk.
  EngineOptions options() const {
    EngineOptions o = new_engine_options(dir_ / "state");
    o.settle = std::chrono::milliseconds(5);
    o.watcher.debounce = std::chrono::milliseconds(50);
    o.watcher.max_delay = std::chrono::milliseconds(200);
    return o;
  }

  // Starts the engine (kept in `started_`) and gives it.
  Engine& start(std::vector<config::PairConfig> pairs = {}, EngineOptions o = {},
                std::string server = "http://127.0.0.1:9") {
    if (o.state_dir.empty()) o = options();
    config::AgentConfig settings;
    settings.server_url = std::move(server);
    settings.device_id = "d1";
    settings.device_name = "Test PC";
    settings.pairs = std::move(pairs);
    Result<StartedEngine> started = start_engine(*runtime_, std::move(settings), "token", std::move(o));
    EXPECT_TRUE(started) << started.error().to_string();
    started_ = std::make_unique<StartedEngine>(std::move(*started));
    return *started_->engine;
  }

  // The context of a sync of the pair at `index`, as a pass builds it for the pair's turn; kept
  // until the test ends.
  PairSync& sync_of(Engine& engine, size_t index = 0) {
    contexts_.push_back(std::make_unique<PairSyncOnEngine>(engine, index));
    return contexts_.back()->sync;
  }

  // Runs `task` on the runtime's main task until it ends.
  template <class T>
  rt::Outcome<T> block_on(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  zunt::test_support::TempDir temp_{"zunt-engine"};
  std::filesystem::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<StartedEngine> started_;
  std::vector<std::unique_ptr<PairSyncOnEngine>> contexts_;
};

}  // namespace zunt::engine
