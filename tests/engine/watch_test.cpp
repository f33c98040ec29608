/*
 * Checks how the engine watches its pairs' folders, along with the activity list and the lookup of
 * build markers. The watch tests start an engine over scratch folders, call `start_watcher` with
 * the sending end of a queue, and then change a file to see the change arrive at the other end.
 * `start_watcher` can be called again at any time: it compares the pairs' folders, in order, with
 * `watched_roots` and replaces the watcher only if they differ.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine_fixture.hpp"
#include "state/state.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineWatchTest : public EngineFixture {
 protected:
  // Waits (generously) for a batch that mentions `path`.
  bool batch_mentions(rt::Receiver<localfs::WatchBatch>& rx, const fs::path& path) {
    // Polls for up to ten seconds, as the system reports changes with a delay. Batches are taken
    // off the queue for good, including those about other paths and those that hold errors, so a
    // later call can't find what an earlier one passed over.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      while (auto batch = rx.try_pop()) {
        if (auto* events = std::get_if<localfs::WatchEvents>(&*batch)) {
          for (const localfs::WatchEvent& e : events->events) {
            for (const fs::path& p : e.paths) {
              if (p == path) return true;
            }
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Supplies the executor the queues are made with. The tests don't run it: they read with
  // `try_pop`, which needs no running loop.
  boost::asio::io_context io_;
};

TEST_F(EngineWatchTest, AMissingFolderIsReportedAndTheOthersAreWatched) {
  fs::create_directories(dir_ / "docs");
  Engine& engine = start({pair("gone", dir_ / "gone"), pair("docs", dir_ / "docs")});
  auto [tx, rx] = rt::make_queue<localfs::WatchBatch>(io_.get_executor(), 1024);

  start_watcher(engine, tx);

  ASSERT_EQ(1u, engine.activity.size());
  EXPECT_EQ(ActivityKind::Error, engine.activity[0].kind);
  EXPECT_TRUE(engine.activity[0].text.starts_with("Can't watch " + (dir_ / "gone").string() + ": "))
      << engine.activity[0].text;
  // The missing folder is listed too, so the list mirrors the pairs and not just the folders that
  // could be watched.
  EXPECT_EQ((std::vector<fs::path>{dir_ / "gone", dir_ / "docs"}), engine.watched_roots);
  std::ofstream(dir_ / "docs" / "a.txt") << "x";
  EXPECT_TRUE(batch_mentions(rx, dir_ / "docs" / "a.txt"));
}

TEST_F(EngineWatchTest, TheSameFoldersKeepTheWatcherAndAnotherOrderMakesANewOne) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  Engine& engine = start({pair("a", dir_ / "a"), pair("b", dir_ / "b")});
  auto [tx, rx] = rt::make_queue<localfs::WatchBatch>(io_.get_executor(), 1024);

  start_watcher(engine, tx);
  const localfs::Watcher* first = engine.watcher.get();
  ASSERT_NE(nullptr, first);
  // The folders are unchanged, so the very same watcher must remain; the address shows it.
  start_watcher(engine, tx);
  EXPECT_EQ(first, engine.watcher.get());

  // The order matters because the roots are compared as a list: {a, b} and {b, a} name the same
  // folders but call for a new watcher.
  std::swap(engine.pairs[0], engine.pairs[1]);
  start_watcher(engine, tx);
  EXPECT_EQ((std::vector<fs::path>{dir_ / "b", dir_ / "a"}), engine.watched_roots);
  EXPECT_TRUE(engine.activity.empty());
  std::ofstream(dir_ / "b" / "new.txt") << "x";
  EXPECT_TRUE(batch_mentions(rx, dir_ / "b" / "new.txt"));
}

TEST_F(EngineWatchTest, ReplacingAWatcherBlockedOnAFullQueueNeitherHangsNorLosesTheChange) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  Engine& engine = start({pair("a", dir_ / "a"), pair("b", dir_ / "b")});
  // Room for a single batch, so one unread item is enough to block the watcher's next delivery.
  auto [tx, watch_rx] = rt::make_queue<localfs::WatchBatch>(io_.get_executor(), 1);
  auto [live_tx, live_rx] = rt::make_queue<events::LiveEvent>(io_.get_executor(), 1);
  engine.event_queues.emplace(EventQueues{.watch = std::move(watch_rx), .live = std::move(live_rx)});
  start_watcher(engine, tx);
  ASSERT_TRUE(tx.push_blocking(localfs::WatchErrors{}));  // the queue is full from now on
  std::ofstream(dir_ / "a" / "new.txt") << "x";
  std::this_thread::sleep_for(500ms);  // the change's delivery now waits for room
  // Cleared so that anything pending at the end was put there by the replacement.
  for (PairRuntime& p : engine.pairs) p.pending.clear();

  std::swap(engine.pairs[0], engine.pairs[1]);
  start_watcher(engine, tx);

  EXPECT_EQ((std::vector<fs::path>{dir_ / "b", dir_ / "a"}), engine.watched_roots);
  // Only "a" changed, but both pairs are marked for a whole comparison. That covers a change whose
  // batch was still waiting for room when its watcher was replaced.
  for (const PairRuntime& p : engine.pairs) EXPECT_EQ(std::vector{whole_pair()}, p.pending) << p.config.id;
}

// The resolved path is answered only if it differs from the one given. A folder reached directly
// needs no second root, and a missing one can't be resolved, so both give none.
TEST_F(EngineWatchTest, CanonicalRootOnlyWhenTheFolderIsReachedThroughALink) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(std::nullopt, canonical_root(dir_ / "real"));
  EXPECT_EQ(std::optional<fs::path>(fs::canonical(dir_ / "real")), canonical_root(dir_ / "link"));
  EXPECT_EQ(std::nullopt, canonical_root(dir_ / "missing"));
}

TEST_F(EngineWatchTest, ActivityKeepsTheNewest200NewestFirst) {
  Engine& engine = start();
  // Notes 0 to 204 are recorded. With room for 200, the five oldest, 0 to 4, fall out, which
  // leaves 204 in front and 5 at the back.
  for (int i = 0; i < 205; ++i)
    record_activity(engine, "p", "r", ActivityKind::Info, "note " + std::to_string(i));
  ASSERT_EQ(200u, engine.activity.size());
  EXPECT_EQ("note 204", engine.activity.front().text);
  EXPECT_EQ("note 5", engine.activity.back().text);
  EXPECT_GT(engine.activity.front().at, 0);
}

TEST_F(EngineWatchTest, ABuildMarkerCountsOnDiskOrOnTheServerAndIsLookedUpOncePerComparison) {
  auto markers = ignore::build_markers("build");
  ASSERT_FALSE(markers.empty());
  const std::string marker(markers.front());
  fs::create_directories(dir_ / "docs" / "app" / "build");
  fs::create_directories(dir_ / "docs" / "web" / "build");
  std::ofstream(dir_ / "docs" / "web" / marker) << "{}";
  Result<state::StateDb> db = state::open_state_db(dir_ / "state.db");
  ASSERT_TRUE(db) << db.error().to_string();
  ignore::IgnoreRules rules = ignore::load_ignore_file(dir_ / "docs");
  const fs::path local = dir_ / "docs";

  // One cache stands for one comparison. It remembers misses as well as hits, so a folder gets the
  // same answer throughout, even if the store changes in between.
  MarkerCache first;
  IgnoreContext before{local, "/Docs", *db, first};
  EXPECT_TRUE(is_ignored_cached(rules, "web/build", true, before));   // marker on disk
  EXPECT_FALSE(is_ignored_cached(rules, "app/build", true, before));  // no marker anywhere yet

  // The project file exists only on the server: the folder is build output all the same, but the
  // comparison that already asked keeps its answer.
  model::Entry item{
      .id = "m1", .name = marker, .path = "/Docs/app/" + marker, .kind = model::EntryKind::File};
  ASSERT_TRUE(state::put_remote(*db, item));
  // Still false although the marker is now in the store, because `first` remembers the miss from
  // above. The fresh cache below finds it.
  EXPECT_FALSE(is_ignored_cached(rules, "app/build", true, before));
  MarkerCache second;
  IgnoreContext after{local, "/Docs", *db, second};
  EXPECT_TRUE(is_ignored_cached(rules, "app/build", true, after));
  // A file inside the folder is ignored along with it, though its own name matches no marker.
  EXPECT_TRUE(is_ignored_cached(rules, "app/build/out.o", false, after));
}

}  // namespace
}  // namespace zunt::engine
