/*
 * Checks how a comparison follows moves out of the paths it was asked about. compare takes the
 * scope by reference and appends the other end of each move it finds, whether the link is an item
 * id on the server or a file identity on disk. The last test covers the whole pair, where a move
 * instead turns a quiet path back into full rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/detect/detect.hpp"
#include "engine/detect/detect_fixture.hpp"
#include "localfs/localfs.hpp"

namespace zunt::engine {
namespace {

TEST_F(DetectTest, MovesWidenTheScopeAtMostThreeTimes) {
  SyncRig& rig = start();
  // Each base row's item now lies at the next path on the server: a chain of server-side moves.
  for (int i = 1; i <= 5; ++i) {
    // Item i1 has its base row at x1 and its server row at x2, and so on up to i5, which lies at
    // x6.
    const std::string rel = "x" + std::to_string(i);
    model::BaseRow row{.rel = rel, .item_id = "i" + std::to_string(i), .etag = "e", .hash = "h"};
    ASSERT_TRUE(state::put_base(rig.db, "p1", row));
    model::Entry item{.id = row.item_id, .path = "/p1/x" + std::to_string(i + 1), .etag = "e"};
    ASSERT_TRUE(state::put_remote(rig.db, item));
  }
  std::vector<PendingPath> scope{{"x1", true}};

  ASSERT_TRUE(compare(rig, scope, false));

  // Each widening uncovers the next link: x1 leads to x2, x2 to x3 and x3 to x4. There it stops,
  // although i4 lies at x5.
  EXPECT_THAT(scope, ElementsAre(PendingPath{"x1", true}, PendingPath{"x2", true}, PendingPath{"x3", true},
                                 PendingPath{"x4", true}));
}

TEST_F(DetectTest, AFileMovedIntoTheScopeBringsItsOldPath) {
  write_file(local_ / "new/place.txt", "moved", kOld);
  SyncRig& rig = start();
  const std::optional<std::string> id = localfs::file_identity(local_ / "new/place.txt");
  // The identity read from the new file is what ties this row to it, as the paths differ and no
  // server row is stored.
  model::BaseRow row{
      .rel = "old.txt", .item_id = "i1", .etag = "e", .hash = "h", .size = 5, .mtime = kOld, .file_id = id};
  ASSERT_TRUE(state::put_base(rig.db, "p1", row));
  std::vector<PendingPath> scope{{"new", false}};

  Result<LocalComparison> got = compare(rig, scope, false);

  ASSERT_TRUE(got);
  // The old path joins as a single file, while the queued folder stays a subtree.
  EXPECT_THAT(scope, ElementsAre(PendingPath{"new", false}, PendingPath{"old.txt", true}));
  EXPECT_EQ(entry(*got, "new/place.txt")->file_id, id);
  EXPECT_NE(got->base_at("old.txt"), nullptr);
}

// A quiet path that is the other end of a move inside the scope comes back whole: the move
// planner needs its rows.
TEST_F(DetectTest, AQuietPathThatAMoveLooksAtStaysWhole) {
  write_file(local_ / "kept.txt", "abc", kOld);
  SyncRig& rig = start();
  const std::optional<std::string> id = localfs::file_identity(local_ / "kept.txt");
  ASSERT_TRUE(state::put_base(rig.db, "p1",
                              model::BaseRow{.rel = "kept.txt",
                                             .item_id = "i1",
                                             .etag = "e",
                                             .hash = "h",
                                             .size = 3,
                                             .mtime = kOld,
                                             .file_id = id}));
  ASSERT_TRUE(
      state::put_remote(rig.db, model::Entry{.id = "i1", .path = "/p1/kept.txt", .size = 3, .etag = "e"}));
  // Shows that the path is quiet by itself, so the link made next must be what changes the second
  // result.
  Result<LocalComparison> alone = compare_all(rig, false);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->quiet, (std::vector<planner::QuietPath>{{"kept.txt", false}}));

  // A second name for the same file: its identity leads to the quiet path's base row.
  std::filesystem::create_hard_link(local_ / "kept.txt", local_ / "link.txt");
  Result<LocalComparison> got = compare_all(rig, false);

  ASSERT_TRUE(got);
  EXPECT_THAT(got->quiet, IsEmpty());
  EXPECT_NE(got->base_at("kept.txt"), nullptr);
  EXPECT_EQ(count_at(got->remote, "kept.txt"), 1u);
  ASSERT_NE(entry(*got, "kept.txt"), nullptr);
  // The expected entry leaves file_id unset, whereas link.txt carries the identity that led here.
  EXPECT_EQ(*entry(*got, "kept.txt"), (model::LocalEntry{.rel = "kept.txt", .size = 3, .mtime = kOld}));
  EXPECT_EQ(entry(*got, "link.txt")->file_id, id);
}

}  // namespace
}  // namespace zunt::engine
