/*
 * Checks what a comparison does with paths that were synced once and now fall under an ignore
 * rule. Both tests lay out files here and on the server, read the server view, then put base rows
 * in the store by hand as the trace of earlier syncing. After compare_all they look at the store,
 * where the ignored rows must be gone, and at the returned comparison, which feeds the planner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/detect/detect.hpp"
#include "engine/detect/detect_fixture.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {
namespace {

TEST_F(DetectTest, AFolderThatBecameIgnoredForgetsItsRowsAndPlansNothing) {
  write_file(local_ / ".zuntignore", "skip/\n", kOld);
  write_file(local_ / "skip/a.txt", "a", kOld);
  write_file(local_ / "skip/b.txt", "b", kOld);
  server_.put_file("/p1/skip/a.txt", "a");
  server_.put_file("/p1/skip/c.txt", "c");
  SyncRig& rig = start();
  ASSERT_TRUE(block_on(rig.read_view()));
  // The three base rows stand for what was synced before. skip/c.txt gets none, as it lies on the
  // server alone.
  for (const char* rel : {"skip", "skip/a.txt", "skip/b.txt"}) {
    model::BaseRow row{.rel = rel,
                       .kind = std::string(rel) == "skip" ? model::EntryKind::Dir : model::EntryKind::File,
                       .item_id = std::string("id-") + rel,
                       .etag = "e"};
    ASSERT_TRUE(state::put_base(rig.db, "p1", row));
  }
  // Created after the set-up, so that the one line expected below comes from the comparison.
  log::Capture capture;

  Result<LocalComparison> got = compare_all(rig);

  ASSERT_TRUE(got);
  Result<std::vector<model::BaseRow>> left = state::base_rows_under(rig.db, "p1", "");
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, IsEmpty());
  planner::PlanInput input{.base = got->base, .local = got->local, .remote = got->remote, .delete_limit = 20};
  // The paths are tested rather than an empty plan, because .zuntignore has no base row or server
  // copy and may be planned itself.
  for (const planner::Action& action : planner::plan_pair(input)) {
    EXPECT_FALSE(planner::ordering_path(action).starts_with("skip")) << planner::ordering_path(action);
  }
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("ignored now: left alone on the server and no longer synced"));
  // Three is the number of base rows forgotten: skip, skip/a.txt and skip/b.txt. The server's
  // skip/c.txt doesn't add to it.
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
  SyncRig& rig = start();
  ASSERT_TRUE(block_on(rig.read_view()));
  for (const char* rel : {"app", "app/build", "app/build/out.o", "app/main.c"}) {
    const bool dir = std::string(rel) == "app" || std::string(rel) == "app/build";
    model::BaseRow row{.rel = rel,
                       .kind = dir ? model::EntryKind::Dir : model::EntryKind::File,
                       .item_id = std::string("id-") + rel,
                       .etag = "e"};
    ASSERT_TRUE(state::put_base(rig.db, "p1", row));
  }

  Result<LocalComparison> got = compare_all(rig, false);

  ASSERT_TRUE(got) << got.error().to_string();
  Result<std::vector<model::BaseRow>> left = state::base_rows_under(rig.db, "p1", "");
  ASSERT_TRUE(left);
  std::vector<std::string> rels;
  for (const model::BaseRow& row : *left) rels.push_back(row.rel);
  // The match is exact, so forgetting must stop at app/build and what lies under it, and leave its
  // parent and sibling alone.
  EXPECT_THAT(rels, ::testing::UnorderedElementsAre("app", "app/main.c"));
  for (const model::BaseRow& row : got->base) EXPECT_FALSE(row.rel.starts_with("app/build")) << row.rel;
  for (const model::RemoteRow& row : got->remote) EXPECT_FALSE(row.rel.starts_with("app/build")) << row.rel;
  // This row was stored without the file's time, so app/main.c isn't quiet and its base row is in
  // the result.
  EXPECT_NE(got->base_at("app/main.c"), nullptr);
  EXPECT_EQ(got->base_at("app/build"), nullptr);
}

}  // namespace
}  // namespace zunt::engine
