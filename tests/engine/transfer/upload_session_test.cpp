/*
 * Drives the upload of one file to a test server, from splitting it into parts to the server's
 * answer on completion. The first tests call the part arithmetic and the buffer pool directly. The
 * others run `upload_file`, which begins or resumes a session, sends the parts and stops short of
 * completing; the last test hands its result to `complete_upload`. Assertions compare the returned
 * value, the row kept in the state store and the server's journal of requests. The journal piles
 * up within a test, so the loops that count requests clear it in each round.
 */
#include "engine/transfer/upload_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/transfer/part_buffers.hpp"
#include "engine/transfer_fixture.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"
#include "support/fake_server.hpp"

namespace zunt::engine {
namespace {

using test::FakeServer;
using test::Fault;
using test::RecordedRequest;

// Part numbers start at 0 and the missing ones come back in ascending order, whatever order the
// server listed the received ones in: with 3 parts and {2, 0} received, only 1 is left. A session
// of no parts has none missing.
TEST(UploadPartsTest, MissingPartNumbers) {
  struct Case {
    uint64_t count;
    std::vector<uint64_t> received;
    std::vector<uint64_t> missing;
  };
  const Case cases[] = {
      {3, {}, {0, 1, 2}},     {3, {2, 0}, {1}},
      {3, {1, 1, 7}, {0, 2}},  // duplicates and numbers out of range change nothing
      {2, {0, 1}, {}},        {0, {}, {}},
  };
  for (const Case& c : cases) {
    api::UploadSession s{.id = "u", .part_size = 4, .part_count = c.count, .received_parts = c.received};
    EXPECT_EQ(c.missing, missing_part_numbers(s)) << c.count;
  }
}

// The part count must be exactly the size divided by the part size, rounded up, and at least 1: 10
// bytes in parts of 4 need 3, so 2 and 4 are both refused, and an empty file still needs one part.
// A part size of 0 is refused, and so is one above `kMaxPartSize`, even where the count would
// match.
TEST(UploadPartsTest, SessionMustFitTheFile) {
  struct Case {
    uint64_t size, part_size, count;
    bool fits;
  };
  const Case cases[] = {
      {10, 4, 3, true},  {8, 4, 2, true},   {0, 4, 1, true},  {10, 0, 3, false},
      {10, 4, 2, false}, {10, 4, 4, false}, {0, 4, 0, false}, {1, kMaxPartSize + 1, 1, false},
  };
  for (const Case& c : cases) {
    api::UploadSession s{.id = "u", .part_size = c.part_size, .part_count = c.count};
    EXPECT_EQ(c.fits, check_session(s, c.size).has_value()) << c.size << " " << c.part_size << " " << c.count;
  }
}

TEST(PartBuffersTest, ReusedWhileAnyIsOutAndGivenBackWhenNoneIs) {
  // The 2 limits how many returned buffers wait for reuse, not how many can be out: the loop below
  // takes four at once.
  PartBuffers pool(2);
  auto take = [&](size_t capacity) {
    Result<std::shared_ptr<PartBuffer>> b = pool.take(capacity);
    EXPECT_TRUE(b);
    return b ? *b : nullptr;
  };
  std::vector<std::shared_ptr<PartBuffer>> out;
  for (int i = 0; i < 4; ++i) out.push_back(take(4096));
  ASSERT_EQ(out[0]->capacity(), 4096u);
  out[0]->data()[4095] = 'x';  // the whole capacity is usable
  std::set<char*> released;
  // Three of the four come back while `out[0]` stays out. That last one matters, because the pool
  // frees its waiting buffers once none is out and there would be nothing left to reuse.
  for (int i = 0; i < 3; ++i) {
    released.insert(out.back()->data());
    out.pop_back();
  }
  EXPECT_EQ(pool.out(), 1u);
  EXPECT_EQ(pool.idle(), 2u);  // no more than kept, however many came back

  std::shared_ptr<PartBuffer> again = take(4096);
  // Any of the three released addresses will do, as the test doesn't fix which two the pool kept.
  EXPECT_TRUE(released.contains(again->data()));
  EXPECT_EQ(pool.idle(), 1u);
  again.reset();
  // `again` has just been returned, so two buffers of 4096 are waiting here. Asking for another
  // capacity empties the pool of them, which is why idle falls to 0 rather than staying at 2.
  std::shared_ptr<PartBuffer> other_size = take(8192);  // the waiting buffers don't fit: dropped
  EXPECT_EQ(other_size->capacity(), 8192u);
  EXPECT_EQ(pool.idle(), 0u);
  // An empty file is sent as one part of no bytes, so a request for 0 must still give a real
  // buffer.
  std::shared_ptr<PartBuffer> empty_part = take(0);
  EXPECT_GE(empty_part->capacity(), 1u);

  out.clear();
  other_size.reset();
  empty_part.reset();
  EXPECT_EQ(pool.out(), 0u);
  EXPECT_EQ(pool.idle(), 0u);  // none out: every buffer went back to the system

  // Declared outside the block so that the buffer is written to and released after its pool is
  // destroyed. A buffer that reached back into the pool on release without keeping its state alive
  // would fail here, most visibly under a memory checker.
  std::shared_ptr<PartBuffer> outlives;
  {
    PartBuffers short_lived(1);
    outlives = *short_lived.take(16);
  }
  outlives->data()[15] = 'y';
  outlives.reset();
}

class UploadSessionTest : public TransferFixture {
 protected:
  // Runs the upload to its end on the calling thread. An error means the attempt failed; a value
  // holds either a `SentSession`, ready to be completed, or a `Problem` to report.
  Result<UploadFileResult> upload(const std::string& rel) {
    return block_on(upload_file(rig().sync(), rel, "fail", std::nullopt, std::nullopt));
  }
  // Completes the session through the server's own call, and answers the file the server now holds.
  std::optional<std::string> complete(const SentSession& sent) {
    Result<model::Entry> done = block_on(api::complete_upload(rig().api, sent.upload_id));
    EXPECT_TRUE(done) << done.error().to_string();
    std::optional<test::Node> node = server_.find_id(done ? done->id : "");
    if (!node) return std::nullopt;
    return node->content;
  }
};

TEST_F(UploadSessionTest, FilesOfEverySizeArriveWhole) {
  // Part size 1024: no part, one short part, one full part, a short last part, many parts.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{10 * 1024 + 100}}) {
    const std::string rel = "f" + std::to_string(size);
    const std::string content = write(rel, size);
    server_.clear_journal();
    Result<UploadFileResult> r = upload(rel);
    ASSERT_TRUE(r) << r.error().to_string();
    const SentSession* sent = std::get_if<SentSession>(&*r);
    ASSERT_NE(nullptr, sent) << size;
    EXPECT_EQ(hash(rel), sent->hash);
    EXPECT_EQ(size, sent->size);
    // Rounds up to whole parts of 1024, with one request even for an empty file: 1025 bytes give
    // 2048 / 1024 = 2, and 10340 bytes give 11363 / 1024 = 11.
    EXPECT_EQ(std::max<size_t>(1, (size + 1023) / 1024), count("PUT", "/api/v1/uploads/")) << size;
    ASSERT_TRUE(row(rel));
    // The row outlives a successful upload, since the session still has to be completed.
    EXPECT_EQ(sent->upload_id, row(rel)->upload_id);
    EXPECT_EQ(content, complete(*sent)) << size;
  }
}

TEST_F(UploadSessionTest, CutOffUploadResumesWithOnlyTheMissingParts) {
  const std::string content = write("big", 10 * 1024 + 100);  // 11 parts
  // The connection carrying part 4 is reset; the parts already running may still arrive.
  server_.watch([](FakeServer& s, const RecordedRequest& r) {
    // The fault is set for this exact path and used up by one request. The watcher would set it
    // again on a retry, so it is removed before the second attempt.
    if (r.method == "PUT" && r.path.ends_with("/parts/4"))
      s.fault("PUT", r.path, Fault{.drop = true, .times = 1});
  });
  Result<UploadFileResult> first = upload("big");
  ASSERT_FALSE(first);
  server_.watch(nullptr);
  // A failed attempt keeps its row; the session id in it is what the second attempt resumes from.
  ASSERT_TRUE(row("big"));
  const std::string id = row("big")->upload_id;

  // What the server holds when the next attempt asks, and the requests from then on. Parts of the
  // first attempt that were still on their way may land before that question or after it.
  std::set<uint64_t> held;
  size_t asked_at = 0;
  server_.watch([&](FakeServer& s, const RecordedRequest& r) {
    // Only the question about this very session counts. At that moment the parts already held are
    // noted, along with the journal's length, which marks where the second attempt's own requests
    // begin.
    if (r.method != "GET" || r.path != "/api/v1/uploads/" + id) return;
    std::optional<test::UploadState> upload = s.upload(id);
    for (const auto& [n, bytes] : upload->parts) held.insert(n);
    asked_at = s.journal().size();
  });
  Result<UploadFileResult> second = upload("big");
  server_.watch(nullptr);
  ASSERT_TRUE(second) << second.error().to_string();
  // Still 0 if the second attempt never asked the server what it holds, in which case the checks
  // below would prove nothing.
  ASSERT_GT(asked_at, 0u);
  EXPECT_GE(held.size(), 2u);  // part 4 starts only after two parts went through
  EXPECT_FALSE(held.contains(4));
  std::vector<RecordedRequest> after = server_.journal();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(asked_at));
  std::set<uint64_t> sent;
  for (const RecordedRequest& r : after) {
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/v1/uploads") << "a new session was started";
    // The part number is whatever follows the last slash: a path ending in "/parts/7" gives 7.
    if (r.method == "PUT") sent.insert(std::stoull(r.path.substr(r.path.rfind('/') + 1)));
  }
  // The two answers must differ, so each part was either held already or sent afterwards, never
  // both and never neither. If the server held 0, 1 and 2, exactly 3 to 10 must have been sent.
  for (uint64_t n = 0; n < 11; ++n) EXPECT_NE(held.contains(n), sent.contains(n)) << n;
  EXPECT_EQ(content, complete(std::get<SentSession>(*second)));
}

TEST_F(UploadSessionTest, StoredSessionIsResumedOnlyForTheSameContentAndWhileTheServerKnowsIt) {
  struct Case {
    std::string name;
    bool same_hash, same_size, server_knows, resumed;
  };
  const Case cases[] = {
      {"resumed", true, true, true, true},
      {"forgotten", true, true, false, false},
      {"other_size", true, false, true, false},
      {"other_hash", false, true, true, false},
  };
  for (const Case& c : cases) {
    write(c.name, 3000);
    const std::string h = hash(c.name);
    // Stays in the row when the server is not told of a session, so the stored id leads nowhere.
    std::string id = "gone";
    if (c.server_knows) {
      // The session is begun with the file's true size and hash. Only the stored row differs in
      // the mismatch cases, so a refusal to resume can come from nothing but the row.
      api::UploadMeta meta{.parent_path = "/p", .name = c.name, .size = 3000, .sha256 = h};
      id = block_on(api::begin_upload(rig().api, meta))->id;
    }
    ASSERT_TRUE(state::put_upload(rig().db, "p", c.name, id, c.same_hash ? h : std::string(64, '0'),
                                  c.same_size ? 3000 : 3001));
    // Drops the request that began the session above, which would otherwise be counted as a new
    // session by the upload.
    server_.clear_journal();
    Result<UploadFileResult> r = upload(c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const SentSession& sent = std::get<SentSession>(*r);
    EXPECT_EQ(c.resumed, sent.upload_id == id) << c.name;
    // The row is compared with the file first, and the server is asked only if both hash and size
    // match. So "forgotten" costs one question and then a new session, while "other_size" goes
    // straight to a new session.
    EXPECT_EQ(c.same_hash && c.same_size ? 1u : 0u, count("GET", "/api/v1/uploads/")) << c.name;
    EXPECT_EQ(c.resumed ? 0u : 1u, count("POST", "/api/v1/uploads")) << c.name;
    // When a new session is begun, its id replaces the stored one.
    EXPECT_EQ(sent.upload_id, row(c.name)->upload_id) << c.name;
  }
}

TEST_F(UploadSessionTest, FileChangedWhileItsPartsGoUpIsCancelled) {
  write("doc", 5000);
  const std::filesystem::path path = local_ / "doc";
  // The file grows from 5000 to at least 5004 bytes once part 0 reaches the server, when the
  // session already exists with the old size and hash.
  server_.watch([path](FakeServer&, const RecordedRequest& r) {
    if (r.method == "PUT" && r.path.ends_with("/parts/0")) {
      std::ofstream(path, std::ios::app) << "more";
    }
  });
  Result<UploadFileResult> r = upload("doc");
  server_.watch(nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  // A file that changes is an expected event, so it arrives as a value with a text for the user
  // and not as an error. The session is cancelled on the server and its row removed, so no later
  // attempt resumes with outdated content.
  ASSERT_TRUE(std::holds_alternative<outcomes::Problem>(*r));
  EXPECT_EQ("changed while uploading", std::get<outcomes::Problem>(*r).text());
  EXPECT_EQ(1u, count("DELETE", "/api/v1/uploads/"));
  EXPECT_TRUE(server_.uploads().empty());
  EXPECT_FALSE(row("doc"));
}

TEST_F(UploadSessionTest, RefusalsBeforeAnyPartIsSent) {
  write("a", 3000);
  // The server's folder is missing: a problem, and nothing stored.
  rig().pairs[0].config.remote_path = "/nowhere";
  Result<UploadFileResult> missing = upload("a");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ("the folder is missing on the server", std::get<outcomes::Problem>(*missing).text());
  EXPECT_FALSE(row("a"));
  // Put back so that the cases below get past the folder and reach the check of the session.
  rig().pairs[0].config.remote_path = "/p";

  // Sessions that can't carry the file are refused (and cancelled) before a part is read.
  struct Case {
    uint64_t part_size, part_count;
  };
  // 3000 bytes in parts of 1024 need 3 parts. The cases are a part size of 0, one part too few and
  // one too many.
  for (Case c : {Case{0, 3}, Case{1024, 2}, Case{1024, 4}}) {
    server_.route("POST", "/api/v1/uploads", [c](FakeServer&, const RecordedRequest&, const auto&) {
      return test::Reply::json(200, R"({"upload":{"id":"odd","partSize":)" + std::to_string(c.part_size) +
                                        R"(,"partCount":)" + std::to_string(c.part_count) +
                                        R"(,"receivedParts":[]}})");
    });
    server_.clear_journal();
    Result<UploadFileResult> r = upload("a");
    // A session that doesn't fit is an error, unlike the missing folder above, which is a problem.
    // It is cancelled by its id, and no row may remain that would lead the next attempt back to
    // it.
    EXPECT_FALSE(r) << c.part_size << " " << c.part_count;
    EXPECT_EQ(0u, count("PUT", "/api/v1/uploads/"));
    EXPECT_EQ(1u, count("DELETE", "/api/v1/uploads/odd"));
    EXPECT_FALSE(row("a"));
  }
}

TEST_F(UploadSessionTest, InterruptStopsBeforeTheNextPartAndKeepsTheSession) {
  write("a", 3000);
  // Set before the upload starts, yet the session is still begun and stored: the flag takes effect
  // before the first part is sent.
  rig().interrupt->store(true);
  Result<UploadFileResult> r = upload("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_interrupted(r.error()));
  EXPECT_EQ(0u, count("PUT", "/api/v1/uploads/"));
  ASSERT_TRUE(row("a"));
  rig().interrupt->store(false);
  Result<UploadFileResult> again = upload("a");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(row("a")->upload_id, std::get<SentSession>(*again).upload_id);
}

// The row is kept only when trying again could help, as after a 500. The answers 409 and 422 end
// the session, cancel it on the server and ask for a pull of changes; 404 drops the row without a
// cancel, and 412 leaves the upload with the server as a conflict.
TEST_F(UploadSessionTest, CompletionAnswersDecideTheOutcomeAndTheStoredSession) {
  struct Case {
    unsigned status;   // 0: the server's own answer
    std::string kind;  // "done", "failed" or the problem text
    bool row_kept, cancelled, pull, conflict;
  };
  const Case cases[] = {
      {0, "done", false, false, false, false},      {412, "conflict", false, false, false, true},
      {409, "refused", false, true, true, false},   {422, "refused", false, true, true, false},
      {404, "refused", false, false, false, false}, {500, "failed", true, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string rel = "c" + std::to_string(c.status);
    const std::string content = write(rel, 2500);
    Result<UploadFileResult> r = upload(rel);
    ASSERT_TRUE(r) << r.error().to_string();
    const SentSession sent = std::get<SentSession>(*r);
    server_.clear_faults();
    if (c.status != 0) {
      server_.fault("POST", "/api/v1/uploads/" + sent.upload_id + "/complete",
                    Fault{.status = c.status, .body = R"({"error":{"code":"x","message":"refused"}})"});
    }
    server_.clear_journal();
    PairSync& sync = rig().sync();
    std::optional<std::string> item_id;  // the server's file changed under a replacement
    // The other file is placed after the parts went up and before completion. Only this case
    // passes an item id; the others complete as a new file.
    if (c.conflict) item_id = server_.put_file("/p/" + rel, "theirs").id;
    LocalComparison comparison;
    rt::Outcome<ActionOutcome> completed =
        block_on(complete_upload(sync, rel, sent, sent.mtime, item_id, comparison));
    // Even a 500 comes back as a value here: the answer is judged in the `ActionOutcome`, not in
    // the error.
    ASSERT_TRUE(completed) << completed.error().to_string();
    const ActionOutcome& outcome = *completed;
    if (c.kind == "done") {
      EXPECT_TRUE(std::holds_alternative<ActionOutcome::Done>(outcome));
      EXPECT_EQ(content, server_.find("/p/" + rel)->content);
    } else if (c.kind == "failed") {
      EXPECT_TRUE(std::holds_alternative<ActionOutcome::Failed>(outcome)) << c.status;
    } else if (c.conflict) {
      // A conflict counts as done because the server has recorded it together with this upload, so
      // nothing is left to send.
      EXPECT_TRUE(std::holds_alternative<ActionOutcome::Done>(outcome));
      ASSERT_EQ(1u, server_.conflicts().size());
      EXPECT_EQ(sent.upload_id, server_.conflicts().front().upload_id);
    } else {
      ASSERT_TRUE(std::holds_alternative<ActionOutcome::Problem>(outcome)) << c.status;
      // For these cases `kind` is also the expected text, which is the message from the body of
      // the server's answer.
      EXPECT_EQ(c.kind, std::get<ActionOutcome::Problem>(outcome).text());
    }
    EXPECT_EQ(c.row_kept, row(rel).has_value()) << c.status;
    EXPECT_EQ(c.cancelled ? 1u : 0u, count("DELETE", "/api/v1/uploads/")) << c.status;
    EXPECT_EQ(c.pull, sync.pull_changes) << c.status;
  }
}

}  // namespace
}  // namespace zunt::engine
