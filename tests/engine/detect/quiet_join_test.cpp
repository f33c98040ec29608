#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/detect/detect.hpp"
#include "engine/detect/detect_fixture.hpp"
#include "localfs/localfs.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {
namespace {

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
      // Differs from a quiet path in case alone; on the server, as a Windows folder can't hold both.
      {"CLASH.txt", Outcome::Full, [](Sides& s) { s.base.reset(), s.local_dir.reset(); }},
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
  // Makes the mixed tree here, in the base and in the server view, and starts the rig.
  SyncRig& start_mixed() {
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
    SyncRig& rig = start();
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "state" / "state.db").string().c_str(), &raw), SQLITE_OK);
    for (auto& [t, s] : sides) {
      if (s.base) {
        EXPECT_TRUE(state::put_base(rig.db, "p1", *s.base));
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
    return rig;
  }
};

TEST_F(DetectQuietTest, OnlyPathsTheSameOnAllThreeSidesBecomeQuiet) {
  SyncRig& rig = start_mixed();
  // Written again just before the comparison: a slow machine can take longer than the time a file
  // counts as still being written between making the tree and comparing it.
  write_file(local_ / "busy.txt", std::string(4, 'x'), localfs::now_ms());

  Result<LocalComparison> got = compare_all(rig);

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
    EXPECT_EQ(got->base_at(t.rel) != nullptr, whole && s.base);
    EXPECT_EQ(got->local_at(t.rel) != nullptr, whole && s.local_dir);
  }
}

// The planners, handed the quiet paths, plan what they plan with every path's three rows.
TEST_F(DetectQuietTest, QuietPathsPlanAsTheirRowsWould) {
  SyncRig& rig = start_mixed();
  Result<LocalComparison> got = compare_all(rig);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_FALSE(got->quiet.empty());

  std::vector<model::BaseRow> base = got->base;
  std::vector<model::LocalEntry> local = got->local;
  std::vector<model::RemoteRow> remote = got->remote;
  for (const planner::QuietPath& q : got->quiet) {
    Result<std::optional<model::BaseRow>> row = state::base_row(rig.db, "p1", q.rel);
    ASSERT_TRUE(row && *row);
    base.push_back(**row);
    std::optional<model::LocalEntry> entry = localfs::stat_entry(local_, q.rel, *rig.pairs[0].ignore);
    ASSERT_TRUE(entry);
    local.push_back(*entry);
    Result<std::optional<model::Entry>> item = state::remote_by_path(rig.db, "/p1/" + std::string(q.rel));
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
  SyncRig& rig = start();
  ASSERT_TRUE(state::begin_batch(rig.db));
  ASSERT_TRUE(state::put_base(
      rig.db, "p1", model::BaseRow{.rel = "many", .kind = model::EntryKind::Dir, .item_id = "dir"}));
  ASSERT_TRUE(state::put_remote(
      rig.db, model::Entry{.id = "dir", .path = "/p1/many", .kind = model::EntryKind::Dir}));
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = rel_of(i);
    ASSERT_TRUE(state::put_base(
        rig.db, "p1",
        model::BaseRow{.rel = rel, .item_id = "i" + rel, .etag = "e" + rel, .size = 3, .mtime = kOld}));
    ASSERT_TRUE(state::put_remote(
        rig.db, model::Entry{.id = "i" + rel, .path = "/p1/" + rel, .size = 3, .etag = "e" + rel}));
  }
  ASSERT_TRUE(state::commit_batch(rig.db));

  Result<LocalComparison> got = compare_all(rig, false);

  ASSERT_TRUE(got);
  EXPECT_EQ(got->quiet.size(), static_cast<size_t>(kFiles - kChanged + 1));
  ASSERT_EQ(got->base.size(), static_cast<size_t>(kChanged));
  ASSERT_EQ(got->remote.size(), static_cast<size_t>(kChanged));
  ASSERT_EQ(got->local.size(), static_cast<size_t>(kChanged));
  for (int i = 0; i < kChanged; ++i) {
    const std::string rel = rel_of(i);
    SCOPED_TRACE(rel);
    ASSERT_NE(got->base_at(rel), nullptr);
    EXPECT_EQ(got->base_at(rel)->etag, "e" + rel);
    EXPECT_EQ(count_at(got->remote, rel), 1u);
    EXPECT_EQ(entry(*got, rel)->mtime, kOld + 1000);
  }
  for (const model::RemoteRow& row : got->remote) EXPECT_EQ(row.id, "i" + row.rel);
}

}  // namespace
}  // namespace zunt::engine
