#include "engine/transfer/jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "engine/transfer/pool.hpp"
#include "engine/transfer/upload_session.hpp"
#include "engine/transfer_fixture.hpp"
#include "localfs/localfs.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Fault;
using test::RecordedRequest;

class JobsTest : public TransferFixture {
 public:
  using TransferFixture::local_;
  using TransferFixture::server_;
  using TransferFixture::write;

  // The upload fields of the local file at `rel` as the pair's sync would take them now.
 public:
  UploadFields fields(const std::string& rel) {
    FileStamp stamp = *read_stamp(local_, rel);
    return UploadFields{.local_path = local_ / rel,
                        .parent_path = "/p",
                        .name = rel,
                        .size = stamp.size,
                        .mtime = stamp.mtime,
                        .on_conflict = "fail",
                        .content_hash = hash(rel)};
  }
  Result<TransferOutcome> run(TransferJob job, const std::string& rel) {
    JobContext context{.api = rig().api, .blocking = &runtime_->blocking(), .place = {local_, rel}};
    auto counted = std::make_shared<std::atomic<uint64_t>>(0);
    return block_on(run_transfer_job(std::move(context), std::move(job), counted));
  }
  static std::string problem_of(const Result<TransferOutcome>& r) {
    if (!r) return "error: " + r.error().to_string();
    if (const auto* p = std::get_if<TransferOutcome::Problem>(&*r))
      return p->problem.text() + (p->pull ? " (pull)" : "");
    if (std::holds_alternative<TransferOutcome::RunInline>(*r)) return "run inline";
    if (const auto* u = std::get_if<TransferOutcome::Uploaded>(&*r)) return u->copied ? "copied" : "uploaded";
    if (std::holds_alternative<TransferOutcome::PartsSent>(*r)) return "parts sent";
    if (std::holds_alternative<TransferOutcome::FolderCreated>(*r)) return "folder";
    if (std::holds_alternative<TransferOutcome::Downloaded>(*r)) return "downloaded";
    return "other";
  }
};

TEST_F(JobsTest, SimpleUpload) {
  struct Case {
    std::string name;
    std::function<void(JobsTest&, UploadFields&)> change;  // after the fields were taken
    std::string outcome;
    size_t simple_puts;
  };
  // Written a minute back, so that only the cases that mean it find the file still being written.
  auto aged = [](JobsTest& t, const std::string& rel, char fill) {
    std::string content = t.write(rel, 100, fill);
    EXPECT_TRUE(localfs::set_mtime(t.local_ / rel, localfs::now_ms() - 60'000));
    return content;
  };
  const Case cases[] = {
      {"plain", [](JobsTest&, UploadFields&) {}, "uploaded", 1},
      {"grew", [](JobsTest& t, UploadFields&) { t.write("grew", 101); }, "changed while syncing", 0},
      {"gone", [](JobsTest& t, UploadFields&) { fs::remove(t.local_ / "gone"); }, "vanished", 0},
      // Same size and time, other bytes: the hash sent is that of the bytes read, which differs.
      {"swapped",
       [](JobsTest& t, UploadFields& f) {
         t.write("swapped", 100, 'k');
         ASSERT_TRUE(localfs::set_mtime(t.local_ / "swapped", f.mtime));
       },
       "changed while syncing", 0},
      {"stale_etag", [](JobsTest&, UploadFields& f) { f.if_match = "old"; }, "run inline", 1},
      // Busy files wait, whether read or copied on the server.
      {"fresh",
       [](JobsTest& t, UploadFields& f) {
         t.write("fresh", 100);
         f = t.fields("fresh");
       },
       "still being written", 0},
      {"open.docx", [](JobsTest& t, UploadFields&) { t.write("~$open.docx", 1); }, "open in Office", 0},
      {"known_open.docx",
       [aged](JobsTest& t, UploadFields& f) {
         t.server_.add_known_content(aged(t, "known_open.docx", 'o'));
         f = t.fields("known_open.docx");
         f.server_has_content = true;
         t.write("~$known_open.docx", 1);
       },
       "open in Office", 0},
      // The server holds the content: a copy, no content sent; unless the file changed meanwhile.
      {"known",
       [aged](JobsTest& t, UploadFields& f) {
         t.server_.add_known_content(aged(t, "known", 'x'));
         f = t.fields("known");
         f.server_has_content = true;
       },
       "copied", 0},
      {"known_gone",
       [aged](JobsTest& t, UploadFields& f) {
         t.server_.add_known_content(aged(t, "known_gone", 'g'));
         f = t.fields("known_gone");
         f.server_has_content = true;
         fs::remove(t.local_ / "known_gone");
       },
       "vanished", 0},
      // A copy refused as out of date is passed over, as a session upload passes it over: the
      // content goes up under the same condition, and only a refusal of that ends the job.
      {"refused_copy",
       [aged](JobsTest& t, UploadFields& f) {
         t.server_.add_known_content(aged(t, "refused_copy", 'r'));
         f = t.fields("refused_copy");
         f.server_has_content = true;
         t.server_.fault("POST", "/api/v1/uploads/copy",
                         Fault{.status = 412, .body = R"({"error":{"message":"x"}})", .times = 1});
       },
       "uploaded", 1},
      // The server said it holds the content but no longer does: the content is sent.
      {"forgotten",
       [aged](JobsTest& t, UploadFields& f) {
         aged(t, "forgotten", 'f');
         f = t.fields("forgotten");
         f.server_has_content = true;
       },
       "uploaded", 1},
  };
  server_.put_file("/p/stale_etag", "theirs");
  for (const Case& c : cases) {
    aged(*this, c.name, 'a');
    UploadFields f = fields(c.name);
    c.change(*this, f);
    server_.clear_journal();
    Result<TransferOutcome> r = run(TransferJob::SimpleUpload{f}, c.name);
    EXPECT_EQ(c.outcome, problem_of(r)) << c.name;
    EXPECT_EQ(c.simple_puts, count("PUT", "/api/v1/uploads/simple")) << c.name;
    // A file that can't go is not copied on the server either.
    if (c.name.starts_with("known_")) {
      EXPECT_EQ(0u, count("POST", "/api/v1/uploads/copy")) << c.name;
    }
  }
  ASSERT_TRUE(server_.find("/p/known"));
  EXPECT_EQ(hash("known"), server_.find("/p/known")->hash);
  EXPECT_FALSE(server_.find("/p/known_open.docx"));
}

TEST_F(JobsTest, SessionUploadHandsBackItsSessionWithoutStoringIt) {
  write("big", 3000);
  TransferJob::SessionUpload job{fields("big")};
  job.pair_id = "p";
  job.rel = "big";
  job.interrupt = rig().interrupt;
  Result<TransferOutcome> r = run(job, "big");
  ASSERT_EQ("parts sent", problem_of(r));
  EXPECT_EQ(3u, count("PUT", "/api/v1/uploads/"));
  EXPECT_FALSE(row("big"));  // the finishing step on the main task stores it

  // Every part already on the server: nothing is sent again.
  job.stored_upload_id = std::get<TransferOutcome::PartsSent>(*r).session.upload_id;
  server_.clear_journal();
  EXPECT_EQ("parts sent", problem_of(run(job, "big")));
  EXPECT_EQ(0u, count("PUT", "/api/v1/uploads/"));
  EXPECT_EQ(0u, count("POST", "/api/v1/uploads"));

  // An interrupted stream hands back the session and the error.
  job.stored_upload_id.reset();
  rig().interrupt->store(true);
  Result<TransferOutcome> stopped = run(job, "big");
  rig().interrupt->store(false);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(std::holds_alternative<TransferOutcome::UploadInterrupted>(*stopped));
  EXPECT_TRUE(is_interrupted(std::get<TransferOutcome::UploadInterrupted>(*stopped).error));

  // A copy answered 412 is passed over; the session goes on. A missing folder asks for the feed.
  server_.fault("POST", "/api/v1/uploads/copy", Fault{.status = 412, .body = R"({"error":{"message":"x"}})"});
  job.server_has_content = true;
  EXPECT_EQ("parts sent", problem_of(run(job, "big")));
  job.parent_path = "/nowhere";
  job.server_has_content = false;
  EXPECT_EQ("the folder is missing on the server (pull)", problem_of(run(job, "big")));
}

TEST_F(JobsTest, CreateFolder) {
  server_.add_folder("/p/dir");
  server_.put_file("/p/file", "F");
  struct Case {
    std::string parent, name, outcome;
  };
  const Case cases[] = {
      {"/p", "new", "folder"},
      {"/p", "dir", "folder"},  // already there
      {"/p", "file", "a file with this name exists on the server"},
      {"/p/gone", "x", "the parent folder is missing on the server"},
  };
  for (const Case& c : cases) {
    TransferJob::CreateFolder job{
        .rel = c.name, .parent_path = c.parent, .name = c.name, .folder_path = c.parent + "/" + c.name};
    EXPECT_EQ(c.outcome, problem_of(run(job, c.name))) << c.name;
  }
  EXPECT_TRUE(server_.find("/p/new")->dir);
}

TEST_F(JobsTest, DownloadWritesOnlyThePartialFileOrCopiesLocally) {
  const test::Node& node = server_.put_file("/p/d/f.txt", std::string(5000, 'S'));
  const std::string id = node.id, etag = node.etag, server_hash = node.hash;
  std::ofstream(local_ / "twin") << std::string(5000, 'S');
  std::ofstream(local_ / "other") << std::string(5000, 'O');
  struct Case {
    std::string name;
    std::optional<LocalCopy> copy;
    std::string copied_from;
    size_t content_gets;
  };
  const Case cases[] = {
      {"download", std::nullopt, "", 1},
      {"copy", LocalCopy{local_, "twin", "twin", server_hash}, "twin", 0},
      {"bad_copy", LocalCopy{local_, "other", "other", server_hash}, "", 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(local_ / "d");
    server_.clear_journal();
    TransferJob::Download job{.item_id = id, .etag = etag, .local_copy = c.copy, .size = 5000};
    Result<TransferOutcome> r = run(job, "d/f.txt");
    ASSERT_TRUE(r && std::holds_alternative<TransferOutcome::Downloaded>(*r))
        << c.name << ": " << problem_of(r);
    const auto& got = std::get<TransferOutcome::Downloaded>(*r);
    EXPECT_EQ(server_hash, got.hash) << c.name;
    EXPECT_EQ(c.copied_from, got.copied_from.value_or("")) << c.name;
    EXPECT_EQ(c.content_gets, count("GET", "/api/v1/files/content")) << c.name;
    EXPECT_EQ(server_hash, localfs::hash_file(local_ / "d/.f.txt.zunt-part").value_or("")) << c.name;
    EXPECT_FALSE(fs::exists(local_ / "d/f.txt")) << c.name;  // placing it is the main task's step
  }

  // Gone from the server: the partial file is dropped and the feed is asked for.
  server_.remove("/p/d/f.txt");
  TransferJob::Download job{.item_id = id, .etag = etag, .size = 5000};
  EXPECT_EQ("deleted on the server meanwhile (pull)", problem_of(run(job, "d/f.txt")));
  EXPECT_FALSE(fs::exists(local_ / "d/.f.txt.zunt-part"));
}

// An answer longer than the file's listed size is never written past that size (here 5 MiB for a
// file listed with 10 bytes): the job ends with a problem that asks for the server's changes, as the
// listing may be out of date, and no partial file stays.
TEST_F(JobsTest, ADownloadLongerThanTheListedFileIsAProblemThatReadsTheServersChanges) {
  const test::Node& node = server_.put_file("/p/f.txt", std::string(5 << 20, 'L'));
  TransferJob::Download job{.item_id = node.id, .etag = node.etag, .size = 10};
  EXPECT_EQ("the download didn't match the file's size on the server (pull)", problem_of(run(job, "f.txt")));
  EXPECT_FALSE(fs::exists(local_ / ".f.txt.zunt-part"));
}

TEST_F(JobsTest, DownloadNeverWritesThroughALinkBelowTheRoot) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  const test::Node& node = server_.put_file("/p/l/f.txt", "S");
  fs::create_directories(dir_ / "outside");
  test_support::create_link(dir_ / "outside", local_ / "l");
  TransferJob::Download job{.item_id = node.id, .etag = node.etag, .size = 1};
  Result<TransferOutcome> r = run(job, "l/f.txt");
  EXPECT_FALSE(r) << problem_of(r);
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

TEST_F(JobsTest, CompareAsksForTheHashOrFetchesTheContent) {
  const test::Node& node = server_.put_file("/p/c.txt", "server content");
  const std::string id = node.id, server_hash = node.hash;
  for (bool quick : {true, false}) {
    TransferJob::Compare job{.item_id = id, .quick_transfers = quick};
    Result<TransferOutcome> r = run(job, "c.txt");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(server_hash, std::get<TransferOutcome::Compared>(*r).hash);
  }
  // An item without a hash: its content is fetched into the compare file, hashed and removed.
  server_.route("GET", "/api/v1/items/{}", [](FakeServer& s, const RecordedRequest&, const auto& p) {
    std::string body = s.entry_json(*s.find_id(p[0]));
    const size_t at = body.find(",\"hash\":\"");
    body.erase(at, body.find('"', at + 9) + 1 - at);
    return test::Reply::json(200, R"({"item":)" + body + "}");
  });
  server_.clear_journal();
  TransferJob::Compare job{.item_id = id, .quick_transfers = false};
  Result<TransferOutcome> r = run(job, "c.txt");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(server_hash, std::get<TransferOutcome::Compared>(*r).hash);
  EXPECT_EQ(1u, count("GET", "/api/v1/files/content"));
  EXPECT_TRUE(fs::is_empty(local_));

  server_.remove("/p/c.txt");
  EXPECT_EQ("deleted on the server meanwhile (pull)",
            problem_of(run(TransferJob::Compare{.item_id = id, .quick_transfers = true}, "c.txt")));
}

}  // namespace
}  // namespace zunt::engine
