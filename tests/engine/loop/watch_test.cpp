/*
 * Checks what reaches the engine between its passes: file watcher batches, live events and
 * commands. The first group starts a real watcher on temporary folders and reads what it delivers
 * through a queue, so it has to wait for the system. The second hands made-up batches, events and
 * commands straight to the handlers, with no waiting. Results are read from state the handlers
 * share: the pairs' pending paths and holds, the engine's flags and its activity list. Pending
 * paths are often cleared just before a step, so that what is found afterwards comes from that
 * step.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/paths.hpp"
#include "engine/detect/ignore_cache.hpp"
#include "engine/engine_fixture.hpp"
#include "state/state.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineWatchTest : public EngineFixture {
 protected:
  // Waits (generously) for a batch that mentions `path`.
  bool batch_mentions(rt::Receiver<localfs::WatchBatch>& rx, const fs::path& path) {
    // Batches are taken off the queue and thrown away while searching, so a later call can't find
    // what this one passed over. The paths must be equal, not just one inside the other. The full
    // ten seconds are spent only when the path never comes.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      // Empties the queue before sleeping, so a burst of batches doesn't cost 20 ms for each one.
      while (auto batch = rx.try_pop()) {
        // A batch may hold watcher errors instead of events; those are passed over.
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

  // Supplies the executor the queues are made with. It is never run here, because the tests take
  // batches with try_pop() instead of awaiting them.
  boost::asio::io_context io_;
};

TEST_F(EngineWatchTest, AMissingFolderIsReportedAndTheOthersAreWatched) {
  fs::create_directories(dir_ / "docs");
  // Named in several scripts, which no Windows ANSI code page holds whole.
  const fs::path gone = dir_ / fs::path(u8"gone \u6587\u6863 \u03a9 \u0416");
  // The missing folder comes first, so the second one is watched only if the failure doesn't end
  // the loop over the pairs.
  Engine& engine = start({pair("gone", gone), pair("docs", dir_ / "docs")});
  auto [tx, rx] = rt::make_queue<localfs::WatchBatch>(io_.get_executor(), 1024);

  start_watcher(engine, tx);

  ASSERT_EQ(1u, engine.activity.size());
  EXPECT_EQ(ActivityKind::Error, engine.activity[0].kind);
  EXPECT_TRUE(engine.activity[0].text.starts_with("Can't watch " + base::path_to_utf8(gone) + ": "))
      << engine.activity[0].text;
  // The list holds the roots that were asked for, including the one that could not be watched.
  EXPECT_EQ((std::vector<fs::path>{gone, dir_ / "docs"}), engine.watched_roots);
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(dir_ / "docs" / "a.txt") << "x";
  EXPECT_TRUE(batch_mentions(rx, dir_ / "docs" / "a.txt"));
}

TEST_F(EngineWatchTest, TheSameFoldersKeepTheWatcherAndAnotherOrderMakesANewOne) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  Engine& engine = start({pair("a", dir_ / "a"), pair("b", dir_ / "b")});
  auto [tx, rx] = rt::make_queue<localfs::WatchBatch>(io_.get_executor(), 1024);

  start_watcher(engine, tx);
  // Kept to compare identity: the same address after the next call means the watcher was left
  // running.
  const localfs::Watcher* first = engine.watcher.get();
  ASSERT_NE(nullptr, first);
  start_watcher(engine, tx);
  EXPECT_EQ(first, engine.watcher.get());

  // The folders stay the same and only their order changes, which is enough for a new watcher.
  std::swap(engine.pairs[0], engine.pairs[1]);
  start_watcher(engine, tx);
  EXPECT_EQ((std::vector<fs::path>{dir_ / "b", dir_ / "a"}), engine.watched_roots);
  EXPECT_TRUE(engine.activity.empty());
  std::ofstream(dir_ / "b" / "new.txt") << "x";
  // Shows that the new watcher really delivers into the same queue.
  EXPECT_TRUE(batch_mentions(rx, dir_ / "b" / "new.txt"));
}

TEST_F(EngineWatchTest, ReplacingAWatcherBlockedOnAFullQueueNeitherHangsNorLosesTheChange) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  Engine& engine = start({pair("a", dir_ / "a"), pair("b", dir_ / "b")});
  // Room for one batch, so a single unread one is enough to block the next delivery.
  auto [tx, watch_rx] = rt::make_queue<localfs::WatchBatch>(io_.get_executor(), 1);
  auto [live_tx, live_rx] = rt::make_queue<events::LiveEvent>(io_.get_executor(), 1);
  // The engine holds the reading end here and the test takes nothing from it, so a blocked
  // delivery can be freed only by what start_watcher() does. The live queue is there because both
  // go into the struct together.
  engine.event_queues.emplace(EventQueues{.watch = std::move(watch_rx), .live = std::move(live_rx)});
  start_watcher(engine, tx);
  ASSERT_TRUE(tx.push_blocking(localfs::WatchErrors{}));  // the queue is full from now on
  std::ofstream(dir_ / "a" / "new.txt") << "x";
  std::this_thread::sleep_for(500ms);  // the change's delivery now waits for room
  // Cleared after the wait, so the entries checked at the end can only have been queued by the
  // replacement.
  for (PairRuntime& p : engine.pairs) p.pending.clear();

  std::swap(engine.pairs[0], engine.pairs[1]);
  // A hang would show here, if stopping the old watcher waited for a delivery that in turn waits
  // for room in the queue.
  start_watcher(engine, tx);

  EXPECT_EQ((std::vector<fs::path>{dir_ / "b", dir_ / "a"}), engine.watched_roots);
  // The blocked change may go down with the old watcher. Queuing both pairs whole covers it
  // without knowing which path it was about.
  for (const PairRuntime& p : engine.pairs) EXPECT_EQ(std::vector{whole_pair()}, p.pending) << p.config.id;
}

TEST_F(EngineWatchTest, CanonicalRootOnlyWhenTheFolderIsReachedThroughALink) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  fs::create_directories(dir_ / "real");
  test_support::create_link(dir_ / "real", dir_ / "link");
  // Reached directly, the folder has no second name worth keeping. Through a link, events may
  // carry the target's path instead of the configured one, so that path has to be known as well.
  EXPECT_EQ(std::nullopt, canonical_root(dir_ / "real"));
  EXPECT_EQ(std::optional<fs::path>(fs::canonical(dir_ / "real")), canonical_root(dir_ / "link"));
  // A missing folder gives no value rather than an error.
  EXPECT_EQ(std::nullopt, canonical_root(dir_ / "missing"));
}

TEST_F(EngineWatchTest, ActivityKeepsTheNewest200NewestFirst) {
  Engine& engine = start();
  // Notes 0 to 204 are recorded; the oldest five, 0 to 4, fall off the end, which leaves 204 at
  // the front and 5 at the back.
  for (int i = 0; i < 205; ++i)
    record_activity(engine, "p", "r", ActivityKind::Info, "note " + std::to_string(i));
  ASSERT_EQ(200u, engine.activity.size());
  EXPECT_EQ("note 204", engine.activity.front().text);
  EXPECT_EQ("note 5", engine.activity.back().text);
  EXPECT_GT(engine.activity.front().at, 0);
}

TEST_F(EngineWatchTest, ABuildMarkerCountsOnDiskOrOnTheServerAndIsLookedUpOncePerComparison) {
  // The marker's name is taken from the rules' own table, so the test holds no copy of it that
  // could go stale.
  auto markers = ignore::build_markers("build");
  ASSERT_FALSE(markers.empty());
  const std::string marker(markers.front());
  fs::create_directories(dir_ / "docs" / "app" / "build");
  fs::create_directories(dir_ / "docs" / "web" / "build");
  // The marker lies next to web/build, not inside it; app/build gets none.
  std::ofstream(dir_ / "docs" / "web" / marker) << "{}";
  Result<state::StateDb> db = state::open_state_db(dir_ / "state.db");
  ASSERT_TRUE(db) << db.error().to_string();
  // There is no ignore file in docs, so nothing the test wrote names the build folder; the marker
  // alone makes the difference below.
  ignore::IgnoreRules rules = ignore::load_ignore_file(dir_ / "docs");
  const fs::path local = dir_ / "docs";

  MarkerCache first;
  // Ties the local folder to /Docs on the server, so app/build can be looked up on either side:
  // docs/app on disk or /Docs/app in the stored view.
  IgnoreContext before{local, "/Docs", *db, first};
  EXPECT_TRUE(is_ignored_cached(rules, "web/build", true, before));   // marker on disk
  // The answer "no marker" is now kept in the first cache.
  EXPECT_FALSE(is_ignored_cached(rules, "app/build", true, before));  // no marker anywhere yet

  // The project file exists only on the server: the folder is build output all the same, but the
  // comparison that already asked keeps its answer.
  model::Entry item{
      .id = "m1", .name = marker, .path = "/Docs/app/" + marker, .kind = model::EntryKind::File};
  ASSERT_TRUE(state::put_remote(*db, item));
  // Still the old answer, from the first cache. One cache serves one comparison, so a folder can't
  // switch between ignored and synced halfway through; a new comparison needs a new cache.
  EXPECT_FALSE(is_ignored_cached(rules, "app/build", true, before));
  MarkerCache second;
  IgnoreContext after{local, "/Docs", *db, second};
  EXPECT_TRUE(is_ignored_cached(rules, "app/build", true, after));
  // A file inside the ignored folder is ignored as well, although it has no marker of its own.
  EXPECT_TRUE(is_ignored_cached(rules, "app/build/out.o", false, after));
}

// ---- what arrives between passes ----

class IntakeTest : public EngineFixture {
 protected:
  // Wraps one event into a batch. The kind is made up, so nothing has to happen on disk, yet the
  // paths should exist or be missing as the case needs.
  static localfs::WatchBatch one_event(localfs::WatchEventKind kind, std::vector<fs::path> paths,
                                       bool rescan = false) {
    localfs::WatchEvent event{.kind = kind, .paths = std::move(paths), .attrs = {.rescan = rescan}};
    return localfs::WatchEvents{.events = {event}};
  }
  static void clear_pending(Engine& engine) {
    for (PairRuntime& p : engine.pairs) p.pending.clear();
  }
};

TEST_F(IntakeTest, WatchedPathsAreQueuedOnEveryPairThatHoldsThem) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  using K = localfs::WatchEventKind;
  const fs::path a = dir_ / "a";
  fs::create_directories(a / "dir");
  fs::create_directories(a / "inner" / "sub");
  fs::create_directories(dir_ / "real");
  test_support::create_link(dir_ / "real", dir_ / "link");
  // The slash in build/ limits that rule to folders, which the case of the deleted build path
  // depends on.
  std::ofstream(a / ".zuntignore") << "*.log\nbuild/\n";
  for (const char* f : {"x.txt", "keep.log", "inner/f.txt", "inner/sub/.zuntignore"})
    std::ofstream(a / f) << "x";
  std::ofstream(dir_ / "real" / "r.txt") << "x";
  Engine& engine = start({pair("a", a), pair("inner", a / "inner"), pair("link", dir_ / "link")});
  // Without it the case that reports a file by its canonical path could not be matched to the link
  // pair.
  ASSERT_TRUE(engine.pairs[2].canonical_root);

  using Queued = std::vector<std::pair<std::string, model::PendingPath>>;
  struct Case {
    const char* name;
    localfs::WatchBatch batch;
    Queued queued;  // (pair id, path) in the order queued
  };
  // A path is queued with true when an event on an existing file leaves its name alone, and with
  // false for creations, renames, removals, unknown kinds and folders. A deleted path can't be
  // asked whether it was a folder, so it is dropped only if the rules ignore it either way:
  // gone.log is, build is not. With nested roots, a/inner/f.txt becomes inner/f.txt for one pair
  // and f.txt for the other. A rescan or a watcher error names no exact path, so whole pairs are
  // queued.
  const Case cases[] = {
      {"content of a file", one_event(K::ModifyData, {a / "x.txt"}), {{"a", {"x.txt", true}}}},
      {"closed after writing", one_event(K::Access, {a / "x.txt"}), {{"a", {"x.txt", true}}}},
      {"attributes of a file", one_event(K::ModifyMetadata, {a / "x.txt"}), {{"a", {"x.txt", true}}}},
      {"created file", one_event(K::Create, {a / "x.txt"}), {{"a", {"x.txt", false}}}},
      {"unknown kind", one_event(K::Other, {a / "x.txt"}), {{"a", {"x.txt", false}}}},
      {"content event on a folder", one_event(K::ModifyData, {a / "dir"}), {{"a", {"dir", false}}}},
      {"rename",
       one_event(K::ModifyName, {a / "old.txt", a / "x.txt"}),
       {{"a", {"old.txt", false}}, {"a", {"x.txt", false}}}},
      {"ignored file", one_event(K::ModifyData, {a / "keep.log"}), {}},
      {"deleted, ignored either way", one_event(K::Remove, {a / "gone.log"}), {}},
      {"deleted, ignored only as a folder", one_event(K::Remove, {a / "build"}), {{"a", {"build", false}}}},
      {"ignore file of a sub-folder",
       one_event(K::ModifyData, {a / "inner" / "sub" / ".zuntignore"}),
       {{"a", {"inner/sub/.zuntignore", true}}, {"inner", {"sub/.zuntignore", true}}}},
      {"under two roots",
       one_event(K::ModifyData, {a / "inner" / "f.txt"}),
       {{"a", {"inner/f.txt", true}}, {"inner", {"f.txt", true}}}},
      {"new folder to look through", one_event(K::Create, {a / "dir"}, true), {{"a", whole_pair()}}},
      {"canonical form of a linked root",
       one_event(K::ModifyData, {fs::canonical(dir_ / "real") / "r.txt"}),
       {{"link", {"r.txt", true}}}},
      {"outside every pair", one_event(K::ModifyData, {dir_ / "elsewhere.txt"}), {}},
      {"watcher errors",
       localfs::WatchErrors{.errors = {{.text = "queue overflow"}}},
       {{"a", whole_pair()}, {"inner", whole_pair()}, {"link", whole_pair()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pending(engine);
    on_watch_batch(engine, c.batch);
    Queued queued;
    // Collected pair by pair, so the expected lists are in pair order first and in queue order
    // within a pair.
    for (const PairRuntime& p : engine.pairs) {
      for (const model::PendingPath& path : p.pending) queued.emplace_back(p.config.id, path);
    }
    EXPECT_EQ(c.queued, queued);
    // None of these events concerns a root that is gone, so no pair may end up held.
    for (const PairRuntime& p : engine.pairs) EXPECT_EQ(std::nullopt, p.hold) << p.config.id;
  }
}

TEST_F(IntakeTest, TheRootsIgnoreFileReloadsTheRulesAndAGoneRootHoldsThePair) {
  using K = localfs::WatchEventKind;
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  Engine& engine = start({pair("a", a), pair("b", b)});
  // Keeps hold of the rules as they are now, to compare with what the reload puts in their place.
  const auto old_rules = engine.pairs[0].ignore;
  ASSERT_FALSE(ignore::is_ignored(*old_rules, "x.tmp", false));

  std::ofstream(a / ".zuntignore") << "*.tmp\n";
  clear_pending(engine);
  on_watch_batch(engine, one_event(K::Create, {a / ".zuntignore"}));
  EXPECT_TRUE(ignore::is_ignored(*engine.pairs[0].ignore, "x.tmp", false));
  EXPECT_FALSE(ignore::is_ignored(*old_rules, "x.tmp", false));  // a sync in progress keeps its rules
  // A changed rule can affect any path, so the whole pair has to be compared again; the other pair
  // has its own rules and is left alone.
  EXPECT_EQ(std::vector{whole_pair()}, engine.pairs[0].pending);
  EXPECT_TRUE(engine.pairs[1].pending.empty());

  // A root that is still a folder keeps whatever hold it had; one that is gone is held at once.
  engine.pairs[0].hold = Hold{HoldKind::RemoteMissing};
  fs::remove_all(b);
  clear_pending(engine);
  // An event on the root itself makes the engine check whether it is still a folder. Folder a is,
  // so its hold, which concerns the server side, must survive.
  on_watch_batch(engine, one_event(K::ModifyMetadata, {a}));
  on_watch_batch(engine, one_event(K::Remove, {b}));
  EXPECT_EQ(std::optional<Hold>(Hold{HoldKind::RemoteMissing}), engine.pairs[0].hold);
  EXPECT_EQ(std::optional<Hold>(Hold{HoldKind::LocalMissing}), engine.pairs[1].hold);
  // Both pairs are queued whole, the held ones included.
  for (const PairRuntime& p : engine.pairs) EXPECT_EQ(std::vector{whole_pair()}, p.pending) << p.config.id;

  // A link put in the root's place is not the folder.
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  // The checks above need no links, so they come before the guard. With b removed, a link can now
  // take its name.
  fs::create_directories(dir_ / "elsewhere");
  test_support::create_link(dir_ / "elsewhere", b);
  // Reset, so that the hold found below must have been set by the event on the link.
  engine.pairs[1].hold.reset();
  on_watch_batch(engine, one_event(K::Create, {b}));
  EXPECT_EQ(std::optional<Hold>(Hold{HoldKind::LocalMissing}), engine.pairs[1].hold);
}

TEST_F(IntakeTest, LiveEventsSetTheFlagsAndApplyAConflictsResolution) {
  fs::create_directories(dir_ / "a");
  Engine& engine = start({pair("a", dir_ / "a")});
  ASSERT_TRUE(
      state::put_base(engine.db, "a", model::BaseRow{.rel = "f.txt", .item_id = "i", .conflict_id = "c1"}));
  // ASSERT_TRUE inside a lambda leaves only the lambda; after a failure the test carries on with
  // the checks that follow.
  auto live = [&](events::LiveEvent event) {
    ASSERT_TRUE(block_on(on_live_event(engine, std::move(event))));
  };
  // Reads the row from the database each time, so it sees what the last event stored.
  auto conflict_of_row = [&] { return (*state::base_row(engine.db, "a", "f.txt"))->conflict_id; };

  engine.pull_changes = false;
  live({events::LiveEvent::Lost{"reset by peer"}});  // offline: nothing to say
  EXPECT_TRUE(engine.activity.empty());
  // A greeting means the connection is up, and changes may have been missed before it, so a read
  // of the feed is asked for too.
  live({events::LiveEvent::Hello{}});
  EXPECT_TRUE(engine.online);
  EXPECT_TRUE(engine.pull_changes);
  live({events::LiveEvent::Lost{"reset by peer"}});
  ASSERT_EQ(1u, engine.activity.size());
  EXPECT_EQ("Lost the live connection: reset by peer", engine.activity[0].text);
  // Losing the live connection is reported but doesn't by itself make the engine offline.
  EXPECT_TRUE(engine.online);

  live({events::LiveEvent::Conflict{{.id = "c1", .item_id = "i"}}});  // not resolved yet
  EXPECT_EQ(std::optional<std::string>("c1"), conflict_of_row());
  // The event's id c1 is the one stored in the row, and now it carries a resolution, so the row's
  // conflict is cleared. The same event without one changed nothing.
  live({events::LiveEvent::Conflict{{.id = "c1", .item_id = "i", .resolution = "computer"}}});
  EXPECT_EQ(std::nullopt, conflict_of_row());
  EXPECT_EQ("Conflict resolved: kept this computer's version", engine.activity[0].text);

  live({events::LiveEvent::SignedOut{}});
  EXPECT_TRUE(engine.signed_out);
}

TEST_F(IntakeTest, CommandsQueueWholePairsEvenWhenPausedOrHeldAndAlwaysRewriteTheStatus) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  Engine& engine = start({pair("a", dir_ / "a"), pair("b", dir_ / "b")});
  // One pair paused and the other held, so the sync command meets both states at once.
  engine.pairs[0].config.paused = true;
  engine.pairs[1].hold = Hold{HoldKind::Deletes, 40};
  const fs::path status = dir_ / "state" / "status.json";

  clear_pending(engine);
  engine.pull_changes = false;
  handle_command(engine, Command{Command::Sync{}});
  EXPECT_TRUE(engine.pull_changes);
  for (const PairRuntime& p : engine.pairs) EXPECT_EQ(std::vector{whole_pair()}, p.pending) << p.config.id;

  // With the file gone, finding it again proves that even a command for an unknown pair writes the
  // status, though it queues nothing.
  fs::remove(status);
  clear_pending(engine);
  handle_command(engine, Command{Command::AllowDeletes{"nobody"}});
  EXPECT_TRUE(fs::exists(status));
  for (const PairRuntime& p : engine.pairs) EXPECT_TRUE(p.pending.empty());
  // Restoring lifts the hold, marks the pair and queues it whole, all in one command.
  handle_command(engine, Command{Command::Restore{"b"}});
  EXPECT_TRUE(engine.pairs[1].restore);
  EXPECT_EQ(std::nullopt, engine.pairs[1].hold);
  EXPECT_EQ(std::vector{whole_pair()}, engine.pairs[1].pending);

  engine.pull_changes = false;
  // Pausing must leave pull_changes false; otherwise the last check could not show that it is the
  // end of the pause that asks for the feed.
  handle_command(engine, Command{Command::SetPaused{true}});
  EXPECT_TRUE(engine.config.paused);
  EXPECT_FALSE(engine.pull_changes);
  handle_command(engine, Command{Command::SetPaused{false}});
  EXPECT_FALSE(engine.config.paused);
  EXPECT_TRUE(engine.pull_changes);
}

}  // namespace
}  // namespace zunt::engine
