// What every engine test stands on: a runtime of its own, a scratch folder, the options of an engine
// whose state folder lies in it with every wait shrunk, and helpers to make pairs and local files.
// Knows nothing of the engine's own state, so that tests of one pair's sync need not see it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "localfs/localfs.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace zunt::engine {

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    Result<std::unique_ptr<rt::Runtime>> built = rt::Runtime::build(2, 2);
    ASSERT_TRUE(built) << built.error().to_string();
    runtime_ = std::move(*built);
  }
  void TearDown() override {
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

  // The settings of device "d1" ("Test PC") with the server at `server` and `pairs`.
  static config::AgentConfig settings(std::string server, std::vector<config::PairConfig> pairs) {
    config::AgentConfig c;
    c.server_url = std::move(server);
    c.device_id = "d1";
    c.device_name = "Test PC";
    c.pairs = std::move(pairs);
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

  // Runs `task` on the runtime's main task until it ends.
  template <class T>
  rt::Outcome<T> block_on(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // The local folder `name` below the scratch folder, created.
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p);
    return p;
  }

  // Writes `content` to `path` (folders created) and sets its modification time to `mtime_ms`.
  static void write_file(const std::filesystem::path& path, const std::string& content,
                         int64_t mtime_ms = 1'600'000'000'000) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_TRUE(localfs::set_mtime(path, mtime_ms));
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zunt::test_support::TempDir temp_{"zunt-engine"};
  std::filesystem::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
};

}  // namespace zunt::engine
