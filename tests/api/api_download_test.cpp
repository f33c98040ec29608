// The content download against the fake server: what is asked for, what ends up in the partial
// file, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "api/api.hpp"
#include "localfs/localfs.hpp"
#include "support/async.hpp"
#include "support/fake_content.hpp"
#include "support/fake_server.hpp"
#include "support/real_windows.hpp"
#include "support/temp_dir.hpp"

namespace zunt::api {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Fault;
using test::RecordedRequest;
using test::Reply;
using test::run_async;

// Called for its effect during static initialisation, so it takes hold before a test builds its
// client.
const bool kNoProxies = test::unset_proxy_environment();

constexpr const char* kContentPath = "/api/v1/files/content";

// With seed 'a' the bytes are lower-case letters, starting a, h, o. The i / 13 term stretches the
// repeat from 26 to 169 bytes, so a piece written at the wrong offset is likely to show in a
// comparison.
std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
  return s;
}

// A missing file reads as "", so tests that care about the difference also ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes bytes but sets no mark; a test that wants the file to be resumable calls mark afterwards.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Marks the file at `rel` of `root` as a partial file begun for `version`.
void mark(const fs::path& root, const std::string& rel, const std::string& version) {
  Result<localfs::PartialFile> file = localfs::PartialFile::open(root, rel, localfs::PartialFile::Mode::Read);
  // A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  ASSERT_TRUE(file) << file.error().to_string();
  Status set = file->set_mark(version);
  ASSERT_TRUE(set) << set.error().to_string();
}

// Gives each test its own server, signed-in client and temporary folder. Tests put a file on the
// server, prepare the partial file, call fetch, then compare the result, the requests in the
// server's journal and the bytes on disk.
class DownloadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use the client without
  // checking it.
  void SetUp() override {
    test::install_content_route(server);
    server.add_user("ann", "secret");
    auto c = new_client(server.base_url(), server.issue_token("ann"));
    ASSERT_TRUE(c) << c.error().to_string();
    client = *c;
    dir = temp.path();
    root = dir / "pair";
    fs::create_directory(root);
    part = root / kPartRel;
  }

  // Downloads `id` into the partial file at `rel`, collecting the progress values.
  Result<std::string> fetch(const std::string& id, std::optional<std::string> etag,
                            std::string rel = kPartRel) {
    // Cleared first, so the values describe the latest call only.
    progress.clear();
    return run_async(download(client, id, root, std::move(rel), std::move(etag),
                              [this](uint64_t n) { progress.push_back(n); }));
  }

  // The content requests' resume headers, "range|if-range" each ("-" when absent).
  std::string resume_headers() {
    std::string out;
    for (const RecordedRequest& r : server.requests("GET", kContentPath)) {
      if (!out.empty()) out += "; ";
      out += r.header("range").value_or("-") + "|" + r.header("if-range").value_or("-");
    }
    // Reading empties the journal, so each call reports only the requests since the last one. A
    // test that also wants the raw requests must fetch them before this.
    server.clear_journal();
    return out;
  }

  // A partial file holding the first `n` bytes of `node`, left by a body cut off mid-way.
  void cut_download(const test::Node& node, size_t n) {
    // The fault holds for one request, so the next download gets the full answer.
    server.fault("GET", kContentPath, {.truncate_at = n, .times = 1});
    Result<std::string> r = fetch(node.id, node.etag);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<ApiError>(), nullptr);
    // A cut body must count as a network error, not as an I/O error or an HTTP status.
    ASSERT_NE(r.error().find<ApiError>()->network(), nullptr) << r.error().to_string();
    // Compared with == inside ASSERT_TRUE, so a failure does not print the whole content.
    ASSERT_TRUE(read_file(part) == node.content.substr(0, n));
    // Drops the cut request, so resume_headers later shows only what the test itself sends.
    server.clear_journal();
  }

  // Gives 0 for a success and for an error that is not an HTTP answer, so comparing with a real
  // status fails in both cases.
  uint16_t http_status(const Result<std::string>& r) {
    const ApiError* e = r ? nullptr : r.error().find<ApiError>();
    return e != nullptr && e->http() != nullptr ? e->http()->status : 0;
  }
  // False for a success too, so a download that wrongly succeeds fails the check.
  bool is_io(const Result<std::string>& r) {
    const ApiError* e = r ? nullptr : r.error().find<ApiError>();
    return e != nullptr && e->io() != nullptr;
  }

  // Declared before the client, so it is destroyed after it.
  FakeServer server;
  ApiClient client;
  // The name relative to root, as download takes it; part is the same file's full path.
  static constexpr const char* kPartRel = ".a.txt.zunt-part";
  zunt::test_support::TempDir temp{"zunt-dl"};
  fs::path dir;   // holds the pair's folder and what lies outside it
  fs::path root;  // the pair's folder
  fs::path part;
  std::vector<uint64_t> progress;
};

TEST_F(DownloadTest, WithoutPartialFileFetchesEverythingAndCountsUp) {
  // 3 MiB, enough for the body to arrive in several pieces and progress to be called more than
  // once.
  const std::string content = pattern(3 << 20);
  test::Node node = server.put_file("/a.txt", content);
  Result<std::string> r = fetch(node.id, node.etag);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, node.etag);
  // Taken before resume_headers, which empties the journal.
  auto sent = server.requests("GET", kContentPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "space=sync&id=" + node.id);
  // In a compressed body, offsets and lengths would not be those of the file's own bytes.
  EXPECT_EQ(sent[0].header("accept-encoding"), "identity");
  EXPECT_EQ(resume_headers(), "-|-");
  EXPECT_TRUE(read_file(part) == content);
  // Stops here when there are too few values, since front and back need at least one.
  ASSERT_GT(progress.size(), 1u);
  EXPECT_GT(progress.front(), 0u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), content.size());
  // A whole file carries no resume mark to where the caller puts it.
  EXPECT_EQ(part_version(root, kPartRel), std::nullopt);
}

TEST_F(DownloadTest, ABodyCutMidwayIsResumedByTheNextCall) {
  const std::string content = pattern(200'000);
  test::Node node = server.put_file("/a.txt", content);
  cut_download(node, 100'000);
  EXPECT_EQ(part_version(root, kPartRel), node.etag);

  Result<std::string> r = fetch(node.id, node.etag);
  ASSERT_TRUE(r) << r.error().to_string();
  // Bytes 0 to 99,999 are on disk, so the first one missing has offset 100000. The tag goes out in
  // quotes, though node.etag holds it bare.
  EXPECT_EQ(resume_headers(), "bytes=100000-|\"" + node.etag + "\"");
  EXPECT_TRUE(read_file(part) == content);
  ASSERT_FALSE(progress.empty());
  // Progress counts from the start of the file, not from the resume point, so even the first value
  // lies past the 100,000 bytes kept.
  EXPECT_GT(progress.front(), 100'000u);
  EXPECT_EQ(progress.back(), content.size());
}

TEST_F(DownloadTest, PartialFilesThatCantBeContinuedAreRewrittenWhole) {
  struct Case {
    const char* what;
    bool change_on_server;            // the server's version moves on after the cut
    std::optional<std::string> etag;  // what the caller gives; "old" stands for the cut version's
    const char* headers;              // resume headers sent, with "old" for the old tag
  };
  // Each row starts from a 100-byte version cut at 60 bytes. Only the first sends a range, since
  // there alone the caller's tag is the one the partial file was begun for.
  const Case kCases[] = {
      {"server answers 200 when If-Range no longer matches", true, "old", "bytes=60-|\"old\""},
      {"a partial file begun for another version is not resumed", true, "new", "-|-"},
      {"no entity tag (a comparison)", false, std::nullopt, "-|-"},
      {"an empty entity tag proves nothing", false, "", "-|-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The error code overload keeps a missing file, as in the first round, from throwing.
    fs::remove(part, ec);
    test::Node old_node = server.put_file("/a.txt", pattern(100, 'a'));
    ASSERT_NO_FATAL_FAILURE(cut_download(old_node, 60));
    test::Node node = old_node;
    // Another seed and another length, so bytes left over from the old version would show.
    if (c.change_on_server) node = server.put_file("/a.txt", pattern(120, 'k'));
    std::optional<std::string> etag = c.etag;
    // The real tags are known only after put_file, so the table's words are replaced here.
    if (etag == "old") etag = old_node.etag;
    if (etag == "new") etag = node.etag;

    Result<std::string> r = fetch(node.id, etag);
    ASSERT_TRUE(r) << r.error().to_string();
    std::string want_headers = c.headers;
    // Only the three letters are replaced; the quotes around them belong to the expected header.
    if (size_t at = want_headers.find("old"); at != std::string::npos)
      want_headers.replace(at, 3, old_node.etag);
    EXPECT_EQ(resume_headers(), want_headers);
    EXPECT_TRUE(read_file(part) == node.content);
    ASSERT_FALSE(progress.empty());
    // If the 60 bytes of the dropped start were still counted, the first row's 120-byte body would
    // end at 180.
    EXPECT_LE(progress.front(), node.content.size());
    EXPECT_EQ(progress.back(), node.content.size());
  }
}

TEST_F(DownloadTest, RangeNotSatisfiableDropsThePartialFileAndStartsOverOnce) {
  // The content has 50 bytes and the partial file 80, so a range from 80 lies past the end.
  test::Node node = server.put_file("/a.txt", pattern(50));
  // As long as the content or longer: no range of it can follow.
  write_file(part, pattern(80, 'q'));
  // Without the mark the file would not be resumed and no range would be sent.
  ASSERT_NO_FATAL_FAILURE(mark(root, kPartRel, node.etag));
  Result<std::string> r = fetch(node.id, node.etag);
  ASSERT_TRUE(r) << r.error().to_string();
  // Two requests: the refused resume, then one for everything without either header.
  EXPECT_EQ(resume_headers(), "bytes=80-|\"" + node.etag + "\"; -|-");
  EXPECT_TRUE(read_file(part) == node.content);

  // Once only: a server that keeps answering 416 fails the call.
  write_file(part, pattern(80, 'q'));
  ASSERT_NO_FATAL_FAILURE(mark(root, kPartRel, node.etag));
  // No .times here, so the restart meets 416 as well.
  server.fault("GET", kContentPath, {.status = 416, .body = "{}"});
  r = fetch(node.id, node.etag);
  EXPECT_EQ(http_status(r), 416);
  // The journal was emptied by resume_headers above, so these two are the resume and its single
  // restart.
  EXPECT_EQ(server.requests("GET", kContentPath).size(), 2u);
}

TEST_F(DownloadTest, ErrorAnswersLeaveThePartialFileAlone) {
  write_file(part, "kept");
  // The status must be looked at before the file is opened for rewriting, or "kept" would be lost.
  Result<std::string> r = fetch("nope", "e1");
  EXPECT_EQ(http_status(r), 404);
  EXPECT_EQ(read_file(part), "kept");

  // With no file there at first, an error answer must not create an empty one either.
  fs::remove(part);
  r = fetch("nope", std::nullopt);
  EXPECT_EQ(http_status(r), 404);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloadTest, PartialAnswersThatDontContinueTheFileFail) {
  test::Node node = server.put_file("/a.txt", pattern(100));
  // A data member can't be captured by name, so the handler below gets this local copy.
  const fs::path partial = part;
  auto answer_206 = [](const std::string& body, const std::string& range, std::function<void()> before = {}) {
    // Captures by copy, because the server calls the handler after answer_206 has returned.
    return [=](FakeServer&, const RecordedRequest&, const std::vector<std::string>&) {
      // Runs while the request is being answered, so after the client has looked at its partial
      // file.
      if (before) before();
      Reply r;
      r.status = 206;
      r.content_type = "application/octet-stream";
      r.body = body;
      r.headers = {{"ETag", "\"e\""}, {"Content-Range", range}};
      return r;
    };
  };

  // To a request for everything.
  write_file(part, "old bytes");
  // The range covers all 3 bytes, yet a 206 is refused when no range was asked for.
  server.route("GET", kContentPath, answer_206("xyz", "bytes 0-2/3"));
  Result<std::string> r = fetch(node.id, std::nullopt);
  EXPECT_TRUE(is_io(r)) << (r ? "success" : r.error().to_string());
  EXPECT_EQ(read_file(part), "old bytes");

  // Starting elsewhere than where the partial file ends; the next call then starts over.
  test::install_content_route(server);
  ASSERT_NO_FATAL_FAILURE(cut_download(node, 40));
  // The answer starts at byte 10 where 40 was asked for; appending it would garble the file.
  server.route("GET", kContentPath, answer_206("xyz", "bytes 10-99/100"));
  r = fetch(node.id, node.etag);
  EXPECT_TRUE(is_io(r)) << (r ? "success" : r.error().to_string());
  EXPECT_EQ(read_file(part), node.content.substr(0, 40));
  test::install_content_route(server);
  // Removes the failed call's request, so the next check sees the new call alone.
  server.clear_journal();
  r = fetch(node.id, node.etag);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(resume_headers(), "-|-");
  EXPECT_TRUE(read_file(part) == node.content);

  // After the partial file vanished between reading its length and the answer.
  ASSERT_NO_FATAL_FAILURE(cut_download(node, 40));
  // The range is the right one, so the missing file is the only reason left to fail. Creating it
  // anew would leave a file holding bytes 40 to 99 at offset 0.
  server.route("GET", kContentPath,
               answer_206(node.content.substr(40), "bytes 40-99/100", [partial] { fs::remove(partial); }));
  r = fetch(node.id, node.etag);
  EXPECT_TRUE(is_io(r)) << (r ? "success" : r.error().to_string());
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloadTest, EmptyContentMakesAnEmptyFile) {
  test::Node node = server.put_file("/empty", "");
  // No body byte will arrive, so these must go by truncation alone.
  write_file(part, "stale");
  Result<std::string> r = fetch(node.id, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), 0u);
}

TEST_F(DownloadTest, AnswerEtagIsNormalised) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  // Leading "W/" marks go first, however many, then quotes at both ends. A tab may stay, but
  // another control byte or a non-ASCII byte makes the result empty. A lower-case "w/" is no mark,
  // so there only the closing quote goes. The literal after \x01 is split because "\x01b" would
  // read as one longer hex escape.
  const Case kCases[] = {
      {std::nullopt, ""},
      {"\"abc\"", "abc"},
      {"W/\"abc\"", "abc"},
      {"W/W/\"abc\"", "abc"},
      {"abc", "abc"},
      {"\"\"abc\"\"", "abc"},
      {"\"a\tb\"", "a\tb"},
      {"\"caf\xC3\xA9\"", ""},
      {"\"a\x01"
       "b\"",
       ""},
      {"\"a\x7F\"", ""},
      {"w/\"abc\"", "w/\"abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(normalize_etag(c.header), c.want);
  }
  // And as the download hands it back.
  test::Node node = server.put_file("/a.txt", "abc");
  server.route("GET", kContentPath, [](FakeServer&, const RecordedRequest&, const std::vector<std::string>&) {
    Reply r;
    r.content_type = "application/octet-stream";
    r.body = "abc";
    r.headers = {{"ETag", "W/\"v7\""}};
    return r;
  });
  Result<std::string> r = fetch(node.id, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "v7");
  // The same answer without an ETag: the download still succeeds, gives "" and leaves no mark.
  server.route("GET", kContentPath, [](FakeServer&, const RecordedRequest&, const std::vector<std::string>&) {
    Reply r;
    r.content_type = "application/octet-stream";
    r.body = "abc";
    return r;
  });
  r = fetch(node.id, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(part_version(root, kPartRel), std::nullopt);
}

TEST_F(DownloadTest, UnwritablePartialFileIsAnIoError) {
  test::Node node = server.put_file("/a.txt", "abc");
  fs::create_directory(part);  // a folder of that name
  Result<std::string> r = fetch(node.id, std::nullopt);
  EXPECT_TRUE(is_io(r)) << (r ? "success" : r.error().to_string());
  // The folder must not be removed to make room for the file.
  EXPECT_TRUE(fs::is_directory(part));
}

TEST_F(DownloadTest, ThePartialFileIsNeverReadOrWrittenThroughALink) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  test::Node node = server.put_file("/a.txt", pattern(100));
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  // A file outside the pair that looks like a partial file begun for this version.
  write_file(outside / "victim", "victim");
  // Marked for the current version, so a download that followed the link would try to resume it.
  ASSERT_NO_FATAL_FAILURE(mark(outside, "victim", node.etag));
  fs::create_symlink(outside / "victim", root / kPartRel);
  fs::create_directory_symlink(outside, root / "sub");
  // In turn: the name is itself a link, a new file under a linked folder, and an existing marked
  // file under that folder.
  for (const char* rel : {kPartRel, "sub/.a.txt.zunt-part", "sub/victim"}) {
    SCOPED_TRACE(rel);
    Result<std::string> r = fetch(node.id, node.etag, rel);
    EXPECT_TRUE(is_io(r)) << (r ? "success" : r.error().to_string());
    // Its length and mark were not read through the link either: nothing was asked to resume.
    EXPECT_EQ(resume_headers(), "-|-");
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    EXPECT_FALSE(fs::exists(outside / ".a.txt.zunt-part"));
  }
}

// A download never writes more than the file's listed size: an answer longer than that, even one
// that never ends, fails at once with its own error and leaves no bytes of it behind.
TEST_F(DownloadTest, ABodyLongerThanTheListedSizeFailsWithoutGrowingThePartialFile) {
  test::Node node = server.put_file("/a.txt", "0123456789");
  // The handlers keep their own reference, and the count is atomic because the server adds to it
  // while the test runs.
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  server.route("GET", kContentPath, [sent](FakeServer&, const RecordedRequest& req, const auto&) {
    Reply r;
    r.content_type = "application/octet-stream";
    r.headers = {{"etag", "\"v\""}};
    if (req.param("id") == "endless") {
      // The first chunk is exactly the 10 bytes allowed, so the limit is passed only by what
      // follows.
      r.chunks = {"0123456789"};
      r.hold_open = true;
      // Each call adds 16 pieces of 64 KiB, which is the 1 MiB counted.
      r.follow = [sent] {
        *sent += 1 << 20;
        return std::vector<std::string>(16, std::string(64 << 10, 'x'));
      };
    } else {
      r.body = pattern(5 << 20);
    }
    return r;
  });
  for (const char* id : {"endless", "five-mib"}) {
    SCOPED_TRACE(id);
    // An unmarked file is not resumed, so these bytes must be gone in the end as well.
    write_file(part, "left");
    progress.clear();
    DownloadOptions options;
    options.max_size = 10;
    Result<std::string> r = run_async(download(
        client, id, root, kPartRel, std::string("v"), [this](uint64_t n) { progress.push_back(n); },
        options));
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<LongerThanListed>(), nullptr) << r.error().to_string();
    EXPECT_TRUE(is_io(r)) << "not a lost connection, which would take the client offline";
    EXPECT_EQ(r.error().to_string(), "the server sent more than the 10 bytes the file has");
    EXPECT_EQ(fs::file_size(part), 0u) << "no byte of a body that is not the listed file stays";
    EXPECT_EQ(part_version(root, kPartRel), std::nullopt);
    // Bytes past the limit must not be reported either.
    for (uint64_t n : progress) EXPECT_LE(n, 10u);
  }
  // 64 MiB leaves room for what the server pushes into buffers before it notices the closed
  // connection.
  EXPECT_LT(sent->load(), uint64_t{64} << 20) << "the endless answer was not read on";

  // Exactly the listed size is fine, and so is a shorter body: what it holds is the caller's to check.
  server.route("GET", kContentPath, [](FakeServer&, const RecordedRequest&, const auto&) {
    Reply r;
    r.content_type = "application/octet-stream";
    r.body = "0123456789";
    return r;
  });
  // With 10 the body meets the limit exactly; with 11 it is one byte short.
  for (uint64_t limit : {10u, 11u}) {
    DownloadOptions options;
    options.max_size = limit;
    Result<std::string> r = run_async(download(client, node.id, root, kPartRel, std::nullopt, {}, options));
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_file(part), "0123456789");
  }
}

TEST_F(DownloadTest, APartialFileNamesTheVersionItWasBegunFor) {
  test::Node node = server.put_file("/a.txt", pattern(1000));
  EXPECT_EQ(part_version(root, kPartRel), std::nullopt);
  cut_download(node, 500);
  EXPECT_EQ(part_version(root, kPartRel), node.etag);
  // Completing the file takes the mark away, so a later call can't mistake it for one to resume.
  ASSERT_TRUE(fetch(node.id, node.etag));
  EXPECT_EQ(part_version(root, kPartRel), std::nullopt) << "a whole file is no partial file";
}

TEST_F(DownloadTest, TheBodyIsWrittenOffTheTransferThreadAndProgressRunsOnTheAwaitingTask) {
  test::Node big = server.put_file("/a.txt", pattern(4 << 20));
  test::Node small = server.put_file("/b.txt", "small");
  // run_async is called from this thread, so progress is expected here and nowhere else.
  const std::thread::id awaiting = std::this_thread::get_id();
  std::set<std::thread::id> progress_threads;
  // Unset until the first progress call has finished its check, so later calls return early and
  // send no second request.
  std::optional<bool> other_answered;
  // While the first progress call waits, another request of the same client must still be served:
  // the transfer thread is not the one that waits.
  auto on_progress = [&](uint64_t) {
    progress_threads.insert(std::this_thread::get_id());
    if (other_answered) return;
    std::promise<bool> answered;
    // The request needs a thread of its own, as this one is held up in the progress call.
    std::thread other([&] {
      Request req = request(client, Method::Get, with_space_query("/api/v1/files/content"));
      req.query("id", small.id);
      Result<Response> r = run_async(send(std::move(req)));
      answered.set_value(r && r->body == "small");
    });
    std::future<bool> f = answered.get_future();
    // If the transfer thread were blocked, the small file would not arrive and the wait would end
    // in false after 20 seconds.
    other_answered = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready && f.get();
    // Joined before returning, because the thread uses the promise by reference.
    other.join();
  };
  Result<std::string> r = run_async(download(client, big.id, root, kPartRel, std::nullopt, on_progress));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(read_file(part) == big.content);
  // This also fails when progress was never called, since the value is then unset.
  EXPECT_EQ(other_answered, true);
  EXPECT_EQ(progress_threads, std::set<std::thread::id>{awaiting});
}

}  // namespace
}  // namespace zunt::api
