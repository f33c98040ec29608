/*
 * Checks how the result of an upload, or of finding both sides identical, ends up in the base
 * rows, the pending list, the activity list and the file's name on disk. The first test needs no
 * rig: it feeds HTTP errors to the mapping and looks at which outcome comes back. The others start
 * a rig on pair "p1", write local files with chosen times, call one recording function and read
 * the effects back through the rig's database and lists. Rows persist within a test, so later
 * steps there build on earlier ones.
 */
#include "engine/act/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api.hpp"
#include "engine/sync_fixture.hpp"

namespace zunt::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Milliseconds since the Unix epoch, in September 2020, so a file with this time is far too old to
// count as still being written.
constexpr int64_t kOld = 1'600'000'000'000;

TEST(StartErrorOutcome, MapsTheServersRefusals) {
  struct Case {
    uint16_t status;
    const char* problem;  // empty: no problem
    bool run_inline;
  };
  const Case cases[] = {
      {412, "", true},
      {409, "name taken", false},
      {422, "name taken", false},
      {404, "the folder is missing on the server", false},
      {500, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The added context means the status has to be found inside a wrapped error, not just on a
    // bare one.
    Error e = api::http_error(api::ApiError::Http{c.status, "code", "name taken"}).context("uploading");
    Result<TransferOutcome> out = start_error_outcome(e);
    if (c.run_inline) {
      ASSERT_TRUE(out);
      EXPECT_TRUE(std::holds_alternative<TransferOutcome::RunInline>(*out));
    } else if (*c.problem != '\0') {
      ASSERT_TRUE(out);
      const auto* p = std::get_if<TransferOutcome::Problem>(&*out);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->problem.text(), c.problem);
      EXPECT_TRUE(p->pull);
    } else {
      ASSERT_FALSE(out);
      // A status with no mapping, here 500, comes back as an error that still carries its ApiError
      // for the caller to inspect.
      EXPECT_NE(out.error().find<api::ApiError>(), nullptr);
    }
  }
  // A network error has no HTTP status to map, so it stays an error as well.
  EXPECT_FALSE(start_error_outcome(api::network_error("refused")));
}

class RecordTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    local_ = folder("one");
  }
  SyncRig& start() {
    SyncRig& rig = start_online({pair("p1", local_)});
    // Starting with an empty pending list lets a test compare the whole list with just what its
    // own call queued.
    rig.pairs[0].pending.clear();
    return rig;
  }
  std::optional<model::BaseRow> row(SyncRig& rig, const std::string& rel) {
    Result<std::optional<model::BaseRow>> r = state::base_row(rig.db, "p1", rel);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  static model::Entry item(const std::string& name) {
    return model::Entry{.id = "i-" + name, .name = name, .path = "/p1/" + name, .etag = "e1"};
  }

  std::filesystem::path local_;
};

// The row must describe the bytes that were sent (4 bytes at kOld), not the 16 bytes now on disk
// with a time 5 seconds later. Recording the newer size and time would make the unsent edit look
// synced; instead the path is queued again.
TEST_F(RecordTest, AnUploadOfAFileThatChangedMeanwhileIsNotTakenAsSynced) {
  SyncRig& rig = start();
  write_file(local_ / "a.txt", "newer and longer", kOld + 5000);  // written after the upload read it
  TransferOutcome::Uploaded up{item("a.txt"), "hash-sent", 4, kOld, false};

  ASSERT_TRUE(record_upload(rig.sync(), "a.txt", true, up));

  std::optional<model::BaseRow> r = row(rig, "a.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 4u);
  EXPECT_EQ(r->mtime, kOld);
  EXPECT_EQ(r->hash, "hash-sent");
  EXPECT_THAT(rig.pairs[0].pending, ElementsAre(model::PendingPath{"a.txt", true}));
  EXPECT_EQ(rig.uploads, 1u);
  EXPECT_EQ(rig.activity[0].text, "Uploaded changes");
}

TEST_F(RecordTest, AnUploadStoredUnderAnotherNameRenamesTheLocalFile) {
  struct Case {
    const char* server_name;
    bool copied;
    const char* note;
  };
  const Case cases[] = {
      {"b.txt", false, "Uploaded"},
      {"B.TXT", true, "Uploaded (the server already had it, so it was copied there)"},  // letter case alone
  };
  SyncRig& rig = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    // Only the folder is emptied between cases; the database is kept. The second case therefore
    // starts with the first one's row at sub/b.txt, and its check that this row is gone shows that
    // the row moves along with the file.
    std::filesystem::remove_all(local_);
    folder("one");
    write_file(local_ / "sub/b.txt", "data", kOld);
    model::Entry server = item(c.server_name);
    server.path = std::string("/p1/sub/") + c.server_name;
    rig.activity.clear();

    ASSERT_TRUE(record_upload(rig.sync(), "sub/b.txt", false,
                              TransferOutcome::Uploaded{server, "h", 4, kOld, c.copied}));

    const std::string renamed = std::string("sub/") + c.server_name;
    EXPECT_EQ(read_file(local_ / renamed), "data");
    ASSERT_TRUE(row(rig, renamed));
    // The first case keeps its name, so it has no rename entry. In the second, the upload entry
    // keeps the old path and the rename entry carries the new one.
    if (renamed != "sub/b.txt") {
      EXPECT_FALSE(row(rig, "sub/b.txt"));
      ASSERT_EQ(rig.activity.size(), 2u);
      EXPECT_EQ(rig.activity[1].text, "Renamed from b.txt to match the server");
      EXPECT_EQ(rig.activity[1].rel, renamed);
    }
    EXPECT_EQ(rig.activity[0].text, c.note);
    EXPECT_EQ(rig.activity[0].rel, "sub/b.txt");
  }
  // A name that can't name a local file is refused, and nothing is renamed.
  write_file(local_ / "c.txt", "data", kOld);
  EXPECT_FALSE(apply_server_name(rig.sync(), "c.txt", ".."));
  EXPECT_EQ(read_file(local_ / "c.txt"), "data");
}

TEST_F(RecordTest, AnIdenticalFileIsReadOnlyWhenItsHashIsKnownNowhere) {
  SyncRig& rig = start();
  write_file(local_ / "a.txt", "abc", kOld);
  model::Entry server = item("a.txt");
  ASSERT_TRUE(state::put_remote(rig.db, server));
  LocalComparison seen;
  seen.local.push_back(model::LocalEntry{.rel = "a.txt", .hash = "from-scan", .size = 3, .mtime = kOld});
  index_comparison(seen);

  ASSERT_TRUE(record_identical_item(rig.sync(), "a.txt", server.id, seen));
  EXPECT_EQ(row(rig, "a.txt")->hash, "from-scan");

  // With an empty comparison no hash is known, so the file itself is read, and the row's
  // "from-scan" is replaced by the digest of "abc".
  ASSERT_TRUE(record_identical_item(rig.sync(), "a.txt", server.id, LocalComparison{}));
  EXPECT_EQ(row(rig, "a.txt")->hash, test::sha256_hex("abc"));

  // Just server.id was stored as a remote row, so an id without one is an error even though the
  // local file is there.
  EXPECT_FALSE(record_identical_item(rig.sync(), "a.txt", "unknown", seen));
}

TEST_F(RecordTest, RecheckBeforeAnUpload) {
  SyncRig& rig = start();
  write_file(local_ / "same.txt", "abc", kOld);
  write_file(local_ / "touched.txt", "abc", kOld + 1);
  // This file and report.docx are left out of the comparison below, yet each still gets its own
  // specific reason.
  write_file(local_ / "fresh.txt", "abc", localfs::now_ms());
  write_file(local_ / "report.docx", "abc", kOld);
  // An owner file with the ~$ prefix beside a document is how Office marks it as open; its
  // presence alone holds the document back.
  write_file(local_ / "~$report.docx", "owner", kOld);
  LocalComparison seen;
  for (const char* rel : {"same.txt", "touched.txt", "gone.txt"}) {
    seen.local.push_back(model::LocalEntry{.rel = rel, .size = 3, .mtime = kOld});
  }
  index_comparison(seen);
  const config::PairConfig& p = rig.pairs[0].config;

  EXPECT_EQ(recheck_local_file(p, "same.txt", seen), (LocalMeta{3, kOld, false}));
  // The size still matches at 3 bytes; a time one millisecond off is enough to count as changed.
  EXPECT_EQ(recheck_local_file(p, "touched.txt", seen), std::unexpected(ProblemReason::ChangedWhileSyncing));
  EXPECT_EQ(recheck_local_file(p, "gone.txt", seen), std::unexpected(ProblemReason::Vanished));
  EXPECT_EQ(recheck_local_file(p, "fresh.txt", seen), std::unexpected(ProblemReason::StillBeingWritten));
  EXPECT_EQ(recheck_local_file(p, "report.docx", seen), std::unexpected(ProblemReason::OpenInOffice));
}

}  // namespace
}  // namespace zunt::engine
