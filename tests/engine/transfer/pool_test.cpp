#include "engine/transfer/pool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/act/conflicts.hpp"
#include "engine/act/retry.hpp"
#include "engine/transfer/upload_session.hpp"
#include "engine/transfer_fixture.hpp"

namespace zunt::engine {
namespace {

constexpr uint64_t kMiB = 1 << 20;

asio::awaitable<JobResult> finished_job() { co_return JobResult{}; }
asio::awaitable<JobResult> throwing_job() {
  throw std::runtime_error("boom");
  co_return JobResult{};
}

TransferJob download(uint64_t size) { return TransferJob::Download{.item_id = "i", .size = size}; }
TransferJob simple(uint64_t size) {
  TransferJob::SimpleUpload job;
  job.size = size;
  return job;
}
TransferJob session() { return TransferJob::SessionUpload{}; }
TransferJob folder_job(std::string rel) { return TransferJob::CreateFolder{.rel = std::move(rel)}; }
TransferJob compare() { return TransferJob::Compare{.item_id = "i"}; }

TEST(PoolTest, AdmissionRule) {
  struct Case {
    std::string name;
    size_t jobs = 0;  // running
    uint64_t bytes = 0;
    size_t sessions = 0;
    std::vector<std::string> folders;  // rels being created
    std::vector<std::string> parts;    // rels whose partial files running jobs write
    TransferJob job;
    std::string rel;
    bool waits;
  };
  const std::vector<Case> cases = {
      {.name = "32nd job", .jobs = 31, .job = compare(), .rel = "c", .waits = false},
      {.name = "33rd job", .jobs = 32, .job = compare(), .rel = "c", .waits = true},
      {.name = "3 MiB on 30", .bytes = 30 * kMiB, .job = download(3 * kMiB), .rel = "d", .waits = true},
      {.name = "2 MiB on 30", .bytes = 30 * kMiB, .job = download(2 * kMiB), .rel = "d", .waits = false},
      {.name = "simple 3 MiB on 30", .bytes = 30 * kMiB, .job = simple(3 * kMiB), .rel = "u", .waits = true},
      {.name = "alone 40 MiB", .job = simple(40 * kMiB), .rel = "u", .waits = false},
      {.name = "empty file", .bytes = 32 * kMiB, .job = download(0), .rel = "d", .waits = false},
      {.name = "compare on 32 MiB", .bytes = 32 * kMiB, .job = compare(), .rel = "c", .waits = false},
      {.name = "third session", .sessions = 2, .job = session(), .rel = "s", .waits = true},
      {.name = "second session", .sessions = 1, .job = session(), .rel = "s", .waits = false},
      {.name = "session on 32 MiB", .bytes = 32 * kMiB, .job = session(), .rel = "s", .waits = false},
      {.name = "under a", .folders = {"a"}, .job = folder_job("a/b/c"), .rel = "a/b/c", .waits = true},
      {.name = "under a/b", .folders = {"a/b"}, .job = folder_job("a/b/c"), .rel = "a/b/c", .waits = true},
      {.name = "under root", .folders = {""}, .job = folder_job("x"), .rel = "x", .waits = true},
      {.name = "same", .folders = {"a/b"}, .job = folder_job("a/b"), .rel = "a/b", .waits = true},
      {.name = "a/bc", .folders = {"a/b"}, .job = folder_job("a/bc"), .rel = "a/bc", .waits = false},
      {.name = "parent of", .folders = {"a/b"}, .job = folder_job("a"), .rel = "a", .waits = false},
      // A comparison of "x" writes the partial file a download of "x.compare" writes.
      {.name = "download x.compare",
       .parts = {"x.compare"},
       .job = download(1),
       .rel = "x.compare",
       .waits = true},
      {.name = "compare x", .parts = {"x.compare"}, .job = compare(), .rel = "x", .waits = true},
      {.name = "compare y", .parts = {"x.compare"}, .job = compare(), .rel = "y", .waits = false},
  };
  Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build(2, 1);
  ASSERT_TRUE(runtime);
  for (const Case& c : cases) {
    TransferPool pool((*runtime)->worker_executor());
    for (size_t i = 0; i < c.jobs; ++i) pool.jobs.spawn(finished_job());
    pool.bytes_in_flight = c.bytes;
    for (size_t i = 0; i < c.sessions; ++i) pool.session_uploads.insert(100 + i);
    for (size_t i = 0; i < c.folders.size(); ++i) pool.creating_folders[200 + i] = c.folders[i];
    for (size_t i = 0; i < c.parts.size(); ++i) pool.part_owners[300 + i] = c.parts[i];
    EXPECT_EQ(c.waits, transfer_must_wait(pool, c.job, c.rel)) << c.name;
  }
  (*runtime)->shutdown();
}

class PoolJobsTest : public TransferFixture {
 protected:
  // A comparison that saw the local file `rel` as it is now, with its hash.
  LocalComparison saw(const std::string& rel) {
    const FileStamp stamp = *read_stamp(local_, rel);
    LocalComparison comparison;
    comparison.local.push_back(
        model::LocalEntry{.rel = rel, .hash = hash(rel), .size = stamp.size, .mtime = stamp.mtime});
    index_comparison(comparison);
    return comparison;
  }
  // Prepares `action` as the pair's sync does and starts its job on `pool` under `index`; false
  // when it isn't a pooled job of the kind `Kind`.
  template <class Kind>
  bool start(TransferPool& pool, size_t index, const planner::Action& action, const LocalComparison& c) {
    PreparedAction prepared = prepare_transfer(rig().sync(), action, c);
    auto* job = std::get_if<PreparedAction::Job>(&prepared);
    if (job == nullptr || !std::holds_alternative<Kind>(*job->job)) return false;
    JobContext context{
        .api = rig().api, .blocking = &runtime_->blocking(), .place = {local_, action_path(action)}};
    spawn_transfer(pool, index, std::move(*job->job), std::move(context));
    return true;
  }
};

TEST_F(PoolJobsTest, BooksFollowTheJobsAndAThrowingJobIsReported) {
  TransferPool pool(runtime_->worker_executor());
  JobContext context{.api = rig().api, .blocking = &runtime_->blocking(), .place = {local_, "new"}};
  spawn_transfer(
      pool, 7,
      TransferJob::CreateFolder{.rel = "new", .parent_path = "/p", .name = "new", .folder_path = "/p/new"},
      context);
  EXPECT_EQ("new", pool.creating_folders.at(7));
  EXPECT_TRUE(transfer_must_wait(pool, folder_job("new/sub"), "new/sub"));
  std::optional<Result<JobResult>> done = *block_on(pool.jobs.next());
  ASSERT_TRUE(done && *done && (**done).outcome);
  EXPECT_EQ(7u, (**done).index);
  EXPECT_TRUE(std::holds_alternative<TransferOutcome::FolderCreated>(*(**done).outcome));
  forget_transfer(pool, 7);
  EXPECT_TRUE(pool.creating_folders.empty());
  EXPECT_FALSE(transfer_must_wait(pool, folder_job("new/sub"), "new/sub"));

  pool.jobs.spawn(throwing_job());
  std::optional<Result<JobResult>> thrown = *block_on(pool.jobs.next());
  ASSERT_TRUE(thrown && !*thrown);
  EXPECT_EQ("a transfer stopped unexpectedly: boom", thrown->error().to_string());
}

asio::awaitable<JobResult> fabricated(size_t index, TransferOutcome outcome) {
  co_return JobResult{.index = index, .counted = 0, .outcome = std::move(outcome)};
}

TEST_F(PoolJobsTest, FinishedJobsAreRecordedOnTheMainTask) {
  rig().quick_transfers = true;
  rig().part_size = 1 << 20;
  write("up.txt", 300);
  ASSERT_TRUE(localfs::set_mtime(local_ / "up.txt", localfs::now_ms() - 60'000));
  const test::Node down = server_.put_file("/p/down.txt", "from the server");
  model::Entry down_entry{.id = down.id,
                          .name = "down.txt",
                          .path = "/p/down.txt",
                          .size = down.size(),
                          .mtime = down.mtime,
                          .etag = down.etag,
                          .hash = down.hash};
  ASSERT_TRUE(state::put_remote(rig().db, down_entry));

  LocalComparison comparison;
  FileStamp up = *read_stamp(local_, "up.txt");
  comparison.local.push_back(
      model::LocalEntry{.rel = "up.txt", .hash = hash("up.txt"), .size = up.size, .mtime = up.mtime});
  index_comparison(comparison);
  const std::vector<planner::Action> plan = {
      planner::Action::CreateRemoteFolder{.rel = "made"},
      planner::Action::Upload{.rel = "up.txt"},
      planner::Action::Download{.rel = "down.txt", .item_id = down.id},
      planner::Action::Upload{.rel = "other.txt"},
  };
  const std::vector<uint64_t> sizes = {0, 300, down.size(), 0};
  TransferPool pool(runtime_->worker_executor());
  for (size_t i = 0; i < 3; ++i) {
    PreparedAction prepared = prepare_transfer(rig().sync(), plan[i], comparison);
    auto* job = std::get_if<PreparedAction::Job>(&prepared);
    ASSERT_NE(nullptr, job) << i;
    const std::string rel = action_path(plan[i]);
    JobContext context{.api = rig().api, .blocking = &runtime_->blocking(), .place = {local_, rel}};
    spawn_transfer(pool, i, std::move(*job->job), std::move(context));
  }
  for (int i = 0; i < 3; ++i) {
    zunt::Status done = block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {}));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_EQ(0u, pool.bytes_in_flight);
  EXPECT_TRUE(server_.find("/p/made")->dir);
  EXPECT_EQ(hash("up.txt"), server_.find("/p/up.txt")->hash);
  EXPECT_EQ("from the server", [&] {
    std::ifstream in(local_ / "down.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  for (const char* rel : {"made", "up.txt", "down.txt"}) {
    EXPECT_TRUE(*state::base_row(rig().db, "p", rel)) << rel;
  }
  // Nothing left: success at once.
  EXPECT_TRUE(block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {})));

  // A result of the wrong kind fails its action (noted and retried); a job that throws ends the sync.
  pool.jobs.spawn(fabricated(3, TransferOutcome::FolderCreated{}));
  EXPECT_TRUE(block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {})));
  EXPECT_TRUE(rig().retries.contains(RetryKey{"p", "other.txt"}));
  EXPECT_NE(std::string::npos, rig().activity.front().text.find("a folder result for another action"));
  pool.jobs.spawn(throwing_job());
  zunt::Status stopped = block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ("a transfer stopped unexpectedly: boom", stopped.error().to_string());
}

// A session is stored as soon as the server gives it, not when its job ends, so a run killed while
// the parts go up resumes it. The job's result is taken here past the pool's recording, as a run
// that was killed never records it.
TEST_F(PoolJobsTest, ASessionIsStoredBeforeItsPartsGoUp) {
  write("big.bin", 4096);
  ASSERT_TRUE(localfs::set_mtime(local_ / "big.bin", localfs::now_ms() - 60'000));
  const LocalComparison comparison = saw("big.bin");
  // Every part is refused, as if the run had stopped right after the session was opened.
  server_.watch([](test::FakeServer& s, const test::RecordedRequest& r) {
    if (r.method == "PUT" && r.path.find("/parts/") != std::string::npos) {
      s.fault("PUT", r.path, test::Fault{.drop = true});
    }
  });
  TransferPool pool(runtime_->worker_executor());
  ASSERT_TRUE(
      start<TransferJob::SessionUpload>(pool, 0, planner::Action::Upload{.rel = "big.bin"}, comparison));
  std::optional<Result<JobResult>> done = *block_on(pool.jobs.next());
  ASSERT_TRUE(done && *done && (**done).outcome);
  const auto* stopped = std::get_if<TransferOutcome::UploadInterrupted>(&*(**done).outcome);
  ASSERT_NE(nullptr, stopped);
  std::optional<model::UploadRow> stored = row("big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stopped->session.upload_id, stored->upload_id);
  EXPECT_EQ(hash("big.bin"), stored->hash);
  EXPECT_EQ(4096, stored->size);
}

// A session upload of `rel` as a pair's sync runs it: prepared from the comparison, run in the pool
// and settled (completed and recorded, or retried) on the main task.
class PooledUploadTest : public PoolJobsTest {
 protected:
  zunt::Status upload_through_pool(const std::string& rel) {
    const LocalComparison comparison = saw(rel);
    const std::vector<planner::Action> plan = {planner::Action::Upload{.rel = rel}};
    const std::vector<uint64_t> sizes = {comparison.local[0].size};
    TransferPool pool(runtime_->worker_executor());
    if (!start<TransferJob::SessionUpload>(pool, 0, plan[0], comparison)) {
      return fail("not prepared as a session upload");
    }
    return block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {}));
  }
};

// A stored session is resumed only for the content and size it was made for. One made for other
// bytes of the same size, whose parts are all on the server, would complete with those bytes and
// record this file's hash for them.
TEST_F(PooledUploadTest, AStoredSessionIsResumedOnlyForItsOwnContent) {
  struct Case {
    std::string name;
    bool same_hash, same_size, resumed;
  };
  const Case cases[] = {
      {"resumed", true, true, true},
      {"other_hash", false, true, false},
      {"other_size", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = write(c.name, 3000);
    ASSERT_TRUE(localfs::set_mtime(local_ / c.name, localfs::now_ms() - 60'000));
    // The stored session's content, every part of it on the server already.
    const std::string stored = !c.same_hash ? std::string(3000, 'x') : c.same_size ? content : content + "!";
    const std::string stored_hash = c.same_hash ? hash(c.name) : test::sha256_hex(stored);
    api::UploadMeta meta{.parent_path = "/p", .name = c.name, .size = stored.size(), .sha256 = stored_hash};
    Result<api::UploadSession> begun = block_on(api::begin_upload(rig().api, meta));
    ASSERT_TRUE(begun) << begun.error().to_string();
    for (uint64_t n = 0; n < begun->part_count; ++n) {
      const std::string part = stored.substr(n * begun->part_size, begun->part_size);
      ASSERT_TRUE(block_on(api::upload_part(rig().api, begun->id, n, api::SharedBytes::of(part))));
    }
    ASSERT_TRUE(state::put_upload(rig().db, "p", c.name, begun->id, stored_hash,
                                  static_cast<int64_t>(stored.size())));
    server_.clear_journal();

    zunt::Status settled = upload_through_pool(c.name);
    ASSERT_TRUE(settled) << settled.error().to_string();
    std::optional<test::Node> placed = server_.find("/p/" + c.name);
    ASSERT_TRUE(placed);
    EXPECT_EQ(content, placed->content);
    EXPECT_EQ(c.resumed ? 0u : 1u, server_.requests("POST", "/api/v1/uploads").size());
    EXPECT_EQ(c.resumed ? 0u : 3u, count("PUT", "/api/v1/uploads/"));
  }
}

// A file saved again while its parts go up: the session is cancelled on the server, nothing is
// placed there, and the file is tried again later.
TEST_F(PooledUploadTest, AFileChangedWhileItsPartsGoUpCancelsItsSession) {
  write("doc", 5000);
  ASSERT_TRUE(localfs::set_mtime(local_ / "doc", localfs::now_ms() - 60'000));
  const std::filesystem::path path = local_ / "doc";
  server_.watch([path](test::FakeServer&, const test::RecordedRequest& r) {
    if (r.method == "PUT" && r.path.ends_with("/parts/0")) std::ofstream(path, std::ios::app) << "more";
  });

  zunt::Status settled = upload_through_pool("doc");
  server_.watch(nullptr);
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_EQ(1u, count("DELETE", "/api/v1/uploads/"));
  EXPECT_TRUE(server_.uploads().empty());
  EXPECT_FALSE(server_.find("/p/doc"));
  EXPECT_TRUE(rig().retries.contains(RetryKey{"p", "doc"}));
}

// A simple upload refused as out of date (the server's file changed since the plan) runs again on
// the main task, through a session whose completion reports the conflict: the server's file stays,
// and this computer's content waits in the session.
TEST_F(PoolJobsTest, ASimpleUploadRefusedAsOutOfDateBecomesAConflictThroughASession) {
  rig().quick_transfers = true;
  rig().part_size = 1 << 20;
  write("doc.txt", 300);
  ASSERT_TRUE(localfs::set_mtime(local_ / "doc.txt", localfs::now_ms() - 60'000));
  const std::string theirs_id = server_.put_file("/p/doc.txt", "theirs").id;
  const LocalComparison comparison = saw("doc.txt");
  const std::vector<planner::Action> plan = {
      planner::Action::Upload{.item_id = theirs_id, .etag = "old", .rel = "doc.txt"}};
  const std::vector<uint64_t> sizes = {300};
  TransferPool pool(runtime_->worker_executor());
  ASSERT_TRUE(start<TransferJob::SimpleUpload>(pool, 0, plan[0], comparison));

  zunt::Status settled = block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {}));
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_EQ(1u, count("PUT", "/api/v1/uploads/simple"));
  EXPECT_EQ(1u, server_.requests("POST", "/api/v1/uploads").size());
  EXPECT_EQ("theirs", server_.find("/p/doc.txt")->content);
  Result<std::optional<model::BaseRow>> base = state::base_row(rig().db, "p", "doc.txt");
  ASSERT_TRUE(base && *base);
  EXPECT_TRUE((*base)->conflict_id);
  EXPECT_EQ(kConflictReported, rig().activity.front().text);
  EXPECT_FALSE(row("doc.txt"));
}

TEST_F(PoolJobsTest, JobsThatFinishedTogetherAreSettledInOneTakeAndCommitted) {
  std::vector<planner::Action> plan;
  std::vector<std::string> rels = {"a", "b", "c", "d"};
  // Jobs on the main task's executor have all finished by the time the waiting take resumes.
  TransferPool pool(runtime_->main_executor());
  for (size_t i = 0; i < rels.size(); ++i) {
    write(rels[i], 10 + i);
    FileStamp stamp = *read_stamp(local_, rels[i]);
    plan.push_back(planner::Action::Upload{.rel = rels[i]});
    model::Entry entry{.id = "id-" + rels[i], .name = rels[i], .path = "/p/" + rels[i], .etag = "e"};
    entry.size = stamp.size;
    pool.jobs.spawn(
        fabricated(i, TransferOutcome::Uploaded{
                          .entry = entry, .hash = hash(rels[i]), .size = stamp.size, .mtime = stamp.mtime}));
  }
  plan.push_back(planner::Action::Upload{.rel = "gone"});
  pool.jobs.spawn(fabricated(4, TransferOutcome::Problem{.problem = {ProblemReason::Vanished}}));
  pool.jobs.spawn(throwing_job());
  const std::vector<uint64_t> sizes(plan.size(), 0);
  const LocalComparison comparison;

  zunt::Status taken = block_on(next_transfer_result(plan, sizes, rig().sync(), pool, comparison, {}));
  // The stopped job ends the sync, but only once every other finished job is settled.
  ASSERT_FALSE(taken);
  EXPECT_EQ("a transfer stopped unexpectedly: boom", taken.error().to_string());
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_TRUE(rig().retries.contains(RetryKey{"p", "gone"}));
  // Committed: another connection reads every row.
  Result<state::StateDb> other = state::open_state_db(dir_ / "state" / "state.db");
  ASSERT_TRUE(other);
  for (const std::string& rel : rels) {
    Result<std::optional<model::BaseRow>> row = state::base_row(*other, "p", rel);
    ASSERT_TRUE(row && *row) << rel;
    EXPECT_EQ("id-" + rel, (*row)->item_id);
  }
  // The store takes single writes again.
  ASSERT_TRUE(state::set_meta(rig().db, "after", "x"));
  EXPECT_EQ(std::optional<std::string>("x"), *state::get_meta(*other, "after"));
}

}  // namespace
}  // namespace zunt::engine
