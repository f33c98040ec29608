// A whole engine for tests: an engine started over the pairs a test gives, on the runtime and in
// the scratch folder of RuntimeFixture (the server address points nowhere unless the test gives one).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/runtime_fixture.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

class EngineFixture : public RuntimeFixture {
 protected:
  void TearDown() override {
    contexts_.clear();
    started_.reset();  // the engine goes before the runtime it spawns on
    RuntimeFixture::TearDown();
  }

  // Starts the engine (kept in `started_`) and gives it.
  Engine& start(std::vector<config::PairConfig> pairs = {}, EngineOptions o = {},
                std::string server = "http://127.0.0.1:9") {
    if (o.state_dir.empty()) o = options();
    Result<StartedEngine> started =
        start_engine(*runtime_, settings(std::move(server), std::move(pairs)), "token", std::move(o));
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

  std::unique_ptr<StartedEngine> started_;
  std::vector<std::unique_ptr<PairSyncOnEngine>> contexts_;
};

}  // namespace zunt::engine
