// The server operations against the fake server: the requests as the server sees them, and what
// the answers become.
#include "api/api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include "support/async.hpp"
#include "support/fake_events.hpp"
#include "support/fake_server.hpp"

namespace zunt::api {
namespace {

using test::FakeServer;
using test::Fault;
using test::RecordedRequest;
using test::Reply;
using test::run_async;

// A namespace-scope constant, set up before the tests below it in the file are registered. The
// call has therefore run before a test builds its first client, and a proxy named in the
// environment can't come between client and fake server.
const bool kNoProxies = test::unset_proxy_environment();

// Gives each test its own fake server and a signed-in client. GoogleTest builds a new fixture
// object per test, so faults, routes, page sizes and files set up in one don't carry over to the
// next.
class ApiTest : public ::testing::Test {
 protected:
  // The token is issued directly on the server instead of through a login request, so tests that
  // have nothing to do with login don't depend on it. A fatal failure in here makes GoogleTest
  // skip the test body, which would otherwise run with an unset client.
  void SetUp() override {
    server.add_user("ann", "secret");
    token = server.issue_token("ann");
    auto c = new_client(server.base_url(), token);
    ASSERT_TRUE(c) << c.error().to_string();
    client = *c;
    // Start from an empty journal, because only_request() and the journal counts below expect
    // nothing but the test's own requests.
    server.clear_journal();
  }

  // Reports a wrong count without ending the test and then still returns something usable: the
  // latest request, or a blank one when there was none, so back() is not called on an empty list.
  // A failing count is thus followed by failing field checks rather than a crash.
  RecordedRequest only_request() {
    auto j = server.journal();
    EXPECT_EQ(j.size(), 1u);
    return j.empty() ? RecordedRequest{} : j.back();
  }

  // "METHOD target" of every request so far.
  std::string requests() {
    // Joins with "; " between requests and none at the end, in the order of the journal. Comparing
    // the whole string checks number, order and targets in one go.
    std::string out;
    for (const auto& r : server.journal()) out += (out.empty() ? "" : "; ") + r.method + " " + r.target;
    return out;
  }

  // Declared before the client on purpose to keep: members are destroyed in reverse order, so the
  // client goes first and the server is still there while it does.
  FakeServer server;
  std::string token;
  ApiClient client;
};

// The paths of a listing, each followed by a space.
std::string listed_paths(const std::vector<Entry>& entries) {
  // Keeps the order of the listing and its duplicates, so comparing two of these strings compares
  // more than the set of paths.
  std::string out;
  for (const Entry& e : entries) out += e.path + " ";
  return out;
}

// Size and hash fit the content "abc", and the parent is /D. A test that wants the server to store
// the file has to send that content and create /D first, while tests that look just at the request
// need neither.
UploadMeta sample_meta(std::optional<std::string> if_match = std::nullopt) {
  UploadMeta m;
  m.parent_path = "/D";
  m.name = "a b.txt";
  m.size = 3;
  m.mtime = 1700000000123;
  m.on_conflict = "overwrite";
  m.if_match = std::move(if_match);
  m.sha256 = test::sha256_hex("abc");
  return m;
}

// Checks the outgoing side alone. The answers are thrown away, and many calls name items or
// sessions the server doesn't have, so an error answer is no failure here. What the answers become
// is tested further down.
TEST_F(ApiTest, RequestsAsTheServerSeesThem) {
  using Call = std::function<asio::awaitable<void>(const ApiClient&)>;
  struct Case {
    const char* name;
    // Holds the call without starting it. The awaitable does its work when run_async drives it,
    // after the journal has been cleared. A lambda with captures, such as the one for
    // report_device, must outlive its coroutine, and the table takes care of that by keeping it
    // until the loop ends.
    Call call;
    const char* method;
    // Compared exactly, with parameters in order. Query values use form encoding, so a blank is +
    // and a slash %2F. An id placed in the path is encoded as a single segment with %20 for a
    // blank: "a/../b c?" becomes a%2F..%2Fb%20c%3F and can't add path levels or start a query.
    std::string target;
    // Key order differs by how the body is made. Small bodies have sorted keys, as in name,
    // onConflict, parentPath for a new folder, while those written from a record (UploadMeta,
    // DeviceReport) keep the record's field order.
    std::string body;
    const char* content_type;  // nullptr: no content type at all
  };
  // The backslash in the local path has to arrive doubled in the JSON, and the empty last-sync
  // time must not appear in the body at all.
  DeviceReport report{"pc",        "Windows", "0.11.4", "idle", {{"C:\\Docs", "/Docs", "two-way", "idle"}},
                      std::nullopt};
  std::string hash = test::sha256_hex("abc");
  const char* kJson = "application/json";
  // The two conflict reports show which empties are sent. An empty base etag is left out, but an
  // empty remote etag is sent as "" and disappears only when it has no value. POST calls without a
  // body, such as logout or complete_upload, must not announce a content type either.
  const Case cases[] = {
      {"logout", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await logout(c); }, "POST",
       "/api/v1/auth/logout", "", nullptr},
      {"me", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await me(c); }, "GET", "/api/v1/me",
       "", nullptr},
      {"server_info", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await server_info(c); },
       "GET", "/api/v1/info", "", nullptr},
      {"list_page",
       [](const ApiClient& c) -> asio::awaitable<void> {
         (void)co_await list_page(c, "/Docs a&b", std::nullopt);
       },
       "GET", "/api/v1/files?space=sync&path=%2FDocs+a%26b&limit=1000", "", nullptr},
      {"list_page with token",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await list_page(c, "/", "p 1"); }, "GET",
       "/api/v1/files?space=sync&path=%2F&limit=1000&page=p+1", "", nullptr},
      {"stat_path", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await stat_path(c, "/x/ü"); },
       "GET", "/api/v1/files/stat?space=sync&path=%2Fx%2F%C3%BC", "", nullptr},
      {"get_item",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await get_item(c, "a/../b c?"); }, "GET",
       "/api/v1/items/a%2F..%2Fb%20c%3F?space=sync", "", nullptr},
      {"item_hash", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await item_hash(c, "i1"); },
       "POST", "/api/v1/items/i1/hash?space=sync", "", nullptr},
      {"make_folder",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await make_folder(c, "/", "New \"x\""); },
       "POST", "/api/v1/files/mkdir?space=sync",
       R"({"name":"New \"x\"","onConflict":"fail","parentPath":"/"})", kJson},
      {"rename", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await rename(c, "i1", "b"); },
       "POST", "/api/v1/files/rename?space=sync", R"({"id":"i1","name":"b"})", kJson},
      {"move_item",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await move_item(c, "i1", "/D"); }, "POST",
       "/api/v1/files/move?space=sync", R"({"ids":["i1"],"onConflict":"fail","toParentPath":"/D"})", kJson},
      {"delete", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await delete_item(c, "i1"); },
       "POST", "/api/v1/files/delete?space=sync", R"({"ids":["i1"]})", kJson},
      {"latest_cursor", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await latest_cursor(c); },
       "GET", "/api/v1/changes/latest?space=sync", "", nullptr},
      {"changes", [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await changes(c, "5"); }, "GET",
       "/api/v1/changes?space=sync&cursor=5&limit=1000", "", nullptr},
      {"begin_upload",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await begin_upload(c, sample_meta()); },
       "POST", "/api/v1/uploads?space=sync",
       R"({"parentPath":"/D","name":"a b.txt","size":3,"mtime":1700000000123,"onConflict":"overwrite","sha256":")" +
           hash + "\"}",
       kJson},
      {"upload_status",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await upload_status(c, "u1"); }, "GET",
       "/api/v1/uploads/u1?space=sync", "", nullptr},
      {"upload_part",
       [](const ApiClient& c) -> asio::awaitable<void> {
         (void)co_await upload_part(c, "u1", 3, SharedBytes::of("xyz"));
       },
       "PUT", "/api/v1/uploads/u1/parts/3?space=sync", "xyz", "application/octet-stream"},
      {"complete_upload",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await complete_upload(c, "u1"); }, "POST",
       "/api/v1/uploads/u1/complete?space=sync", "", nullptr},
      {"simple_upload",
       [](const ApiClient& c) -> asio::awaitable<void> {
         // This upload carries its metadata in the query because the body is the file itself. The
         // etag contains a blank to show that it is encoded there, as e+1.
         UploadMeta m = sample_meta("e 1");
         // A time before 1970 goes out as mtime=0 in the query. The JSON form of the same record
         // keeps a negative value, so the two ways of uploading differ here.
         m.mtime = -5;
         (void)co_await simple_upload(c, m, "abc");
       },
       "PUT",
       "/api/v1/uploads/"
       "simple?space=sync&parentPath=%2FD&name=a+b.txt&size=3&mtime=0&onConflict=overwrite&sha256=" +
           hash + "&ifMatch=e+1",
       "abc", "application/octet-stream"},
      {"copy_upload",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await copy_upload(c, sample_meta("e1")); },
       "POST", "/api/v1/uploads/copy?space=sync",
       R"({"parentPath":"/D","name":"a b.txt","size":3,"mtime":1700000000123,"onConflict":"overwrite","ifMatch":"e1","sha256":")" +
           hash + "\"}",
       kJson},
      {"known_hashes",
       [](const ApiClient& c) -> asio::awaitable<void> {
         // A named local lives in the coroutine frame until the call is done, which covers an
         // operation that merely refers to the list. The hashes are in reverse order to show that
         // they are sent as given, not sorted.
         std::vector<std::string> hashes{"h2", "h1"};
         (void)co_await known_hashes(c, hashes);
       },
       "POST", "/api/v1/uploads/known?space=sync", R"({"hashes":["h2","h1"]})", kJson},
      {"cancel_upload",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await cancel_upload(c, "u1"); }, "DELETE",
       "/api/v1/uploads/u1?space=sync", "", nullptr},
      {"report_conflict",
       [](const ApiClient& c) -> asio::awaitable<void> {
         (void)co_await report_conflict(c, "i1", "u1", "d1", "pc", "", "");
       },
       "POST", "/api/v1/sync/conflicts",
       R"({"deviceId":"d1","deviceName":"pc","itemId":"i1","remoteEtag":"","uploadId":"u1"})", kJson},
      {"report_conflict with base",
       [](const ApiClient& c) -> asio::awaitable<void> {
         (void)co_await report_conflict(c, "i1", "u1", "d1", "pc", "b1", std::nullopt);
       },
       "POST", "/api/v1/sync/conflicts",
       R"({"baseEtag":"b1","deviceId":"d1","deviceName":"pc","itemId":"i1","uploadId":"u1"})", kJson},
      {"list_conflicts",
       [](const ApiClient& c) -> asio::awaitable<void> { (void)co_await list_conflicts(c); }, "GET",
       "/api/v1/sync/conflicts?all=1", "", nullptr},
      {"report_device",
       [report](const ApiClient& c) -> asio::awaitable<void> {
         (void)co_await report_device(c, "d 1", report);
       },
       "PUT", "/api/v1/sync/devices/d%201",
       R"({"name":"pc","os":"Windows","appVersion":"0.11.4","status":"idle","pairs":[{"localPath":"C:\\Docs","remotePath":"/Docs","mode":"two-way","status":"idle"}]})",
       kJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Done per row, since only_request() below accepts exactly one entry and would otherwise also
    // see the previous row's request.
    server.clear_journal();
    run_async(c.call(client));
    RecordedRequest r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // A null pointer in the table stands for "no such header", which is different from an empty
    // one, so it is turned into an empty optional before the comparison.
    EXPECT_EQ(r.header("content-type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    EXPECT_EQ(r.header("authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("user-agent"), "ZuntSync/0.11.4");
    // An Expect header would make the client wait for an interim answer before sending its body.
    // It must be absent on uploads too.
    EXPECT_EQ(r.header("expect"), std::nullopt);
    // The file space's query comes first, and only on the file-space routes.
    bool file_space = r.target.find("space=sync") != std::string::npos;
    // Comparing the two truth values checks both directions. A file route without the space query
    // fails, and so does an account, info or sync route that has one.
    EXPECT_EQ(file_space, r.path.starts_with("/api/v1/files") || r.path.starts_with("/api/v1/items") ||
                              r.path.starts_with("/api/v1/uploads") || r.path.starts_with("/api/v1/changes"));
    if (file_space) {
      EXPECT_TRUE(r.query.starts_with("space=sync")) << r.query;
    }
  }
}

// The client used here holds a valid token, so the absent authorization header shows that login
// leaves it out by itself and not for lack of one.
TEST_F(ApiTest, LoginSendsSortedKeysTrimmedCodeAndNoToken) {
  struct Case {
    std::optional<std::string> code;
    std::string body;
  };
  // The code is trimmed before the decision to send it. "  123456 \t" goes out as 123456, and
  // three blanks become empty and drop the key, giving the same body as no code at all.
  const Case cases[] = {
      {std::nullopt, R"({"client":"device","deviceName":"pc","password":"secret","username":"ann"})"},
      {"  123456 \t",
       R"({"client":"device","code":"123456","deviceName":"pc","password":"secret","username":"ann"})"},
      {"   ", R"({"client":"device","deviceName":"pc","password":"secret","username":"ann"})"},
  };
  for (const Case& c : cases) {
    server.clear_journal();
    auto r = run_async(login(client, "ann", "secret", "pc", c.code));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->user.username, "ann");
    ASSERT_TRUE(r->token);
    // Asks the server about the token instead of comparing it with a fixed text, since a new login
    // may be given a different one.
    EXPECT_TRUE(server.token_valid(*r->token));
    RecordedRequest req = only_request();
    EXPECT_EQ(req.target, "/api/v1/auth/login");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("authorization"), std::nullopt);
  }
}

// Guards the rule that an operation owns its arguments from the moment it is called. The coroutine
// starts later than the call, so one that kept references would read a destroyed client and freed
// text.
TEST_F(ApiTest, SpawnedOperationsKeepTheirOwnArguments) {
  // Jobs started from a loop, as the engine starts them: the loop's client copy and texts are gone
  // before any of them runs.
  const std::vector<std::string> names = {"first-file-with-a-name-long-enough-for-the-heap.txt",
                                          "second-file-with-a-name-long-enough-for-the-heap.txt"};
  for (const std::string& n : names) server.put_file("/docs/" + n, n);
  asio::io_context io;
  std::vector<std::future<Result<std::optional<Entry>>>> lookups;
  for (const std::string& n : names) {
    ApiClient job_client = client;
    std::string path = "/docs/" + n;
    // This only queues the coroutine; nothing runs before io.run(). By then job_client and path of
    // this round have been destroyed, which is the situation under test.
    lookups.push_back(asio::co_spawn(io, stat_path(job_client, path), asio::use_future));
  }
  io.run();
  // run() returns when no work is left and leaves the context stopped. Without restart() the
  // second run() would return at once and the renames would never start.
  io.restart();
  std::vector<std::future<Result<Entry>>> renames;
  for (const std::string& n : names) {
    ApiClient job_client = client;
    // The look-up by old path works for both files because the renames are merely queued in this
    // loop. None has run until io.run() below.
    std::string id = server.find("/docs/" + n)->id;
    std::string new_name = "renamed-" + n;
    renames.push_back(asio::co_spawn(io, rename(job_client, id, new_name), asio::use_future));
  }
  io.run();
  // Both runs are over, so the futures are ready and get() doesn't wait. Index i ties each result
  // to the name it was started with, which would reveal arguments swapped between jobs.
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    Result<std::optional<Entry>> found = lookups[i].get();
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->name, names[i]);
    Result<Entry> renamed = renames[i].get();
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    EXPECT_EQ(renamed->name, "renamed-" + names[i]);
  }
}

// The route answers the first call with a 401 and the second with a stream of two events. The same
// reader runs twice and so meets both outcomes of opening a stream.
TEST_F(ApiTest, OpenEventsHandsOverTheBodyAsItComesOrTheError) {
  test::install_events_route(
      server, {Reply::error(401, "unauthorized", "sign in first"),
               test::event_stream({test::sse_event("hello"), test::sse_event("changes")}, false)});
  // Captures nothing and takes the client by value, so the coroutine depends on neither the lambda
  // object nor the caller's variable while it is suspended.
  auto read_all = [](ApiClient c) -> asio::awaitable<std::string> {
    Result<EventStream> stream = co_await open_events(std::move(c));
    if (!stream) co_return "error " + std::to_string(stream.error().find<ApiError>()->http()->status);
    std::string all;
    // Each read has three outcomes, told apart by the two layers of the result: a failure, an
    // empty optional for the end of the stream, or more bytes. The pieces are joined because their
    // boundaries need not match the events, so the test compares the text as a whole.
    for (;;) {
      Result<std::optional<std::string>> chunk = co_await stream->next();
      if (!chunk) co_return all + "|" + chunk.error().to_string();
      if (!*chunk) co_return all + "|end";
      all += **chunk;
    }
  };
  EXPECT_EQ(run_async(read_all(client)), "error 401");
  EXPECT_EQ(run_async(read_all(client)), test::sse_event("hello") + test::sse_event("changes") + "|end");
  // The refused first request is in the journal as well, so the headers of the successful one are
  // at index 1.
  auto sent = server.requests("GET", "/api/v1/events");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/api/v1/events?space=sync");
  EXPECT_EQ(sent[1].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer " + token);
}

// A missing second factor has to reach the caller as a server code it can act on by asking for
// one. The right code is then accepted even with blanks around it, as it would come from an input
// field.
TEST_F(ApiTest, LoginWithTwoFactorAccountNeedsCode) {
  server.add_user("bob", "pw", "654321");
  auto missing = run_async(login(client, "bob", "pw", "pc", std::nullopt));
  ASSERT_FALSE(missing);
  const ApiError* e = missing.error().find<ApiError>();
  ASSERT_TRUE(e && e->http());
  EXPECT_EQ(e->http()->code, "two_factor_required");
  auto ok = run_async(login(client, "bob", "pw", "pc", " 654321 "));
  EXPECT_TRUE(ok) << ok.error().to_string();
}

// All slashes at the end of the address are removed, so joining it with a path starting with /
// doesn't double them. Without a token the request is still sent, and the resulting 401 is classed
// as signed out.
TEST_F(ApiTest, ClientWithoutTokenSendsNoAuthorization) {
  auto anon = new_client(server.base_url() + "///", std::nullopt);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->base_url, server.base_url());
  auto r = run_async(me(*anon));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<ApiError>()->http()->status, 401);
  EXPECT_TRUE(is_offline_or_signed_out(r.error()));
  RecordedRequest req = only_request();
  EXPECT_EQ(req.target, "/api/v1/me");
  EXPECT_EQ(req.header("authorization"), std::nullopt);
}

// The result is ignored because only the address matters: "/zunt/" loses its last slash and the
// API path is put behind the folder instead of replacing it.
TEST_F(ApiTest, BaseAddressWithFolderKeepsIt) {
  auto c = new_client(server.base_url() + "/zunt/", token);
  ASSERT_TRUE(c);
  (void)run_async(me(*c));
  EXPECT_EQ(only_request().target, "/zunt/api/v1/me");
}

// Runs the read-only operations against real content in the fake server. The look-ups return two
// layers, a result that may be an error and within it an optional that may be empty, so the checks
// test both before using the entry.
TEST_F(ApiTest, DecodesAnswers) {
  server.put_file("/Docs/a.txt", "hello", 1700000000000);
  auto info = run_async(server_info(client));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->version, "1.4.0-test");
  EXPECT_TRUE(info->features.quick_transfers);

  auto user = run_async(me(client));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "ann");

  auto found = run_async(stat_path(client, "/Docs/a.txt"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "a.txt");
  EXPECT_EQ((*found)->size, 5u);
  EXPECT_EQ((*found)->hash, test::sha256_hex("hello"));
  // The folder was not added explicitly; storing the file created it. Its id must be the one the
  // file's entry names as parent.
  EXPECT_EQ((*found)->parent_id, server.find("/Docs")->id);

  // Reading by id and by path must give equal records, so a caller may use either and compare the
  // entries.
  auto by_id = run_async(get_item(client, (*found)->id));
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ(**by_id, **found);
  auto hashed = run_async(item_hash(client, (*found)->id));
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_EQ((*hashed)->hash, test::sha256_hex("hello"));

  // 404 is "no item", for all three look-ups.
  auto none = run_async(stat_path(client, "/nope"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto none_id = run_async(get_item(client, "nope"));
  ASSERT_TRUE(none_id);
  EXPECT_FALSE(*none_id);
  auto none_hash = run_async(item_hash(client, "nope"));
  ASSERT_TRUE(none_hash);
  EXPECT_FALSE(*none_hash);
  // Other errors stay errors.
  server.fault("GET", "/api/v1/files/stat", Fault{.status = 500, .body = ""});
  // /Docs exists, so the failure can come only from the injected 500. A look-up that took every
  // bad status for "no item" would pass the checks above but fail here.
  EXPECT_FALSE(run_async(stat_path(client, "/Docs")));
}

// Follows one folder through its life. The id from its creation is used for the rename, the move
// and the delete, so the test also relies on the id staying the same while the path goes from /New
// to /Old to /D/Old.
TEST_F(ApiTest, FolderOperations) {
  server.add_folder("/D");
  auto made = run_async(make_folder(client, "/", "New"));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->path, "/New");
  EXPECT_EQ(made->kind, EntryKind::Dir);

  // make_folder doesn't treat an existing folder as success. Callers that want "there afterwards"
  // use ensure_folder, which handles this 409.
  auto taken = run_async(make_folder(client, "/", "New"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().find<ApiError>()->http()->status, 409);

  auto renamed = run_async(rename(client, made->id, "Old"));
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(renamed->path, "/Old");

  auto moved = run_async(move_item(client, made->id, "/D"));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->path, "/D/Old");

  EXPECT_TRUE(run_async(delete_item(client, made->id)));
  EXPECT_FALSE(server.find("/D/Old"));
  // Deleting something already deleted is an error here, unlike cancelling an upload session the
  // server doesn't know.
  auto gone = run_async(delete_item(client, made->id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().find<ApiError>()->http()->status, 404);
}

// The move answer is a list, but the operation returns one entry. With an empty list there is
// nothing to return, so a 200 still has to become an error and must not lead to reading a first
// element.
TEST_F(ApiTest, EmptyMoveAnswerFails) {
  server.route("POST", "/api/v1/files/move", [](FakeServer&, const RecordedRequest&, const auto&) {
    return Reply::json(200, R"({"items":[]})");
  });
  auto r = run_async(move_item(client, "i1", "/"));
  ASSERT_FALSE(r);
  // The condition's text over the I/O error that stands for it.
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"empty move response", "empty move response"}));
  const ApiError* e = r.error().find<ApiError>();
  ASSERT_TRUE(e && e->io());
  // An answer did arrive, so this must not be classed as a connection problem, which is what a
  // malformed body would be.
  EXPECT_FALSE(is_offline_or_signed_out(r.error()));
}

// Pins the walk's order: the folder itself first, then its entries, then the subfolders taken from
// the end of the list of folders found.
TEST_F(ApiTest, ListFolderReadsDepthFirstWithPaging) {
  server.add_folder("/R/A");
  server.put_file("/R/F", "f");
  server.add_folder("/R/B");
  server.put_file("/R/A/a1", "1");
  server.put_file("/R/B/b1", "1");
  server.put_file("/R/B/b2", "2");
  // With two entries per page, A and B fill the first page of /R and F needs a second. That second
  // page is fetched before a subfolder is read. B holds exactly two files and takes one request.
  server.set_page_size(2);
  server.clear_journal();
  // One folder at a time, so that the requests go in the walk's order.
  auto r = run_async(list_folder(client, "/R", {.max_folders_at_once = 1}));
  ASSERT_TRUE(r) << r.error().to_string();
  // The page lists A, B, F (name order); B was found last, so it is read first.
  EXPECT_EQ(listed_paths(*r), "/R /R/A /R/B /R/F /R/B/b1 /R/B/b2 /R/A/a1 ");
  EXPECT_EQ(requests(),
            "GET /api/v1/files?space=sync&path=%2FR&limit=1000; "
            "GET /api/v1/files?space=sync&path=%2FR&limit=1000&page=p2; "
            "GET /api/v1/files?space=sync&path=%2FR%2FB&limit=1000; "
            "GET /api/v1/files?space=sync&path=%2FR%2FA&limit=1000");

  server.add_folder("/Empty");
  auto empty = run_async(list_folder(client, "/Empty"));
  ASSERT_TRUE(empty);
  // The listing includes the folder it was asked for, so an empty folder gives one entry and not
  // none.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front().path, "/Empty");

  // The fault applies once, so a second try of the same request would have succeeded. The listing
  // fails all the same, which shows that it doesn't repeat a failed page and doesn't return a
  // partial result.
  server.fault("GET", "/api/v1/files", Fault{.status = 503, .body = "", .times = 1});
  EXPECT_FALSE(run_async(list_folder(client, "/R")));
}

// A tree of folders four deep, each listed in pages of two entries.
void add_nested_tree(FakeServer& server) {
  // Builds uneven folders, so that some take one page and others several. The six have 1, 2, 3, 1,
  // 2 and 3 files, 12 in all, each has a subfolder s, and three of those hold a folder deep with
  // one file.
  for (int i = 0; i < 6; ++i) {
    const std::string top = "/R/d" + std::to_string(i);
    for (int j = 0; j <= i % 3; ++j) server.put_file(top + "/f" + std::to_string(j), "x");
    server.add_folder(top + "/s");
    if (i % 2 == 0) server.put_file(top + "/s/deep/x", "x");
  }
  server.put_file("/R/top", "x");
  server.set_page_size(2);
}

// A client of its own starts without connections left open by earlier calls, so the server's
// counter shows what one listing opens. It uses EXPECT because ASSERT can't be used in a function
// that returns a value, and an empty client is handed back on failure.
ApiClient fresh_client(const FakeServer& server, const std::string& token) {
  Result<ApiClient> c = new_client(server.base_url(), token);
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? *c : ApiClient{};
}

// Several folders are read at a time, never more than the bound (each read in flight holds a
// connection of its own, and an idle one is taken again), and the listing comes out in the order of
// a listing that reads one folder at a time.
TEST_F(ApiTest, ListFolderReadsFoldersAtOnceWithinItsBoundInTheSameOrder) {
  add_nested_tree(server);
  auto one = run_async(list_folder(client, "/R", {.max_folders_at_once = 1}));
  ASSERT_TRUE(one) << one.error().to_string();
  // 32 is /R, its file top, 6 folders d0 to d5, their 12 files, 6 folders s, 3 folders deep and
  // the 3 files in them. The count guards against comparing two listings that are equally
  // incomplete.
  EXPECT_EQ(one->size(), 32u);
  for (size_t bound : {2u, 8u}) {
    SCOPED_TRACE(bound);
    // The counter runs over the server's whole life, so the test takes the difference around one
    // listing.
    const uint64_t before = server.connections();
    auto several = run_async(list_folder(fresh_client(server, token), "/R", {.max_folders_at_once = bound}));
    ASSERT_TRUE(several) << several.error().to_string();
    EXPECT_EQ(listed_paths(*one), listed_paths(*several));
    EXPECT_LE(server.connections() - before, bound);
  }

  // Three folders side by side: the first two are held by the server until the third is asked for,
  // which only a listing that reads them at the same time can do.
  server.add_folder("/P/A");
  server.add_folder("/P/B");
  server.add_folder("/P/C");
  size_t asked = 0;
  // The watcher skips the listing of /P itself and counts just its three subfolders. The fault set
  // at the first one also holds the second. The third lifts the fault and releases both, so a
  // listing that reads them one after another would sit in the stall.
  server.watch([&](FakeServer& s, const RecordedRequest& r) {
    if (r.path != "/api/v1/files" || r.param("path") == "/P") return;
    if (++asked == 1) s.fault("GET", "/api/v1/files", Fault{.stall = std::chrono::seconds(10)});
    if (asked == 3) {
      s.clear_faults();
      s.release_stalls();
    }
  });
  const uint64_t before = server.connections();
  auto side_by_side = run_async(list_folder(fresh_client(server, token), "/P"));
  ASSERT_TRUE(side_by_side) << side_by_side.error().to_string();
  EXPECT_EQ(listed_paths(*side_by_side), "/P /P/A /P/B /P/C ");
  // The connection that read /P is free again by then and serves one of the three, which makes
  // three in total and not four.
  EXPECT_EQ(server.connections() - before, 3u);
}

// One folder that fails ends the listing with its error while other folders are being read: those
// reads stop, and no folder is asked for after it.
TEST_F(ApiTest, ListFolderEndsWithTheFirstFailedFolder) {
  for (const char* name : {"a", "b", "c", "d", "e"}) server.put_file(std::string("/R/") + name + "/f", "x");
  size_t asked = 0;
  server.watch([&](FakeServer& s, const RecordedRequest& r) {
    if (r.path != "/api/v1/files" || r.param("path") == "/R") return;
    ++asked;
    // The first two reads are held for 30 seconds and the third fails at once. The listing must
    // return on that failure without waiting for the two that are held.
    if (asked < 3) s.fault("GET", "/api/v1/files", Fault{.stall = std::chrono::seconds(30), .times = 1});
    if (asked == 3) s.fault("GET", "/api/v1/files", Fault{.status = 503, .body = "", .times = 1});
  });
  auto r = run_async(list_folder(client, "/R", {.max_folders_at_once = 3}));
  // Lets go of the two held answers, so the server doesn't sit on them for the rest of their 30
  // seconds when the test ends.
  server.release_stalls();
  ASSERT_FALSE(r);
  const ApiError* e = r.error().find<ApiError>();
  ASSERT_TRUE(e && e->http());
  EXPECT_EQ(e->http()->status, 503);
  EXPECT_EQ(asked, 3u);
}

// A large listing comes to its receiver in batches, in listing order, while later folders are still
// to be read; a receiver that fails ends the listing with its error, and no folder is asked for
// after it.
TEST_F(ApiTest, ListFolderHandsOnBatchesAsItGoesAndStopsWhenTheReceiverFails) {
  // 5 folders of 1500 files make 7500, and with the folders and /R itself the listing has 7506
  // entries. That is enough for more than one batch.
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 1500; ++j) server.put_file(fmt::format("/R/d{}/f{:04}", i, j), "x");
  }
  auto whole = run_async(list_folder(client, "/R", {.max_folders_at_once = 1}));
  ASSERT_TRUE(whole) << whole.error().to_string();

  std::vector<Entry> batches;
  size_t calls = 0;
  // The batch is passed as a reference to the listing's own vector, so this receiver copies the
  // entries out before it returns. Returning a Status without an error tells the listing to go on.
  auto keep = [&](std::vector<Entry>& batch) {
    ++calls;
    batches.insert(batches.end(), batch.begin(), batch.end());
    return Status{};
  };
  ASSERT_TRUE(run_async(list_folder_into(client, "/R", keep, {.max_folders_at_once = 1})));
  // Two calls together must give the same sequence as the listing returned whole, with nothing
  // lost or repeated where one batch ends and the next begins.
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(listed_paths(batches), listed_paths(*whole));

  // One folder at a time (/R, then d4, d3, d2 in two pages each): the first batch is full once d2
  // is read, and d1 and d0 are never asked for.
  server.clear_journal();
  auto refuse = [](std::vector<Entry>&) -> Status { return fail("the store is full"); };
  Status r = run_async(list_folder_into(client, "/R", refuse, {.max_folders_at_once = 1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the store is full");
  // One request for /R and two each for d4, d3 and d2 make 7. By then 6 + 3 x 1500 = 4506 entries
  // have been read, and the receiver's refusal keeps the remaining two folders from being asked
  // for.
  EXPECT_EQ(server.journal().size(), 7u);
  EXPECT_EQ(server.requests("GET", "/api/v1/files").back().param("path"), "/R/d2");
}

// The bounds count every folder's entries and further pages together, in whatever order the
// folders are read.
TEST_F(ApiTest, ListFolderBoundsHoldOverFoldersReadAtOnce) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 5; ++j) server.put_file(fmt::format("/R/d{}/f{}", i, j), "x");
  }
  // Pages of 2: 3 further pages of /R and 2 of each folder below it, 19 in all; 49 entries.
  server.set_page_size(2);
  struct Case {
    ListingLimits limits;
    const char* error;  // nullptr: the listing succeeds
  };
  // Each of the first two rows puts one limit exactly one below what the tree needs and leaves the
  // other sufficient, so the message shows which one stopped the listing. The last row sets both
  // to the exact need: a limit is the largest number allowed, not the first one refused.
  const Case kCases[] = {
      {{.max_entries = 48, .max_next_pages = 19}, "the server's listing of '/R' holds more than 48 items"},
      {{.max_entries = 49, .max_next_pages = 18},
       "the server's listing of '/R' did not end within 18 further pages"},
      {{.max_entries = 49, .max_next_pages = 19}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error ? c.error : "within");
    auto r = run_async(list_folder(client, "/R", c.limits));
    // The null pointer is checked first because the comparison below would otherwise build a
    // string from it.
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), 49u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(c.error, r.error().to_string());
    }
  }
}

// The first request has no token and gets "same"; the second sends "same" and gets it again. The
// listing must see that it would go in a circle and fail after those two requests.
TEST_F(ApiTest, ListFolderStopsWhenThePageTokenRepeats) {
  server.add_folder("/R");
  std::string dir = server.entry_json(*server.find("/R"));
  server.route("GET", "/api/v1/files", [dir](FakeServer&, const RecordedRequest&, const auto&) {
    return Reply::json(200, R"({"dir":)" + dir + R"(,"entries":[],"nextPage":"same"})");
  });
  auto r = run_async(list_folder(client, "/R"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.journal().size(), 2u);
}

// A server that hands out a fresh page token with every page, without end (past 300 pages it gives
// in, so that a listing without limits ends here too): the listing stops at whichever limit it
// reaches first, with a clear error.
TEST_F(ApiTest, ListFolderStopsAtItsLimitsWhenThePagesNeverEnd) {
  server.add_folder("/R");
  const std::string dir = server.entry_json(*server.find("/R"));
  const std::string file = server.entry_json(server.put_file("/R/f", "f"));
  struct Case {
    const char* name;
    // Zero entries is the case an entry limit alone can't stop: the listing doesn't grow while the
    // pages go on, so the limit on further pages has to end it.
    size_t entries_per_page;
    ListingLimits limits;
    size_t pages;  // what the server hands out before the listing stops
    const char* error;
  };
  // With 10 entries a page, five pages stay within 55 and the sixth goes past it, so 6 pages are
  // served. With empty pages, the first one doesn't count as a further page, so 100 further ones
  // make 101.
  const Case kCases[] = {
      {"entries",
       10,
       {.max_entries = 55, .max_next_pages = 100},
       6,
       "the server's listing of '/R' holds more than 55 items"},
      {"empty pages",
       0,
       {.max_entries = 55, .max_next_pages = 100},
       101,
       "the server's listing of '/R' did not end within 100 further pages"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t served = 0;
    // Installed anew in each round, since it reads this round's case and counter by reference. The
    // count is raised while the next token is built, giving t1, t2 and so on.
    server.route("GET", "/api/v1/files", [&](FakeServer&, const RecordedRequest&, const auto&) {
      std::string entries;
      for (size_t i = 0; i < c.entries_per_page; ++i) entries += (i > 0 ? "," : "") + file;
      std::string next = ++served < 300 ? R"("t)" + std::to_string(served) + R"(")" : "null";
      return Reply::json(200,
                         R"({"dir":)" + dir + R"(,"entries":[)" + entries + R"(],"nextPage":)" + next + "}");
    });
    auto r = run_async(list_folder(client, "/R", c.limits));
    ASSERT_FALSE(r);
    EXPECT_EQ(c.error, r.error().to_string());
    // Reaching a limit must not look like being offline, because the server did answer and its
    // listing is what is wrong.
    EXPECT_FALSE(is_offline_or_signed_out(r.error()));
    EXPECT_EQ(c.pages, served);
  }
}

// Follows the two phases of ensure_folder. It looks up the whole path as given, and when that
// isn't found it goes down from the top, looking up each component and creating what isn't there.
TEST_F(ApiTest, EnsureFolderWalksAndCreates) {
  server.add_folder("/x");
  // The server spells the existing folder its own way; the walk goes on from that spelling.
  server.route("GET", "/api/v1/files/stat", [](FakeServer& s, const RecordedRequest& req, const auto&) {
    std::string path = req.param("path").value_or("");
    if (path == "/x") {
      // Works on a copy, so just the answer has the other spelling and the server's own tree keeps
      // /x.
      test::Node n = *s.find("/x");
      n.path = "/X";
      return Reply::json(200, "{\"item\":" + s.entry_json(n) + "}");
    }
    // The walk asks for /X/y because it builds on the spelling it was given. Mapping that back to
    // /x/y lets the look-up report truthfully whether the folder exists yet.
    auto n = s.find(path == "/X/y" ? "/x/y" : path);
    if (!n) return Reply::error(404, "not_found", "no");
    return Reply::json(200, "{\"item\":" + s.entry_json(*n) + "}");
  });
  server.route("POST", "/api/v1/files/mkdir", [](FakeServer& s, const RecordedRequest&, const auto&) {
    return Reply::json(200, "{\"item\":" + s.entry_json(s.add_folder("/x/y")) + "}");
  });
  auto r = run_async(ensure_folder(client, "/x//y/"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, "/x/y");
  EXPECT_EQ(requests(),
            "GET /api/v1/files/stat?space=sync&path=%2Fx%2F%2Fy%2F; "
            "GET /api/v1/files/stat?space=sync&path=%2Fx; "
            "GET /api/v1/files/stat?space=sync&path=%2FX%2Fy; "
            "POST /api/v1/files/mkdir?space=sync");
  // The parent sent is the server's /X and not the caller's /x. The doubled and the trailing slash
  // of the request have produced no empty component.
  EXPECT_EQ(server.journal().back().body, R"({"name":"y","onConflict":"fail","parentPath":"/X"})");

  server.clear_journal();
  auto again = run_async(ensure_folder(client, "/x/y"));
  ASSERT_TRUE(again);
  // A folder that exists is found by the first look-up, so the usual case costs one request
  // however deep the path is.
  EXPECT_EQ(server.journal().size(), 1u);
}

// A 409 on creation has two meanings: someone else made the folder in the meantime, which is as
// good as having made it, or the name can't be taken for another reason. A second look-up tells
// them apart.
TEST_F(ApiTest, EnsureFolderTakesAFolderMadeMeanwhile) {
  // The creation loses a race: 409, and the folder is there on the second look.
  server.route("POST", "/api/v1/files/mkdir", [](FakeServer& s, const RecordedRequest&, const auto&) {
    s.add_folder("/a");
    return Reply::error(409, "name_taken", "taken");
  });
  auto r = run_async(ensure_folder(client, "/a"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, "/a");

  // Still nothing there: the 409 is the answer.
  server.route("POST", "/api/v1/files/mkdir", [](FakeServer&, const RecordedRequest&, const auto&) {
    return Reply::error(409, "name_taken", "taken");
  });
  auto lost = run_async(ensure_folder(client, "/b"));
  ASSERT_FALSE(lost);
  // The caller gets the reason the creation failed, not the 404 of the look-up after it.
  EXPECT_EQ(lost.error().find<ApiError>()->http()->status, 409);
}

// "//" has no component to create, so the operation comes down to looking up the root. A server
// without one gives an error of the I/O kind and no attempt to create it.
TEST_F(ApiTest, EnsureFolderOfNoComponentLooksUpTheRoot) {
  auto root = run_async(ensure_folder(client, "//"));
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(root->path, "/");
  server.route("GET", "/api/v1/files/stat", [](FakeServer&, const RecordedRequest&, const auto&) {
    return Reply::error(404, "not_found", "no");
  });
  auto none = run_async(ensure_folder(client, "/"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), (std::vector<std::string>{"no root", "no root"}));
  EXPECT_TRUE(none.error().find<ApiError>()->io());
}

// The cursor is taken before the changes, so the page holds what happened since. File a was added
// and removed in that span and appears just among the deleted ids, while b appears as a change.
TEST_F(ApiTest, ChangeFeed) {
  auto start = run_async(latest_cursor(client));
  ASSERT_TRUE(start) << start.error().to_string();
  server.put_file("/a", "1");
  const test::Node b = server.put_file("/b", "2");
  server.remove("/a");
  auto page = run_async(changes(client, *start));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].id, b.id);
  EXPECT_EQ(page->deleted.size(), 1u);
  // The page ends at the server's newest cursor and says there is no more, so a caller may store
  // it and continue from there.
  EXPECT_EQ(page->cursor, server.cursor());
  EXPECT_FALSE(page->has_more);

  server.reset_history();
  auto reset = run_async(changes(client, *start));
  ASSERT_FALSE(reset);
  // A cursor the server can no longer serve comes back as a 410 with its status intact, so a
  // caller can tell it from other failures.
  EXPECT_EQ(reset.error().find<ApiError>()->http()->status, 410);
}

TEST_F(ApiTest, SessionUpload) {
  server.add_folder("/D");
  // 10 bytes in parts of 4 make three parts: "0123", "4567" and a last one of 2 bytes, "89".
  server.set_part_size(4);
  UploadMeta m = sample_meta();
  m.name = "big.bin";
  m.size = 10;
  m.sha256 = test::sha256_hex("0123456789");
  auto session = run_async(begin_upload(client, m));
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->part_size, 4u);
  EXPECT_EQ(session->part_count, 3u);
  EXPECT_TRUE(session->received_parts.empty());

  // Parts are numbered from 0 and may be sent in any order. The last goes first here, yet the
  // status lists the received ones as 0, 2.
  ASSERT_TRUE(run_async(upload_part(client, session->id, 2, SharedBytes::of("89"))));
  ASSERT_TRUE(run_async(upload_part(client, session->id, 0, SharedBytes::of("0123"))));
  auto status = run_async(upload_status(client, session->id));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->received_parts, (std::vector<uint64_t>{0, 2}));

  // Completing with part 1 absent is refused with a 409, and the session survives it: the same id
  // takes the part afterwards and completes.
  auto early = run_async(complete_upload(client, session->id));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().find<ApiError>()->http()->status, 409);

  ASSERT_TRUE(run_async(upload_part(client, session->id, 1, SharedBytes::of("4567"))));
  auto done = run_async(complete_upload(client, session->id));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->path, "/D/big.bin");
  EXPECT_EQ(server.find("/D/big.bin")->content, "0123456789");
}

// Cancelling aims at the session being gone, so one the server doesn't know counts as success. A
// 410 is still passed on as an error, so the leniency doesn't cover every status that sounds like
// "gone".
TEST_F(ApiTest, CancelUploadTreatsGoneAsDone) {
  EXPECT_TRUE(run_async(cancel_upload(client, "missing")));
  server.fault("DELETE", "/api/v1/uploads/u1", Fault{.status = 410, .body = ""});
  auto r = run_async(cancel_upload(client, "u1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<ApiError>()->http()->status, 410);
}

// The order matters: the simple upload puts the content "abc" on the server, which is what lets
// the copy by hash and the known-hash question succeed later.
TEST_F(ApiTest, SimpleAndCopyUploads) {
  server.add_folder("/D");
  auto placed = run_async(simple_upload(client, sample_meta(), "abc"));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->path, "/D/a b.txt");
  EXPECT_EQ(placed->hash, test::sha256_hex("abc"));

  UploadMeta copy = sample_meta();
  copy.name = "copy.txt";
  // The copy uses a new name and "fail", so it succeeds without replacing something that is
  // already there.
  copy.on_conflict = "fail";
  auto copied = run_async(copy_upload(client, copy));
  ASSERT_TRUE(copied) << copied.error().to_string();
  ASSERT_TRUE(*copied);
  EXPECT_EQ((*copied)->path, "/D/copy.txt");

  // Content the server lacks: none, and the caller uploads for real.
  copy.name = "other.txt";
  // No file with this hash has been stored, so the result is a success holding an empty optional
  // and not an error. The caller must check both layers before using the entry.
  copy.sha256 = test::sha256_hex("unknown");
  auto missing = run_async(copy_upload(client, copy));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);
  // The code decides, not the status; a 404 with another code is an error.
  server.fault("POST", "/api/v1/uploads/copy",
               Fault{.status = 404, .body = R"({"error":{"code":"not_found","message":"no folder"}})"});
  auto other = run_async(copy_upload(client, copy));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "no folder");

  // The unknown hash is asked first. The answer holds just the known one, so it can't be matched
  // with the question by position.
  std::vector<std::string> asked{test::sha256_hex("nope"), test::sha256_hex("abc")};
  auto known = run_async(known_hashes(client, asked));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, std::vector<std::string>{test::sha256_hex("abc")});
}

// Reports a conflict, lets the server resolve it and reads it back, then checks that a device
// report is stored as sent.
TEST_F(ApiTest, ConflictsAndDeviceReport) {
  const test::Node f = server.put_file("/f", "x");
  auto c = run_async(report_conflict(client, f.id, "u1", "d1", "pc", "e0", f.etag));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->item_id, f.id);
  EXPECT_EQ(c->path, "/f");
  // A new conflict has no resolution. Afterwards it is still found in the list, because
  // list_conflicts asks for all of them and not just the open ones.
  EXPECT_FALSE(c->resolution);
  server.resolve_conflict(c->id, "server", 42);
  auto all = run_async(list_conflicts(client));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].resolution, "server");
  EXPECT_EQ((*all)[0].resolved_at, 42);

  // With a time set, lastSyncAt is written as the last key, the counterpart of the report without
  // one. An empty list of pairs is written as [] and not left out.
  DeviceReport report{"pc", "Windows", "0.11.4", "syncing", {}, 1234};
  ASSERT_TRUE(run_async(report_device(client, "d1", report)));
  EXPECT_EQ(
      server.device_report("d1"),
      R"({"name":"pc","os":"Windows","appVersion":"0.11.4","status":"syncing","pairs":[],"lastSyncAt":1234})");
}

// Whatever a failed request brings back, the caller gets a status, a code, a message and details
// it can use, even when the body is no JSON at all.
TEST_F(ApiTest, ErrorAnswers) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string code, message, details;
  };
  // Code and message fall back separately: a numeric code becomes "error" while the message "bad"
  // next to it is kept. Without a readable message the text is "HTTP", the status and its standard
  // name, or a fixed phrase for a status without one. Details are kept as raw JSON text, and
  // "null" stands for none.
  const Case cases[] = {
      {"full error object", 404, R"({"error":{"code":"gone","message":"It is gone","details":[1,{"a":2}]}})",
       "gone", "It is gone", R"([1,{"a":2}])"},
      {"no details", 404, R"({"error":{"code":"not_found","message":"No such item"}})", "not_found",
       "No such item", "null"},
      {"number details", 409, R"({"error":{"code":"x","message":"y","details":7}})", "x", "y", "7"},
      {"code not a string", 400, R"({"error":{"code":5,"message":"bad"}})", "error", "bad", "null"},
      {"error is a string", 400, R"({"error":"bad"})", "error", "HTTP 400 Bad Request", "null"},
      {"html page", 502, "<html><body>Bad Gateway</body></html>", "error", "HTTP 502 Bad Gateway", "null"},
      {"empty body", 500, "", "error", "HTTP 500 Internal Server Error", "null"},
      {"unknown status", 599, "", "error", "HTTP 599 <unknown status code>", "null"},
      {"413 by its current name", 413, "", "error", "HTTP 413 Content Too Large", "null"},
      {"422 by its current name", 422, "", "error", "HTTP 422 Unprocessable Content", "null"},
      {"425", 425, "", "error", "HTTP 425 Too Early", "null"},
      {"418 is no standard status", 418, "", "error", "HTTP 418 <unknown status code>", "null"},
      {"cut off json", 503, R"({"error":{"code":"busy","message":"wa)", "error",
       "HTTP 503 Service Unavailable", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends JSON bodies as text/html too, so the rows also show that the error object is
    // recognised by its content and not by the declared type.
    server.fault("GET", "/api/v1/me", Fault{.status = c.status, .body = c.body, .content_type = "text/html"});
    auto r = run_async(me(client));
    ASSERT_FALSE(r);
    const ApiError* e = r.error().find<ApiError>();
    ASSERT_TRUE(e && e->http());
    EXPECT_EQ(e->http()->status, c.status);
    EXPECT_EQ(e->http()->code, c.code);
    EXPECT_EQ(e->http()->message, c.message);
    EXPECT_EQ(e->http()->details, c.details);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(error_to_string(*e), c.message);
  }
}

// An answer with status 200 that can't be decoded may come from something other than the expected
// server, and it is classed with the connection failures. The reader's message stays at the end of
// the chain, so the cause is not lost.
TEST_F(ApiTest, UndecodableSuccessIsNetworkWithTheReadersMessageInnermost) {
  server.fault("GET", "/api/v1/info", Fault{.status = 200, .body = "{}"});
  auto r = run_async(server_info(client));
  ASSERT_FALSE(r);
  const ApiError* e = r.error().find<ApiError>();
  ASSERT_TRUE(e && e->network());
  EXPECT_TRUE(is_offline_or_signed_out(r.error()));
  std::vector<std::string> chain = r.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_TRUE(chain.front().starts_with("can't reach the server: ")) << chain.front();
  EXPECT_EQ(chain.back(), "missing field `version` at line 1 column 2");
}

// The decision rests on the type of an error in the chain and not on its text or depth. Context
// added on the way up must not hide it, and a plain error whose text happens to be 401 must not
// count.
TEST(ApiErrorTest, OfflineOrSignedOutWalksTheChainByType) {
  auto http = [](uint16_t status) { return http_error(ApiError::Http{status, "c", "m", "null"}); };
  struct Case {
    const char* name;
    Error error;
    bool expected;
  };
  // Of the HTTP rows just 401 counts as signed out. A 403 means the server knows the user and
  // refuses, so it is reported as an ordinary error.
  const Case cases[] = {
      {"401 under two contexts", http(401).context("reading").context("syncing"), true},
      {"403 under two contexts", http(403).context("reading").context("syncing"), false},
      {"io under contexts", io_condition("no root").context("syncing"), false},
      {"network", network_error("Connection refused").context("syncing"), true},
      {"plain error", Error("401").context("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_offline_or_signed_out(c.error), c.expected);
  }
}

// The display form of an HTTP error is the server's message alone, without status or code, while
// the debug form shows all four fields. Details are printed there without quotes because they are
// already JSON text.
TEST(ApiErrorTest, DisplayAndDebugForms) {
  ApiError h{ApiError::Http{404, "not_found", "No such item", "null"}};
  EXPECT_EQ(error_to_string(h), "No such item");
  EXPECT_EQ(debug_string(h),
            R"(Http { status: 404, code: "not_found", message: "No such item", details: null })");
  ApiError n{ApiError::Network{"Connection refused"}};
  EXPECT_EQ(display_api_error(n), "can't reach the server: Connection refused");
}

// One error is rendered in four ways for different readers, and the forms treat a repeated text
// differently. The printed form lists causes even when they repeat the headline; the one-line form
// doesn't.
TEST(ApiErrorTest, BuiltErrorsCarryTheirTextInEveryForm) {
  struct Case {
    const char* name;
    Error error;
    std::string display;  // of the ApiError found in the chain
    std::string debug;
    std::string printed;  // as the program's ending error
    std::string full;     // the whole chain on one line, as notes show it
  };
  // A single cause is printed without a number, while two are numbered from 0. In the one-line
  // form a cause that the text already ends with is not added again: "no root" over "no root"
  // gives "no root" once, while the reader's message after the decoding error is new and is
  // appended. The last debug text needs the x delimiter because it contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"network", network_error("Connection refused"), "can't reach the server: Connection refused",
       R"(Network("Connection refused"))",
       "Error: can't reach the server: Connection refused\n\nCaused by:\n    Connection refused\n",
       "can't reach the server: Connection refused"},
      {"undecodable answer",
       network_error("error decoding response body", Error("missing field `version` at line 1 column 2")),
       "can't reach the server: error decoding response body", R"(Network("error decoding response body"))",
       "Error: can't reach the server: error decoding response body\n\nCaused by:\n"
       "    0: error decoding response body\n    1: missing field `version` at line 1 column 2\n",
       "can't reach the server: error decoding response body: missing field `version` at line 1 column 2"},
      {"condition", io_condition("no root"), "no root", R"(Io(Custom { kind: Other, error: "no root" }))",
       "Error: no root\n\nCaused by:\n    no root\n", "no root"},
      {"os error", io_failure(ENOSPC), "No space left on device (os error 28)",
       R"x(Io(Os { code: 28, message: "No space left on device (os error 28)" }))x",
       "Error: No space left on device (os error 28)\n\nCaused by:\n    No space left on device (os error "
       "28)\n",
       "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Searches the chain instead of looking at the outermost error, and the pointer belongs to
    // c.error, so it is valid as long as the row is.
    const ApiError* e = c.error.find<ApiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(error_to_string(*e), c.display);
    EXPECT_EQ(debug_string(*e), c.debug);
    EXPECT_EQ(format_ending_error(c.error), c.printed);
    EXPECT_EQ(c.error.to_string(), c.full);
  }
  // The wrapped operating-system error keeps its errno for callers that look for it.
  Error failure = io_failure(ENOSPC);
  // The I/O error lies beneath the ApiError in the same chain and can be found by its own type.
  // Callers can thus react to a full disk without reading the message.
  const IoError* os = failure.find<IoError>();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code, ENOSPC);
}

// The space query is joined with ? or, when the path already has a query, with &. The two encoders
// differ on purpose: form encoding turns a blank into + and ~ into %7E, while a path segment uses
// %20. A segment of just two dots has them encoded, though dots inside a longer segment stay as
// they are.
TEST(ApiRequestTest, SpaceQueryAndEncoding) {
  EXPECT_EQ(with_space_query("/api/v1/files"), "/api/v1/files?space=sync");
  EXPECT_EQ(with_space_query("/api/v1/files?x=1"), "/api/v1/files?x=1&space=sync");
  EXPECT_EQ(form_encode("a b/c*-._~é"), "a+b%2Fc*-._%7E%C3%A9");
  EXPECT_EQ(path_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
}

}  // namespace
}  // namespace zunt::api
