/*
 * Checks how a conflict is reported to a fake server, which versions the report names and how the
 * base row is marked. One file differs on the two sides. It is reported first without a base row,
 * then again with a base row but with the server view emptied, so each etag is seen both present
 * and absent.
 */
#include "engine/act/conflicts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/sync_fixture.hpp"
#include "localfs/localfs.hpp"

namespace zunt::engine {
namespace {

constexpr int64_t kOld = 1'600'000'000'000;

class ConflictTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    local_ = folder("one");
    write_file(local_ / "f.txt", "mine", kOld);
    server_.put_file("/p1/f.txt", "theirs");
  }
  SyncRig& start() {
    SyncRig& rig = start_online({pair("p1", local_)});
    // The report takes the server's etag from this view and not from the server, so the view has
    // to be read before anything is reported.
    EXPECT_TRUE(block_on(rig.read_view()));
    return rig;
  }
  std::optional<model::BaseRow> row(SyncRig& rig) {
    Result<std::optional<model::BaseRow>> r = state::base_row(rig.db, "p1", "f.txt");
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  ActionOutcome report(SyncRig& rig) {
    return *block_on(
        report_conflict(rig.sync(), "f.txt", server_.find("/p1/f.txt")->id, "u1", LocalComparison{}));
  }

  std::filesystem::path local_;
};

TEST_F(ConflictTest, AReportNamesTheVersionsAndMarksTheRow) {
  SyncRig& rig = start();
  ASSERT_TRUE(state::put_upload(rig.db, "p1", "f.txt", "u1", "h", 4));

  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(report(rig)));

  std::vector<test::ConflictState> sent = server_.conflicts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].upload_id, "u1");
  EXPECT_EQ(sent[0].device_id, "d1");
  EXPECT_EQ(sent[0].device_name, "Test PC");
  EXPECT_EQ(sent[0].base_etag, std::nullopt);  // no base row
  EXPECT_EQ(sent[0].remote_etag, server_.find("/p1/f.txt")->etag);
  std::optional<model::BaseRow> marked = row(rig);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->conflict_id, sent[0].id);
  // No version was ever in step, so the new row holds no etag and a size of 0, although the local
  // file has four bytes. It carries the conflict's id and the file's identity.
  EXPECT_EQ(marked->etag, "");
  EXPECT_EQ(marked->size, 0u);
  EXPECT_EQ(marked->file_id, localfs::file_identity(local_ / "f.txt"));
  EXPECT_EQ(*state::get_upload(rig.db, "p1", "f.txt"), std::nullopt);
  EXPECT_EQ(rig.activity[0].text, "Changed here and on the server: resolve it in Zunt");

  // With a base row its etag goes along; without a server row no server etag does.
  model::BaseRow base = *marked;
  base.etag = "base-etag";
  // Without the id the row looks like that of a plainly synced file, so the second report starts
  // from an unmarked row.
  base.conflict_id.reset();
  ASSERT_TRUE(state::put_base(rig.db, "p1", base));
  ASSERT_TRUE(state::clear_remote(rig.db));
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(report(rig)));
  sent = server_.conflicts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].base_etag, "base-etag");
  EXPECT_EQ(sent[1].remote_etag, std::nullopt);
}

}  // namespace
}  // namespace zunt::engine
