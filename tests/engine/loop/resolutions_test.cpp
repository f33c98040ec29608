// Applying the server's resolution of a conflict: which version stays, the row, the note and the
// path queued again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/act/download.hpp"
#include "engine/detect/detect.hpp"
#include "engine/loop/server_view.hpp"
#include "engine/view_fixture.hpp"
#include "planner/planner.hpp"
#include "support/fake_content.hpp"

namespace zunt::engine {
namespace {

// Each test plants a base row for f.txt that carries conflict c9, calls apply_conflict_resolution
// directly and checks what it leaves behind. The fixture puts different contents on the two sides
// and reads the change feed before the row is planted. No loop runs here, so one test carries the
// queued path through comparison, planning and the end of the download by hand.
constexpr int64_t kOld = 1'600'000'000'000;

class ResolutionTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    local_ = folder("one");
    // kOld is in milliseconds and falls in 2020, so the file doesn't count as one still being
    // written.
    write_file(local_ / "f.txt", "mine", kOld);
    server_.put_file("/p1/f.txt", "theirs");
  }
  Engine& start() {
    Engine& engine = start_online({pair("p1", local_)});
    EXPECT_TRUE(block_on(read_change_feed(engine)));
    return engine;
  }
  // A database error fails the test and also gives nullopt, so the result alone can't tell it from
  // a missing row.
  std::optional<model::BaseRow> row(Engine& engine) {
    Result<std::optional<model::BaseRow>> r = state::base_row(engine.db, "p1", "f.txt");
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::filesystem::path local_;
};

TEST_F(ResolutionTest, ResolutionsKeepOneVersionOrBoth) {
  struct Case {
    const char* resolution;
    const char* note;
    bool local_only;
  };
  // The match is exact: "Server" with a capital is not "server" and ends up keeping both.
  const Case cases[] = {
      {"computer", "Conflict resolved: kept this computer's version", false},
      {"server", "Conflict resolved: kept the server's version", true},
      {"Server", "Conflict resolved: kept both versions", true},
      {"both", "Conflict resolved: kept both versions", true},
  };
  Engine& engine = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    model::BaseRow base{.rel = "f.txt",
                        .item_id = "i",
                        .etag = "e0",
                        .hash = "old",
                        .size = 3,
                        .mtime = 5,
                        .conflict_id = "c9"};
    ASSERT_TRUE(state::put_base(engine.db, "p1", base));
    // The cases share one engine, so leftovers of the previous one must go before the checks below
    // can mean anything.
    engine.pairs[0].pending.clear();
    engine.pull_changes = false;
    engine.activity.clear();

    apply_conflict_resolution(engine, "c-unknown", c.resolution);
    EXPECT_TRUE(engine.activity.empty());
    apply_conflict_resolution(engine, "c9", c.resolution);

    std::optional<model::BaseRow> after = row(engine);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->conflict_id, std::nullopt);
    EXPECT_EQ(after->local_only, c.local_only);
    // Keeping this computer's version leaves "e0" and "old" in place, so "mine" still differs from
    // the base. The other cases empty the etag and take the hash of the file on disk.
    EXPECT_EQ(after->etag, c.local_only ? "" : "e0");
    EXPECT_EQ(after->hash, c.local_only ? test::sha256_hex("mine") : "old");
    ASSERT_EQ(engine.activity.size(), 1u);
    EXPECT_EQ(engine.activity[0].text, c.note);
    EXPECT_TRUE(engine.pull_changes);
    EXPECT_THAT(engine.pairs[0].pending, ::testing::ElementsAre(model::PendingPath{"f.txt", true}));
  }
}

TEST_F(ResolutionTest, KeepingTheServersVersionTrashesTheLocalFileBeforePlacingIt) {
  Engine& engine = start();
  // This row goes on into planning, so it needs the id the fake server gave the file, not a
  // made-up one.
  model::BaseRow base{
      .rel = "f.txt", .item_id = server_.find("/p1/f.txt")->id, .etag = "e0", .conflict_id = "c9"};
  ASSERT_TRUE(state::put_base(engine.db, "p1", base));
  apply_conflict_resolution(engine, "c9", "server");

  std::vector<model::PendingPath> scope{{"f.txt", true}};
  Result<LocalComparison> seen =
      block_on(classify_local(sync_of(engine), engine.pairs[0].config, engine.pairs[0].ignore, scope, true));
  ASSERT_TRUE(seen);
  planner::PlanInput input{
      .base = seen->base, .local = seen->local, .remote = seen->remote, .delete_limit = 20};
  std::vector<planner::Action> plan = planner::plan_pair(input);
  ASSERT_EQ(plan.size(), 1u);
  const planner::Action::Download* download = std::get_if<planner::Action::Download>(&plan[0]);
  ASSERT_NE(download, nullptr);
  EXPECT_TRUE(download->trash_old);

  // No transfer runs: the part file is written by hand where finish_download picks it up, and the
  // result carries its hash.
  write_file(local_ / localfs::part_rel("f.txt"), "theirs", kOld);
  TransferOutcome::Downloaded result{"", test::sha256_hex("theirs"), std::nullopt};
  ActionOutcome out = *block_on(
      finish_download(sync_of(engine), "f.txt", download->item_id, *seen, download->trash_old, result));
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out));
  EXPECT_EQ(read_file(local_ / "f.txt"), "theirs");
  EXPECT_EQ(read_file(dir_ / "trash" / "f.txt"), "mine");
}

TEST_F(ResolutionTest, TheServersVersionForAFileGoneHereForgetsTheRow) {
  Engine& engine = start();
  model::BaseRow base{.rel = "f.txt", .item_id = "i", .etag = "e0", .conflict_id = "c9"};
  ASSERT_TRUE(state::put_base(engine.db, "p1", base));
  // With no local file left, the row goes without a note or a feed read, yet the path is still
  // queued.
  std::filesystem::remove(local_ / "f.txt");
  engine.activity.clear();
  engine.pull_changes = false;

  apply_conflict_resolution(engine, "c9", "server");

  EXPECT_EQ(row(engine), std::nullopt);
  EXPECT_TRUE(engine.activity.empty());
  EXPECT_FALSE(engine.pull_changes);
  // Pending isn't cleared after start() here, so only the last entry is checked.
  EXPECT_EQ(engine.pairs[0].pending.back(), (model::PendingPath{"f.txt", true}));
}

}  // namespace
}  // namespace zunt::engine
