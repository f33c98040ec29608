#include "engine/detect/detect.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/loop/server_view.hpp"
#include "engine/view_fixture.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {
namespace {

using model::PendingPath;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kOld = 1'600'000'000'000;

TEST(HashParallelism, FollowsTheProcessorsUpToFour) {
  EXPECT_EQ(hash_parallelism(0), 2u);
  EXPECT_EQ(hash_parallelism(2), 2u);
  EXPECT_EQ(hash_parallelism(16), 4u);
}

TEST(StillBeingWritten, DelaysAFileWrittenUnderASecondAgo) {
  struct Case {
    uint64_t age_ms;
    bool over_limit;
    std::optional<std::chrono::milliseconds> delay;  // none: hashed now
  };
  const Case cases[] = {
      {500, false, 650ms}, {100, false, 1050ms}, {999, false, 151ms},
      {1000, false, {}},   {0, true, {}},        {UINT64_MAX - 5, false, {}},  // modified in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ms);
    std::optional<BusyItem> busy = still_being_written("a.txt", c.age_ms, c.over_limit);
    ASSERT_EQ(busy.has_value(), c.delay.has_value());
    if (busy) {
      EXPECT_EQ(busy->delay, c.delay);
      EXPECT_EQ(busy->reason, BusyReason::StillBeingWritten);
    }
  }
}

class DetectTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    local_ = folder("one");
  }
  Engine& start() { return start_online({pair("p1", local_)}); }

  Result<LocalComparison> compare(Engine& engine, std::vector<PendingPath>& scope, bool hash = true) {
    return block_on(
        classify_local(sync_of(engine), engine.pairs[0].config, engine.pairs[0].ignore, scope, hash));
  }
  Result<LocalComparison> compare_all(Engine& engine, bool hash = true) {
    std::vector<PendingPath> scope{{"", false}};
    return compare(engine, scope, hash);
  }
  static const model::LocalEntry* entry(const LocalComparison& c, const std::string& rel) {
    auto it = c.local_index.find(rel);
    return it == c.local_index.end() ? nullptr : &c.local[it->second];
  }
  // How many files the last comparison hashed, as its pass progress says.
  uint64_t hashed(Engine& engine) {
    std::optional<PassProgress> p = engine.pass_progress_tx->get();
    return p ? p->total : 0;
  }
  void put_file_row(Engine& engine, const std::string& rel, uint64_t size, int64_t mtime, std::string hash) {
    model::BaseRow row{.rel = rel,
                       .item_id = "id-" + rel,
                       .etag = "e",
                       .hash = std::move(hash),
                       .size = size,
                       .mtime = mtime};
    ASSERT_TRUE(state::put_base(engine.db, "p1", row));
  }

  std::filesystem::path local_;
};

TEST_F(DetectTest, QueuedPathsInsideNewFoldersTakeTheWholeNewFolder) {
  Engine& engine = start();
  model::BaseRow known{.rel = "known", .kind = model::EntryKind::Dir, .item_id = "k"};
  ASSERT_TRUE(state::put_base(engine.db, "p1", known));
  std::vector<PendingPath> queued{{"known/a.txt", true},
                                  {"new/deeper/b.txt", true},
                                  {"new/c.txt", true},
                                  {"known/a.txt", true},
                                  {"top.txt", true}};

  Result<std::vector<PendingPath>> scope = scope_from_pending(engine.db, "p1", queued);

  ASSERT_TRUE(scope);
  EXPECT_THAT(*scope, ElementsAre(PendingPath{"new", false}, PendingPath{"known/a.txt", true},
                                  PendingPath{"top.txt", true}));
}

TEST_F(DetectTest, UnchangedFilesAreNeverReadAndChangedOnesOnceThroughTheCache) {
  write_file(local_ / "same.txt", "same", kOld);
  write_file(local_ / "changed.txt", "new content", kOld);
  Engine& engine = start();
  put_file_row(engine, "same.txt", 4, kOld, "recorded");
  put_file_row(engine, "changed.txt", 3, kOld, "old");
  // Same size and time as the row, other bytes: reading it would show.
  write_file(local_ / "same.txt", "SAME", kOld);

  Result<LocalComparison> first = compare_all(engine);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(entry(*first, "same.txt")->hash, std::nullopt);
  EXPECT_EQ(entry(*first, "changed.txt")->hash, test::sha256_hex("new content"));
  EXPECT_EQ(hashed(engine), 1u);
  EXPECT_EQ(*state::cached_hash(engine.db, "p1", "changed.txt", 11, kOld), test::sha256_hex("new content"));

  // Other bytes at the cached size and time: the cache answers, the file is not read again.
  write_file(local_ / "changed.txt", "NEW CONTENT", kOld);
  engine.pass_progress_tx->send(std::nullopt);
  Result<LocalComparison> second = compare_all(engine);
  ASSERT_TRUE(second);
  EXPECT_EQ(entry(*second, "changed.txt")->hash, test::sha256_hex("new content"));
  EXPECT_EQ(hashed(engine), 0u);

  // Without the hash flag nothing is read and nothing is busy.
  write_file(local_ / "fresh.txt", "x", localfs::now_ms());
  Result<LocalComparison> quick = compare_all(engine, false);
  ASSERT_TRUE(quick);
  EXPECT_THAT(quick->busy, IsEmpty());
  EXPECT_EQ(entry(*quick, "fresh.txt")->hash, std::nullopt);
}

TEST_F(DetectTest, FilesStillBeingWrittenWaitUnlessTheyHaveWaitedTooLong) {
  struct Case {
    const char* name;
    int64_t age_ms;
    std::optional<std::chrono::seconds> waiting;  // age of the path's retry entry
    bool busy;
  };
  const Case cases[] = {
      {"written 500 ms ago", 500, std::nullopt, true},
      {"written 500 ms ago, waiting 30 s", 500, 30s, true},
      {"written 500 ms ago, waiting 61 s", 500, 61s, false},
      {"modified in the future", -60'000, std::nullopt, false},
  };
  Engine& engine = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local_);
    folder("one");
    engine.retries.clear();
    if (c.waiting) {
      const auto now = std::chrono::steady_clock::now();
      engine.retries[RetryKey{"p1", "busy.txt"}] = Retry{.due = now, .since = now - *c.waiting};
    }
    write_file(local_ / "busy.txt", "data", localfs::now_ms() - c.age_ms);
    Result<LocalComparison> got = compare_all(engine);
    ASSERT_TRUE(got);
    if (c.busy) {
      ASSERT_EQ(got->busy.size(), 1u);
      EXPECT_EQ(got->busy[0].reason, BusyReason::StillBeingWritten);
      ASSERT_TRUE(got->busy[0].delay);
      EXPECT_GT(*got->busy[0].delay, 500ms);  // about 650 ms, less the time the test took
      EXPECT_LE(*got->busy[0].delay, 650ms);
      EXPECT_EQ(entry(*got, "busy.txt"), nullptr);
    } else {
      EXPECT_THAT(got->busy, IsEmpty());
      EXPECT_EQ(entry(*got, "busy.txt")->hash, test::sha256_hex("data"));
    }
  }
}

TEST_F(DetectTest, HashingAComparisonLaterGivesWhatHashingAtOnceGives) {
  write_file(local_ / "same.txt", "same", kOld);
  write_file(local_ / "changed.txt", "new content", kOld);
  write_file(local_ / "new.txt", "new", kOld);
  write_file(local_ / "busy.txt", "busy", localfs::now_ms());
  Engine& engine = start();
  put_file_row(engine, "same.txt", 4, kOld, "recorded");
  put_file_row(engine, "changed.txt", 3, kOld, "old");
  put_file_row(engine, "busy.txt", 1, kOld, "old");
  auto rels = [](const auto& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.rel);
    std::sort(out.begin(), out.end());
    return out;
  };

  Result<LocalComparison> at_once = compare_all(engine);
  Result<LocalComparison> later = compare_all(engine, false);
  ASSERT_TRUE(at_once);
  ASSERT_TRUE(later);
  ASSERT_TRUE(block_on(hash_comparison(sync_of(engine), engine.pairs[0].config, *later)));

  EXPECT_EQ(rels(later->local), rels(at_once->local));
  EXPECT_EQ(rels(later->base), rels(at_once->base));
  EXPECT_EQ(rels(later->busy), std::vector<std::string>{"busy.txt"});
  EXPECT_EQ(rels(at_once->busy), std::vector<std::string>{"busy.txt"});
  EXPECT_EQ(later->local_index.count("busy.txt"), 0u);
  EXPECT_EQ(later->base_index.count("busy.txt"), 0u);
  for (const char* rel : {"same.txt", "changed.txt", "new.txt"}) {
    SCOPED_TRACE(rel);
    ASSERT_NE(entry(*later, rel), nullptr);
    EXPECT_EQ(entry(*later, rel)->hash, entry(*at_once, rel)->hash);
  }
  EXPECT_EQ(entry(*later, "new.txt")->hash, test::sha256_hex("new"));
  EXPECT_EQ(entry(*later, "same.txt")->hash, std::nullopt);
}

TEST_F(DetectTest, TheHashCacheHoldsEveryHashOfARoundAndNoWrongOne) {
  struct Case {
    const char* name;
    int files;
    // The flag is up from the start: every hashing group stops after its first file (a command
    // waits for one file, not for a group of up to 64) and the round ends with the first group's.
    bool interrupted;
    bool batch_open;  // the store is inside a batch already, so the round's own can't start
    int gone = -1;    // this file goes between the comparison and its hashing, which comes later
  };
  const Case cases[] = {
      {"more files than one commit takes", 600, false, false},
      {"interrupted", 256, true, false},  // groups of several files
      {"batch can't start", 20, false, true},
      {"a file gone amid its hashing group", 600, false, false, 301},
  };
  Engine& engine = start();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local_);
    folder("one");
    // Names of their own per case, so that no case finds another's hashes in the cache.
    ++round;
    auto name = [&](int i) { return fmt::format("r{}-{:03}", round, i); };
    for (int i = 0; i < c.files; ++i) write_file(local_ / name(i), fmt::format("c{}", i), kOld);
    engine.interrupt->store(c.interrupted);
    if (c.batch_open) {
      ASSERT_TRUE(state::begin_batch(engine.db));
    }

    Result<LocalComparison> got = compare_all(engine, c.gone < 0);
    if (got && c.gone >= 0) {
      std::filesystem::remove(local_ / name(c.gone));
      ASSERT_TRUE(block_on(hash_comparison(sync_of(engine), engine.pairs[0].config, *got)));
    }
    engine.interrupt->store(false);
    if (c.batch_open) {
      ASSERT_TRUE(state::commit_batch(engine.db));
    }

    ASSERT_EQ(got.has_value(), !c.interrupted);
    int cached = 0;
    for (int i = 0; i < c.files; ++i) {
      const std::string rel = name(i);
      const std::string content = fmt::format("c{}", i);
      Result<std::optional<std::string>> hash =
          state::cached_hash(engine.db, "p1", rel, content.size(), kOld);
      ASSERT_TRUE(hash);
      if (got && i != c.gone) {
        ASSERT_NE(entry(*got, rel), nullptr) << rel;
        EXPECT_EQ(entry(*got, rel)->hash, test::sha256_hex(content)) << rel;
      }
      if (!*hash) continue;
      ++cached;
      EXPECT_EQ(**hash, test::sha256_hex(content)) << rel;
    }
    if (c.interrupted) {
      EXPECT_EQ(cached, 1);  // what was hashed before the stop is kept, and nothing more
    } else {
      EXPECT_EQ(cached, c.files - (c.gone >= 0 ? 1 : 0));
    }
    if (c.gone >= 0) {
      ASSERT_EQ(got->busy.size(), 1u);
      EXPECT_EQ(got->busy[0].rel, name(c.gone));
      EXPECT_EQ(got->busy[0].reason, BusyReason::CantReadFile);
    }
  }
}

TEST_F(DetectTest, MovesWidenTheScopeAtMostThreeTimes) {
  Engine& engine = start();
  // Each base row's item now lies at the next path on the server: a chain of server-side moves.
  for (int i = 1; i <= 5; ++i) {
    const std::string rel = "x" + std::to_string(i);
    model::BaseRow row{.rel = rel, .item_id = "i" + std::to_string(i), .etag = "e", .hash = "h"};
    ASSERT_TRUE(state::put_base(engine.db, "p1", row));
    model::Entry item{.id = row.item_id, .path = "/p1/x" + std::to_string(i + 1), .etag = "e"};
    ASSERT_TRUE(state::put_remote(engine.db, item));
  }
  std::vector<PendingPath> scope{{"x1", true}};

  ASSERT_TRUE(compare(engine, scope, false));

  EXPECT_THAT(scope, ElementsAre(PendingPath{"x1", true}, PendingPath{"x2", true}, PendingPath{"x3", true},
                                 PendingPath{"x4", true}));
}

TEST_F(DetectTest, AFileMovedIntoTheScopeBringsItsOldPath) {
  write_file(local_ / "new/place.txt", "moved", kOld);
  Engine& engine = start();
  const std::optional<std::string> id = localfs::file_identity(local_ / "new/place.txt");
  model::BaseRow row{
      .rel = "old.txt", .item_id = "i1", .etag = "e", .hash = "h", .size = 5, .mtime = kOld, .file_id = id};
  ASSERT_TRUE(state::put_base(engine.db, "p1", row));
  std::vector<PendingPath> scope{{"new", false}};

  Result<LocalComparison> got = compare(engine, scope, false);

  ASSERT_TRUE(got);
  EXPECT_THAT(scope, ElementsAre(PendingPath{"new", false}, PendingPath{"old.txt", true}));
  EXPECT_EQ(entry(*got, "new/place.txt")->file_id, id);
  EXPECT_EQ(got->base_index.count("old.txt"), 1u);
}

TEST_F(DetectTest, AFolderThatBecameIgnoredForgetsItsRowsAndPlansNothing) {
  write_file(local_ / ".zuntignore", "skip/\n", kOld);
  write_file(local_ / "skip/a.txt", "a", kOld);
  write_file(local_ / "skip/b.txt", "b", kOld);
  server_.put_file("/p1/skip/a.txt", "a");
  server_.put_file("/p1/skip/c.txt", "c");
  Engine& engine = start();
  ASSERT_TRUE(block_on(read_change_feed(engine)));
  for (const char* rel : {"skip", "skip/a.txt", "skip/b.txt"}) {
    model::BaseRow row{.rel = rel,
                       .kind = std::string(rel) == "skip" ? model::EntryKind::Dir : model::EntryKind::File,
                       .item_id = std::string("id-") + rel,
                       .etag = "e"};
    ASSERT_TRUE(state::put_base(engine.db, "p1", row));
  }
  log::Capture capture;

  Result<LocalComparison> got = compare_all(engine);

  ASSERT_TRUE(got);
  Result<std::vector<model::BaseRow>> left = state::base_rows_under(engine.db, "p1", "");
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, IsEmpty());
  planner::PlanInput input{.base = got->base, .local = got->local, .remote = got->remote, .delete_limit = 20};
  for (const planner::Action& action : planner::plan_pair(input)) {
    EXPECT_FALSE(planner::ordering_path(action).starts_with("skip")) << planner::ordering_path(action);
  }
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("ignored now: left alone on the server and no longer synced"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("items=3"));
}

// The scan looks for a build folder's marker on disk only; the comparison also counts one that only
// the server holds, so the scanned folder's base rows must still be tested and forgotten.
TEST_F(DetectTest, ABuildFolderWhoseMarkerIsOnlyOnTheServerForgetsItsRows) {
  write_file(local_ / "app/build/out.o", "o", kOld);
  write_file(local_ / "app/main.c", "c", kOld);
  server_.put_file("/p1/app/package.json", "{}");
  server_.put_file("/p1/app/build/out.o", "o");
  server_.put_file("/p1/app/main.c", "c");
  Engine& engine = start();
  ASSERT_TRUE(block_on(read_change_feed(engine)));
  for (const char* rel : {"app", "app/build", "app/build/out.o", "app/main.c"}) {
    const bool dir = std::string(rel) == "app" || std::string(rel) == "app/build";
    model::BaseRow row{.rel = rel,
                       .kind = dir ? model::EntryKind::Dir : model::EntryKind::File,
                       .item_id = std::string("id-") + rel,
                       .etag = "e"};
    ASSERT_TRUE(state::put_base(engine.db, "p1", row));
  }

  Result<LocalComparison> got = compare_all(engine, false);

  ASSERT_TRUE(got) << got.error().to_string();
  Result<std::vector<model::BaseRow>> left = state::base_rows_under(engine.db, "p1", "");
  ASSERT_TRUE(left);
  std::vector<std::string> rels;
  for (const model::BaseRow& row : *left) rels.push_back(row.rel);
  EXPECT_THAT(rels, ::testing::UnorderedElementsAre("app", "app/main.c"));
  for (const model::BaseRow& row : got->base) EXPECT_FALSE(row.rel.starts_with("app/build")) << row.rel;
  for (const model::RemoteRow& row : got->remote) EXPECT_FALSE(row.rel.starts_with("app/build")) << row.rel;
  EXPECT_EQ(got->base_index.count("app/main.c"), 1u);
  EXPECT_EQ(got->base_index.count("app/build"), 0u);
}

// The pair's folder is looked at while the store is read; either failing fails the comparison, and
// when both fail the one met first in the order base rows, local items, server rows is reported.
TEST_F(DetectTest, AStoreOrFolderThatCantBeReadFailsTheComparison) {
  write_file(local_ / "a.txt", "a", kOld);
  Engine& engine = start();
  put_file_row(engine, "a.txt", 1, kOld, "h");
  auto store_error = [&]() -> std::optional<bool> {
    Result<LocalComparison> got = compare_all(engine);
    if (got) return std::nullopt;
    return got.error().find<state::SqliteError>() != nullptr;
  };

  state::fail_table(engine.db, "remote");
  EXPECT_EQ(store_error(), std::optional(true)) << "server rows";
  state::clear_faults(engine.db);
  ASSERT_TRUE(compare_all(engine));

  std::filesystem::rename(local_, dir_ / "away");
  EXPECT_EQ(store_error(), std::optional(false)) << "the pair's folder";
  state::fail_table(engine.db, "base");
  EXPECT_EQ(store_error(), std::optional(true)) << "base rows before the folder";
  state::clear_faults(engine.db);
}

// A path of a tree that is first the same on all three sides (a file of 3 bytes, or a folder, with
// the same item and version in the base and on the server), then changed on one side.
struct Sides {
  std::optional<bool> local_dir;  // none: nothing here
  uint64_t local_size = 3;
  int64_t local_mtime = kOld;
  std::optional<model::BaseRow> base;
  std::vector<model::Entry> server;
};
enum class Outcome { Quiet, Full, Busy };
struct TreePath {
  const char* rel;
  Outcome outcome;
  std::function<void(Sides&)> change = {};
  bool dir = false;
};

// One row for each reason a path must stay whole, and quiet paths around them.
const std::vector<TreePath>& mixed_tree() {
  static const std::vector<TreePath> tree = {
      {"same.txt", Outcome::Quiet},
      {"folder", Outcome::Quiet, {}, true},
      {"folder/in.txt", Outcome::Quiet},
      {"clash.txt", Outcome::Quiet},
      {"CLASH.txt", Outcome::Full, [](Sides& s) { s.base.reset(), s.server.clear(); }},
      {"size.txt", Outcome::Full, [](Sides& s) { s.local_size = 4; }},
      {"mtime.txt", Outcome::Full, [](Sides& s) { s.local_mtime = kOld + 1000; }},
      {"etag.txt", Outcome::Full, [](Sides& s) { s.server[0].etag = "e2"; }},
      {"item.txt", Outcome::Full, [](Sides& s) { s.server[0].id = "another"; }},
      {"kind-here", Outcome::Full, [](Sides& s) { s.local_dir = true; }},
      {"kind-there", Outcome::Full, [](Sides& s) { s.server[0].kind = model::EntryKind::Dir; }},
      {"conflict.txt", Outcome::Full, [](Sides& s) { s.base->conflict_id = "c1"; }},
      {"local-only.txt", Outcome::Full, [](Sides& s) { s.base->local_only = true; }},
      {"two.txt", Outcome::Full,
       [](Sides& s) {
         s.server.push_back(s.server[0]);
         s.server[1].id = "second";
       }},
      {"build", Outcome::Full, {}, true},  // a build-output name, without a marker
      {"build/out.o", Outcome::Full},
      {"busy.txt", Outcome::Busy,
       [](Sides& s) {
         s.local_size = 4;
         s.local_mtime = localfs::now_ms();
       }},
      {"gone-here.txt", Outcome::Full, [](Sides& s) { s.local_dir.reset(); }},
      {"gone-there.txt", Outcome::Full, [](Sides& s) { s.server.clear(); }},
      {"no-base.txt", Outcome::Full, [](Sides& s) { s.base.reset(); }},
  };
  return tree;
}

class DetectQuietTest : public DetectTest {
 protected:
  // Makes the mixed tree here, in the base and in the server view, and starts the engine.
  Engine& start_mixed() {
    std::vector<std::pair<const TreePath*, Sides>> sides;
    for (const TreePath& t : mixed_tree()) {
      const model::EntryKind kind = t.dir ? model::EntryKind::Dir : model::EntryKind::File;
      const uint64_t size = t.dir ? 0 : 3;
      Sides s{.local_dir = t.dir,
              .base = model::BaseRow{.rel = t.rel,
                                     .kind = kind,
                                     .item_id = std::string("id-") + t.rel,
                                     .etag = "e",
                                     .hash = t.dir ? std::nullopt : std::optional<std::string>("h"),
                                     .size = size,
                                     .mtime = kOld},
              .server = {model::Entry{.id = std::string("id-") + t.rel,
                                      .path = std::string("/p1/") + t.rel,
                                      .kind = kind,
                                      .size = size,
                                      .mtime = kOld,
                                      .etag = "e"}}};
      if (t.change) t.change(s);
      if (s.local_dir == std::optional(true)) {
        std::filesystem::create_directories(local_ / t.rel);
      } else if (s.local_dir) {
        write_file(local_ / t.rel, std::string(s.local_size, 'x'), s.local_mtime);
      }
      sides.emplace_back(&t, std::move(s));
    }
    Engine& engine = start();
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "state" / "state.db").string().c_str(), &raw), SQLITE_OK);
    for (auto& [t, s] : sides) {
      if (s.base) {
        EXPECT_TRUE(state::put_base(engine.db, "p1", *s.base));
      }
      // Written directly: the store itself keeps one row per server path.
      for (const model::Entry& e : s.server) {
        const std::string sql = fmt::format(
            "INSERT INTO remote (id, path, kind, size, mtime, etag) VALUES ('{}', '{}', '{}', {}, {}, '{}')",
            e.id, e.path, model::kind_word(e.kind), e.size, e.mtime, e.etag);
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
      }
    }
    sqlite3_close(raw);
    return engine;
  }
};

template <class Items>
size_t count_at(const Items& items, std::string_view rel) {
  return std::ranges::count_if(items, [&](const auto& item) { return item.rel == rel; });
}

TEST_F(DetectQuietTest, OnlyPathsTheSameOnAllThreeSidesBecomeQuiet) {
  Engine& engine = start_mixed();
  // Written again just before the comparison: a slow machine can take longer than the time a file
  // counts as still being written between making the tree and comparing it.
  write_file(local_ / "busy.txt", std::string(4, 'x'), localfs::now_ms());

  Result<LocalComparison> got = compare_all(engine);

  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(std::ranges::is_sorted(got->quiet, {}, &planner::QuietPath::rel));
  for (const TreePath& t : mixed_tree()) {
    SCOPED_TRACE(t.rel);
    Sides s{.local_dir = t.dir,
            .base = model::BaseRow{},
            .server = {
                model::Entry{},
            }};
    if (t.change) t.change(s);
    const auto quiet = std::ranges::find(got->quiet, std::string_view(t.rel), &planner::QuietPath::rel);
    EXPECT_EQ(quiet != got->quiet.end(), t.outcome == Outcome::Quiet);
    if (quiet != got->quiet.end()) {
      EXPECT_EQ(quiet->is_dir, t.dir);
    }
    EXPECT_EQ(count_at(got->busy, t.rel), t.outcome == Outcome::Busy ? 1u : 0u);
    const bool whole = t.outcome == Outcome::Full;
    EXPECT_EQ(count_at(got->base, t.rel), whole && s.base ? 1u : 0u);
    EXPECT_EQ(count_at(got->local, t.rel), whole && s.local_dir ? 1u : 0u);
    EXPECT_EQ(count_at(got->remote, t.rel), whole ? s.server.size() : 0u);
    EXPECT_EQ(got->base_index.count(t.rel), whole && s.base ? 1u : 0u);
    EXPECT_EQ(got->local_index.count(t.rel), whole && s.local_dir ? 1u : 0u);
  }
}

// The planners, handed the quiet paths, plan what they plan with every path's three rows.
TEST_F(DetectQuietTest, QuietPathsPlanAsTheirRowsWould) {
  Engine& engine = start_mixed();
  Result<LocalComparison> got = compare_all(engine);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_FALSE(got->quiet.empty());

  std::vector<model::BaseRow> base = got->base;
  std::vector<model::LocalEntry> local = got->local;
  std::vector<model::RemoteRow> remote = got->remote;
  for (const planner::QuietPath& q : got->quiet) {
    Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, "p1", q.rel);
    ASSERT_TRUE(row && *row);
    base.push_back(**row);
    std::optional<model::LocalEntry> entry = localfs::stat_entry(local_, q.rel, *engine.pairs[0].ignore);
    ASSERT_TRUE(entry);
    local.push_back(*entry);
    Result<std::optional<model::Entry>> item = state::remote_by_path(engine.db, "/p1/" + std::string(q.rel));
    ASSERT_TRUE(item && *item);
    remote.push_back(model::RemoteRow{std::string(q.rel), (*item)->id, (*item)->kind, (*item)->size,
                                      (*item)->mtime, (*item)->etag, (*item)->hash});
  }
  const planner::PlanInput quiet{.base = got->base,
                                 .local = got->local,
                                 .remote = got->remote,
                                 .quiet = got->quiet,
                                 .delete_limit = 100};
  const planner::PlanInput whole{.base = base, .local = local, .remote = remote, .delete_limit = 100};

  EXPECT_EQ(planner::plan_pair(quiet), planner::plan_pair(whole));
  EXPECT_EQ(planner::plan_moves(quiet), planner::plan_moves(whole));
  EXPECT_FALSE(planner::plan_pair(whole).empty());
}

// Agreeing rows of many paths that turn out changed here are read back in one more pass over the
// store, and each path gets exactly its own rows.
TEST_F(DetectTest, ManyChangedPathsGetTheirRowsBackWhole) {
  constexpr int kFiles = 300;
  constexpr int kChanged = 280;  // more than are read back one by one
  auto rel_of = [](int i) { return fmt::format("many/f{:03}.txt", i); };
  std::filesystem::create_directories(local_ / "many");
  for (int i = 0; i < kFiles; ++i) write_file(local_ / rel_of(i), "abc", i < kChanged ? kOld + 1000 : kOld);
  Engine& engine = start();
  ASSERT_TRUE(state::begin_batch(engine.db));
  ASSERT_TRUE(state::put_base(
      engine.db, "p1", model::BaseRow{.rel = "many", .kind = model::EntryKind::Dir, .item_id = "dir"}));
  ASSERT_TRUE(state::put_remote(
      engine.db, model::Entry{.id = "dir", .path = "/p1/many", .kind = model::EntryKind::Dir}));
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = rel_of(i);
    ASSERT_TRUE(state::put_base(
        engine.db, "p1",
        model::BaseRow{.rel = rel, .item_id = "i" + rel, .etag = "e" + rel, .size = 3, .mtime = kOld}));
    ASSERT_TRUE(state::put_remote(
        engine.db, model::Entry{.id = "i" + rel, .path = "/p1/" + rel, .size = 3, .etag = "e" + rel}));
  }
  ASSERT_TRUE(state::commit_batch(engine.db));

  Result<LocalComparison> got = compare_all(engine, false);

  ASSERT_TRUE(got);
  EXPECT_EQ(got->quiet.size(), static_cast<size_t>(kFiles - kChanged + 1));
  ASSERT_EQ(got->base.size(), static_cast<size_t>(kChanged));
  ASSERT_EQ(got->remote.size(), static_cast<size_t>(kChanged));
  ASSERT_EQ(got->local.size(), static_cast<size_t>(kChanged));
  for (int i = 0; i < kChanged; ++i) {
    const std::string rel = rel_of(i);
    SCOPED_TRACE(rel);
    ASSERT_EQ(got->base_index.count(rel), 1u);
    EXPECT_EQ(got->base[got->base_index.at(rel)].etag, "e" + rel);
    EXPECT_EQ(count_at(got->remote, rel), 1u);
    EXPECT_EQ(entry(*got, rel)->mtime, kOld + 1000);
  }
  for (const model::RemoteRow& row : got->remote) EXPECT_EQ(row.id, "i" + row.rel);
}

// A quiet path that is the other end of a move inside the scope comes back whole: the move
// planner needs its rows.
TEST_F(DetectTest, AQuietPathThatAMoveLooksAtStaysWhole) {
  write_file(local_ / "kept.txt", "abc", kOld);
  Engine& engine = start();
  const std::optional<std::string> id = localfs::file_identity(local_ / "kept.txt");
  ASSERT_TRUE(state::put_base(engine.db, "p1",
                              model::BaseRow{.rel = "kept.txt",
                                             .item_id = "i1",
                                             .etag = "e",
                                             .hash = "h",
                                             .size = 3,
                                             .mtime = kOld,
                                             .file_id = id}));
  ASSERT_TRUE(
      state::put_remote(engine.db, model::Entry{.id = "i1", .path = "/p1/kept.txt", .size = 3, .etag = "e"}));
  Result<LocalComparison> alone = compare_all(engine, false);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->quiet, (std::vector<planner::QuietPath>{{"kept.txt", false}}));

  // A second name for the same file: its identity leads to the quiet path's base row.
  std::filesystem::create_hard_link(local_ / "kept.txt", local_ / "link.txt");
  Result<LocalComparison> got = compare_all(engine, false);

  ASSERT_TRUE(got);
  EXPECT_THAT(got->quiet, IsEmpty());
  EXPECT_EQ(got->base_index.count("kept.txt"), 1u);
  EXPECT_EQ(count_at(got->remote, "kept.txt"), 1u);
  ASSERT_NE(entry(*got, "kept.txt"), nullptr);
  EXPECT_EQ(*entry(*got, "kept.txt"), (model::LocalEntry{.rel = "kept.txt", .size = 3, .mtime = kOld}));
  EXPECT_EQ(entry(*got, "link.txt")->file_id, id);
}

#ifndef _WIN32  // a user of its own for a test: the POSIX way; Windows denies through access rules
// Runs `body` in a child process as the unprivileged user "nobody" (65534), so that permissions
// hold; its exit status is the result. Skips when the test does not run as root.
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(DetectUnreadableFolder, LeavesItsSubtreeOutInsteadOfTakingItAsDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const int result = as_nobody([] {
    char pattern[] = "/tmp/zunt-unreadable-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 10;
    const std::filesystem::path dir = pattern;
    const std::filesystem::path local = dir / "one";
    std::filesystem::create_directories(local / "locked");
    std::ofstream(local / "locked/a.txt") << "a";
    std::ofstream(local / "open.txt") << "b";
    std::filesystem::permissions(local / "locked", std::filesystem::perms::none);
    Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build(1, 2);
    if (!runtime) return 11;
    config::PairConfig p{.id = "p1", .local_path = local, .remote_path = "/p1"};
    config::AgentConfig settings{.server_url = "http://127.0.0.1:9", .device_id = "d1", .pairs = {p}};
    Result<StartedEngine> started = start_engine(**runtime, settings, "t", new_engine_options(dir / "state"));
    if (!started) return 12;
    Engine& engine = *started->engine;
    for (const char* rel : {"locked", "locked/a.txt"}) {
      model::BaseRow row{
          .rel = rel,
          .kind = std::string(rel) == "locked" ? model::EntryKind::Dir : model::EntryKind::File,
          .item_id = std::string("id-") + rel};
      if (!state::put_base(engine.db, "p1", row)) return 13;
      if (!state::put_remote(
              engine.db,
              model::Entry{.id = row.item_id, .path = std::string("/p1/") + rel, .kind = row.kind})) {
        return 14;
      }
    }
    std::vector<model::PendingPath> scope{{"", false}};
    PairSyncOnEngine on_engine(engine, 0);
    Result<LocalComparison> got = (*runtime)->block_on(
        classify_local(on_engine.sync, engine.pairs[0].config, engine.pairs[0].ignore, scope, false));
    int code = 0;
    if (!got) {
      code = 15;
    } else {
      planner::PlanInput input{
          .base = got->base, .local = got->local, .remote = got->remote, .delete_limit = 20};
      for (const planner::Action& a : planner::plan_pair(input)) {
        if (planner::ordering_path(a).starts_with("locked")) code = 16;  // nothing planned in there
      }
      if (got->busy.size() != 1 || got->busy[0].rel != "locked" ||
          got->busy[0].reason != BusyReason::CantReadFolder) {
        code = 17;
      }
      // The folder's rows agree, but what it holds is unknown: it is no quiet path either.
      for (const planner::QuietPath& q : got->quiet) {
        if (q.rel.starts_with("locked")) code = 18;
      }
    }
    started->engine.reset();
    (*runtime)->shutdown();
    std::filesystem::permissions(local / "locked", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
    return code;
  });
  EXPECT_EQ(result, 0);
}
#endif  // _WIN32

}  // namespace
}  // namespace zunt::engine
