// An engine talking to the test server: a signed-in account, a scratch folder for the pairs'
// local folders and helpers to write local files and read the store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_fixture.hpp"
#include "engine/sync/pair_sync.hpp"
#include "engine/sync_fixture.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"
#include "support/fake_server.hpp"

namespace zunt::engine {

inline const bool kProxiesUnset = test::unset_proxy_environment();

// A pair sync played by a test, so that the routing of a pair sync's result can be shown without
// building each failure for real.
class PlayedSync final : public PairSyncer {
 public:
  using Play = std::function<asio::awaitable<zunt::Status>(PairSync&)>;
  explicit PlayedSync(Play play) : play_(std::move(play)) {}
  asio::awaitable<zunt::Status> sync(PairSync& context) override { co_return co_await play_(context); }

 private:
  Play play_;
};

class ViewFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    server_.add_user("ann", "secret");
    token_ = server_.issue_token("ann");
  }

  // Starts an engine over `pairs` that talks to the test server with a valid token.
  Engine& start_online(std::vector<config::PairConfig> pairs) {
    EngineOptions o = options();
    o.trash_dir = dir_ / "trash";
    Result<StartedEngine> started =
        start_engine(*runtime_, settings(server_.base_url(), std::move(pairs)), token_, std::move(o));
    EXPECT_TRUE(started) << started.error().to_string();
    started_ = std::make_unique<StartedEngine>(std::move(*started));
    return *started_->engine;
  }

  // The server view's paths, sorted.
  std::vector<std::string> view_paths(Engine& engine) { return server_view_paths(engine.db); }

  // A meta value; none when missing (a failed read fails the test).
  static std::optional<std::string> meta(Engine& engine, std::string_view key) {
    Result<std::optional<std::string>> value = state::get_meta(engine.db, key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  test::FakeServer server_;
  std::string token_;
};

}  // namespace zunt::engine
