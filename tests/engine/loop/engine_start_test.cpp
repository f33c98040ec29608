// Engine start-up, commands sent to it and the interrupt flag.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "engine/engine_fixture.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using EngineStartTest = EngineFixture;

// The folder of "gone" is never made, yet the pair starts without a hold. A missing folder is
// found when the pair syncs, not at start-up.
TEST_F(EngineStartTest, EveryPairStartsWithOneWholePairMarkerAndTheEngineWantsTheChangeFeed) {
  fs::create_directories(dir_ / "docs");
  // Written before the start, which reads the ignore rules: the a.tmp check below depends on it.
  std::ofstream(dir_ / "docs" / ".zuntignore") << "*.tmp\n";
  Engine& engine = start({pair("docs", dir_ / "docs"), pair("gone", dir_ / "gone")});

  EXPECT_TRUE(fs::is_regular_file(dir_ / "state" / "state.db"));  // the folder was made with its parent
  ASSERT_EQ(2u, engine.pairs.size());
  EXPECT_EQ("docs", engine.pairs[0].config.id);  // configuration order
  for (const PairRuntime& p : engine.pairs) {
    EXPECT_EQ(std::vector{whole_pair()}, p.pending);
    EXPECT_FALSE(p.hold);
  }
  EXPECT_TRUE(ignore::is_ignored(*engine.pairs[0].ignore, "a.tmp", false));
  EXPECT_TRUE(engine.pull_changes);
  EXPECT_FALSE(engine.online || engine.signed_out || engine.server_info_known || engine.quick_transfers);
  EXPECT_FALSE(engine.interrupt->load());
  EXPECT_EQ(OverallState::Starting, started_->handle.status.get().state);
  EXPECT_EQ(std::nullopt, started_->handle.pass_progress.get());
}

TEST_F(EngineStartTest, ANoPairConfigurationStartsAnEmptyEngine) { EXPECT_TRUE(start().pairs.empty()); }

TEST_F(EngineStartTest, StartUpFailures) {
  std::ofstream(dir_ / "file") << "x";
  // A folder sits where the database file belongs, so the state folder itself is fine and only
  // opening the database fails.
  fs::create_directories(dir_ / "db-is-a-folder" / "state.db");
  struct Case {
    const char* name;
    fs::path state;
    std::string first;  // how the outermost message begins
  };
  const std::vector<Case> kCases = {
      // A file-system error without a context of its own.
      {"state folder blocked by a file", dir_ / "file" / "state", "Not a directory"},
      {"state.db unusable", dir_ / "db-is-a-folder", "opening the state database"},
  };
  for (const Case& c : kCases) {
    config::AgentConfig settings;
    settings.server_url = "http://127.0.0.1:9";
    Result<StartedEngine> started = start_engine(*runtime_, settings, "t", new_engine_options(c.state));
    ASSERT_FALSE(started) << c.name;
    // message() gives the outermost link of the error chain, while to_string() gives the whole
    // chain for the failure text.
    EXPECT_TRUE(started.error().message().starts_with(c.first))
        << c.name << ": " << started.error().to_string();
  }
}

// A run cut off between writing status.json's temporary file and renaming it leaves that file;
// the next start removes it, unless the state folder lies in a pair's folder, which only the sync
// changes.
TEST_F(EngineStartTest, StartingRemovesStatusFilesThatCutOffWritesLeftOutsideEveryPair) {
  const std::string stale = "status.json.0123456789abcdef.tmp";
  const std::string earlier = "status.json.0123abcd.tmp";        // left by an earlier version
  const std::string fresh = "status.json.89abcdef01234567.tmp";  // a write that may be under way
  // Twelve hex digits, where the two names that get removed have sixteen and eight.
  const std::string other = "status.json.0123abcd0123.tmp";      // not the status writer's shape
  struct Case {
    const char* name;
    fs::path state;
    fs::path pair_folder;
    bool removed;
  };
  const std::vector<Case> kCases = {
      {"state folder of its own", dir_ / "a" / "state", dir_ / "a" / "docs", true},
      {"state folder inside a pair", dir_ / "b" / "docs" / "state", dir_ / "b" / "docs", false},
      {"state folder is a pair's folder", dir_ / "c" / "docs", dir_ / "c" / "docs", false},
      {"inside a pair through a link", dir_ / "d" / "via" / "state", dir_ / "d" / "docs", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.state == dir_ / "d" / "via" / "state") {  // the last case
      ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
      // The link needs its target first. The state folder made through "via" further down then
      // really lies inside docs, which a comparison of the path texts alone would miss.
      fs::create_directories(dir_ / "d" / "docs");
      test_support::create_link(dir_ / "d" / "docs", dir_ / "d" / "via");
    }
    // Closes the engine of the case before, so that none is running while the next case lays out
    // its files.
    started_.reset();
    fs::create_directories(c.state);
    fs::create_directories(c.pair_folder);
    const time_t now = time(nullptr);
    // Age is what separates a leftover from a write under way: 7200 seconds counts as left behind,
    // 60 does not.
    for (const auto& [name, seconds_ago] :
         {std::pair{stale, 2 * 3600}, {earlier, 2 * 3600}, {fresh, 60}, {other, 2 * 3600}}) {
      std::ofstream(c.state / name) << "{}";
      // set_mtime takes milliseconds. The 64-bit factor keeps the product from overflowing where
      // time_t is narrower.
      ASSERT_TRUE(localfs::set_mtime(c.state / name, (now - seconds_ago) * int64_t{1000}));
    }
    EngineOptions o = options();
    // The state folder must be set before start(), which replaces options that have none with the
    // default ones.
    o.state_dir = c.state;
    start({pair("docs", c.pair_folder)}, std::move(o));

    EXPECT_EQ(!c.removed, fs::exists(c.state / stale));
    EXPECT_EQ(!c.removed, fs::exists(c.state / earlier));
    EXPECT_TRUE(fs::exists(c.state / fresh));
    EXPECT_TRUE(fs::exists(c.state / other));
  }
}

// Pause and resume are the same command type, so it is the value inside SetPaused that decides
// whether the flag goes up.
TEST_F(EngineStartTest, QuitPauseAndANewConfigurationRaiseTheInterruptFlagOthersDoNot) {
  start();
  struct Case {
    const char* name;
    Command command;
    bool raises;
  };
  const std::vector<Case> kCases = {
      {"quit", {Command::Quit{}}, true},
      {"pause", {Command::SetPaused{true}}, true},
      {"new configuration", {Command::ReplaceConfig{}}, true},
      {"resume", {Command::SetPaused{false}}, false},
      {"sync", {Command::Sync{}}, false},
      {"allow-deletes", {Command::AllowDeletes{"p"}}, false},
      {"restore", {Command::Restore{"p"}}, false},
  };
  for (const Case& c : kCases) {
    // Sending never lowers the flag in these cases, so it is cleared here, or one raising command
    // would hide what the next one does.
    started_->handle.interrupt->store(false);
    // The command goes through the clone and the flag is read through the original handle, which
    // shows that the two share one flag.
    EngineHandle copy = clone_handle(started_->handle);
    EXPECT_TRUE(send_command_blocking(copy, c.command)) << c.name;
    EXPECT_EQ(c.raises, started_->handle.interrupt->load()) << c.name;
    // Shows that the command was queued whether or not it raised the flag, and keeps the queue
    // from filling up.
    ASSERT_TRUE(started_->commands.try_pop()) << c.name;
  }
}

TEST_F(EngineStartTest, The33rdCommandWaitsWithTheFlagAlreadyRaised) {
  start();
  // Nothing takes commands from the queue in this test, so these fill it exactly.
  for (size_t i = 0; i < kCommandQueueCapacity; ++i) {
    ASSERT_TRUE(send_command_blocking(started_->handle, Command{Command::Sync{}}));
  }
  std::atomic<bool> sent = false;
  // The send blocks its caller while the queue is full, so it needs a thread of its own. The
  // result is atomic because both threads use it.
  std::thread sender(
      [&] { sent = send_command_blocking(clone_handle(started_->handle), Command{Command::Quit{}}); });
  // Gives the sender time to raise the flag and get stuck. The flag has to come first: a busy
  // engine is told to stop before it gets round to emptying its queue.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent.load());                        // still waiting for room...
  EXPECT_TRUE(started_->handle.interrupt->load());  // ...with the flag already up
  // Frees one place, which lets the waiting send finish so that the join returns.
  ASSERT_TRUE(started_->commands.try_pop());
  sender.join();
  EXPECT_TRUE(sent.load());
  // One Sync was taken and the Quit added, so the queue is at its capacity again, with the Quit
  // last because order is kept.
  size_t left = 0;
  std::optional<Command> last;
  while (std::optional<Command> c = started_->commands.try_pop()) {
    ++left;
    last = std::move(c);
  }
  EXPECT_EQ(kCommandQueueCapacity, left);
  EXPECT_TRUE(std::holds_alternative<Command::Quit>(last->value));
}

TEST_F(EngineStartTest, ASendToAnEngineThatIsGoneGivesFalseAndStillRaisesTheFlag) {
  start();
  // Cloned first, because the handle inside started_ goes away with it. The clone keeps the flag
  // alive, so it can still be read afterwards.
  EngineHandle handle = clone_handle(started_->handle);
  started_.reset();
  EXPECT_FALSE(send_command_blocking(handle, Command{Command::Quit{}}));
  EXPECT_TRUE(handle.interrupt->load());
  // The awaitable form reports a gone engine in the same way: the call completes, and the value it
  // gives is false.
  EXPECT_FALSE(block_on(send_command(handle, Command{Command::Sync{}})).value());
}

// The same words in a plain Error must not count, or a failure that happens to read alike would
// end a pass silently.
TEST_F(EngineStartTest, InterruptedIsFoundByItsTypeUnderContextsNeverByItsText) {
  EXPECT_TRUE(is_interrupted(interrupted()));
  EXPECT_TRUE(is_interrupted(interrupted().context("uploading a.txt").context("syncing docs")));
  EXPECT_EQ("stopped for a waiting command", interrupted().message());
  EXPECT_FALSE(is_interrupted(Error("stopped for a waiting command")));
  EXPECT_FALSE(is_interrupted(Error("stopped for a waiting command").context("syncing docs")));
}

}  // namespace
}  // namespace zunt::engine
