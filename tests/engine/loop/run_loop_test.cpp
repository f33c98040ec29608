// The run loop: which pairs may sync, the timer step, how the loop ends, and what it leaves behind.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/engine_fixture.hpp"
#include "engine/report/device_report.hpp"
#include "engine/view_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"
#include "support/threads.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using RunLoopTest = EngineFixture;

using test_support::thread_count;

TEST_F(RunLoopTest, APairMaySyncWithQueuedPathsUnpausedAndHeldAtMostForAMissingFolder) {
  Engine& engine = start({pair("p", dir_ / "p")});
  struct Case {
    const char* name;
    bool pending;
    bool engine_paused;
    bool pair_paused;
    std::optional<Hold> hold;
    bool may;
  };
  const std::vector<Case> kCases = {
      {"queued", true, false, false, std::nullopt, true},
      {"nothing queued", false, false, false, std::nullopt, false},
      {"engine paused", true, true, false, std::nullopt, false},
      {"pair paused", true, false, true, std::nullopt, false},
      {"local folder missing", true, false, false, Hold{HoldKind::LocalMissing}, true},
      {"server folder missing", true, false, false, Hold{HoldKind::RemoteMissing}, false},
      {"deletions held", true, false, false, Hold{HoldKind::Deletes, 30}, false},
  };
  PairRuntime& p = engine.pairs[0];
  for (const Case& c : kCases) {
    p.pending = c.pending ? std::vector{whole_pair()} : std::vector<model::PendingPath>{};
    engine.config.paused = c.engine_paused;
    p.config.paused = c.pair_paused;
    p.hold = c.hold;
    EXPECT_EQ(c.may, may_sync(engine, p)) << c.name;
  }
}

TEST_F(RunLoopTest, TheTimerQueuesDueRetriesRearmsThemAndQueuesAMissingFolderThatIsBack) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  fs::create_directories(dir_ / "back");
  fs::create_directories(dir_ / "real");
  test_support::create_link(dir_ / "real", dir_ / "link");
  Engine& engine = start({pair("p", dir_ / "p"), pair("back", dir_ / "back"), pair("gone", dir_ / "gone"),
                          pair("link", dir_ / "link")});
  for (PairRuntime& p : engine.pairs) {
    p.pending.clear();
    if (p.config.id != "p") p.hold = Hold{HoldKind::LocalMissing};
  }
  const Clock::time_point now = Clock::now();
  engine.retries[{"p", "due.txt"}] = Retry{.due = now - 1s, .since = now - 10s, .attempts = 2};
  engine.retries[{"p", "later.txt"}] = Retry{.due = now + 1h, .since = now, .attempts = 1};
  engine.retries[{"nobody", "x"}] = Retry{.due = now - 1s, .since = now, .attempts = 1};
  EXPECT_EQ(now - 1s, earliest_retry_due(engine.retries));
  EXPECT_EQ(std::nullopt, earliest_retry_due(RetryTable{}));

  on_timer(engine);

  EXPECT_EQ((std::vector<model::PendingPath>{{.rel = "due.txt", .exact = false}}), engine.pairs[0].pending);
  EXPECT_GE((engine.retries[{"p", "due.txt"}].due), now + engine.options.retry.rearm);
  EXPECT_EQ(now + 1h, (engine.retries[{"p", "later.txt"}].due));
  EXPECT_EQ(3u, engine.retries.size());  // the entries stay until their action's result
  EXPECT_EQ(std::vector{whole_pair()}, engine.pairs[1].pending);  // back
  EXPECT_TRUE(engine.pairs[2].pending.empty());                   // still missing
  EXPECT_TRUE(engine.pairs[3].pending.empty());                   // a link is not the folder back
  EXPECT_TRUE(engine.pull_changes);                               // offline: read the feed again
  EXPECT_TRUE(take_due_retries(engine.retries, Clock::now()).empty());
}

TEST_F(RunLoopTest, AQuitQueuedBehindCommandsEndsTheLoopAfterThemAndA33rdCommandGetsThrough) {
  fs::create_directories(dir_ / "p");
  start({pair("p", dir_ / "p")});
  for (size_t i = 0; i + 1 < kCommandQueueCapacity; ++i) {
    ASSERT_TRUE(send_command_blocking(started_->handle, Command{Command::Sync{}}));
  }
  ASSERT_TRUE(send_command_blocking(started_->handle, Command{Command::SetPaused{true}}));
  std::thread quitter([handle = clone_handle(started_->handle)] {
    EXPECT_TRUE(send_command_blocking(handle, Command{Command::Quit{}}));  // the 33rd: waits for room
  });
  std::this_thread::sleep_for(100ms);

  auto loop = run(std::move(started_->engine), std::move(started_->commands));
  ASSERT_TRUE(block_on(std::move(loop)));
  quitter.join();

  // The pause before the quit was handled: the engine wrote it into status.json.
  std::ifstream file(dir_ / "state" / "status.json");
  const std::string status((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(std::string::npos, status.find("\"paused\": true")) << status;
}

TEST_F(RunLoopTest, AContinuousRunAgainstTheServerLeavesNoThreadBehind) {
  test::FakeServer server;
  server.add_user("Alice", "pw");
  const std::string token = server.issue_token("Alice");
  fs::create_directories(dir_ / "p");
  // The first run starts what lives as long as the runtime (on Windows, Asio starts a thread for a
  // context's timers at its first timer); what the second leaves beyond that would be the engine's.
  size_t before = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    before = thread_count();
    EngineOptions o = options();
    Engine& engine = start({pair("p", dir_ / "p")}, o, server.base_url());
    engine.api.token = token;
    size_t during = 0;
    std::thread quitter([&during, handle = clone_handle(started_->handle)] {
      std::this_thread::sleep_for(300ms);  // the loop is waiting by then, its tasks running
      during = thread_count();
      EXPECT_TRUE(send_command_blocking(handle, Command{Command::Quit{}}));
    });
    auto loop = run(std::move(started_->engine), std::move(started_->commands));
    ASSERT_TRUE(block_on(std::move(loop)));
    quitter.join();
    started_.reset();
    EXPECT_GT(during, before + 2);  // the watcher and the HTTP client had threads of their own
  }
  EXPECT_EQ(before, thread_count());
  EXPECT_FALSE(server.requests("GET", "/api/v1/events").empty());  // the event stream had been opened
}

// A server that holds every device report and never lets go: the engine's own reports (the one of
// the connection and the last one as the loop leaves) give up, so the quit still ends the run.
TEST_F(RunLoopTest, AQuitEndsTheRunWhileTheServerStillHoldsTheLastDeviceReport) {
  test::FakeServer server;
  server.add_user("Alice", "pw");
  const std::string token = server.issue_token("Alice");
  server.fault("PUT", "/api/v1/sync/devices/d1", test::Fault{.stall = std::chrono::hours(1)});
  fs::create_directories(dir_ / "p");
  EngineOptions o = options();
  o.report_timeout = 100ms;
  Engine& engine = start({pair("p", dir_ / "p")}, o, server.base_url());
  engine.api.token = token;
  auto reports = [&] { return server.requests("PUT", "/api/v1/sync/devices/d1").size(); };

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Quits once the loop runs (the connection's report has been sent).
  std::thread quitter([&, handle = clone_handle(started_->handle)] {
    while (reports() == 0) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(send_command_blocking(handle, Command{Command::Quit{}}));
  });
  // Not a time limit on the run: a run that waited for the held report would wait for good, and
  // letting the reports go after a long while turns that into the failure below instead of a hang.
  std::thread safety_net([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 60s, [&] { return done; })) server.release_stalls();
  });

  auto loop = run(std::move(started_->engine), std::move(started_->commands));
  ASSERT_TRUE(block_on(std::move(loop)));
  const uint64_t released = server.stall_releases();
  const size_t sent = reports();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  quitter.join();
  safety_net.join();

  EXPECT_EQ(0u, released);  // the run ended while the server still held the reports
  EXPECT_LE(2u, sent);      // the connection's and the last one were both sent
}

using RunOnceTest = ViewFixture;

TEST_F(RunOnceTest, ARunOnceEndsWithTheServerLostOrSignedOutAndAFailingFeedGetsTwentyPasses) {
  struct Case {
    const char* name;
    std::optional<Error> sync_error;  // none: the pair syncs, then the feed starts failing
    test::Fault feed_fault;           // from the pair's sync on
    std::string error;
    size_t failed_feed_reads;
  };
  const Case cases[] = {
      // The server answered: the run says so rather than blaming the network.
      {"feed keeps failing", std::nullopt, test::Fault{.status = 500},
       "the server answered with an error: HTTP 500 Internal Server Error", 19},
      {"signed out", api::http_error({.status = 401, .code = "unauthorized", .message = "no"}),
       test::Fault{.status = 500}, "signed out: sign in again", 0},
      {"offline", api::network_error("reset"), test::Fault{.truncate_at = 1}, "can't reach the server", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    Engine& engine = start_online({pair("p", folder("p"))});
    size_t syncs = 0;
    engine.syncer =
        std::make_shared<PlayedSync>([&](PairSync& context) -> boost::asio::awaitable<zunt::Status> {
          Engine& e = engine;
          const size_t i = context.index;
          ++syncs;
          server_.fault("GET", "/api/v1/changes", c.feed_fault);
          if (c.sync_error) co_return std::unexpected(*c.sync_error);
          e.pairs[i].pending.clear();
          context.pull_changes = true;  // as after "deleted on the server meanwhile"
          co_return zunt::Status{};
        });
    server_.clear_journal();

    zunt::Status once = block_on(run_once(engine));

    ASSERT_FALSE(once);
    EXPECT_EQ(c.error, once.error().to_string());
    EXPECT_EQ(1u, syncs);
    // The connection's read went through; every later pass read the feed first and failed.
    EXPECT_EQ(1 + c.failed_feed_reads, server_.requests("GET", "/api/v1/changes").size());
    EXPECT_TRUE(fs::exists(dir_ / "state" / "status.json"));
    if (c.sync_error) {
      EXPECT_FALSE(engine.pairs[0].pending.empty());  // the work waits for the server
    }
  }
}

// A file written just before the run is still being written when the pass looks: the run waits
// for its retry instead of ending with the file left behind.
TEST_F(RunOnceTest, AFileStillBeingWrittenIsSyncedBeforeTheRunEnds) {
  server_.add_folder("/p");
  const fs::path local = folder("p");
  Engine& engine = start_online({pair("p", local)});
  write_file(local / "fresh.txt", "just written", localfs::now_ms());

  zunt::Status once = block_on(run_once(engine));

  ASSERT_TRUE(once) << once.error().to_string();
  std::optional<test::Node> up = server_.find("/p/fresh.txt");
  ASSERT_TRUE(up);
  EXPECT_EQ("just written", up->content);
}

// A connection that fails after the sign-in check rewrites status.json (the one an earlier run left
// said "Up to date") and words the state after its cause: the server's error is not a lost network.
// The device report says "error" either way.
TEST_F(RunOnceTest, AFailedConnectionRewritesStatusJsonWithItsCause) {
  struct Case {
    const char* name;
    test::Fault fault;  // on the change feed
    const char* state;
    std::string detail;
    std::string error;
  };
  const Case cases[] = {
      {"server error", test::Fault{.status = 503}, "error", "Server error: HTTP 503 Service Unavailable",
       "HTTP 503 Service Unavailable"},
      {"server gone", test::Fault{.drop = true}, "offline", "Can't reach the server",
       "can't reach the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started_.reset();
    server_.clear_faults();
    ASSERT_TRUE(block_on(run_once(start_online({pair("p", folder("p"))}))));
    ASSERT_THAT(read_file(dir_ / "state" / "status.json"), ::testing::HasSubstr("\"Up to date\""));
    started_.reset();
    server_.fault("GET", "/api/v1/changes", c.fault);
    Engine& engine = start_online({pair("p", folder("p"))});

    zunt::Status once = block_on(run_once(engine));

    ASSERT_FALSE(once);
    EXPECT_THAT(once.error().to_string(), ::testing::StartsWith(c.error));
    const std::string status = read_file(dir_ / "state" / "status.json");
    EXPECT_THAT(status, ::testing::HasSubstr(fmt::format("\"state\": \"{}\"", c.state)));
    EXPECT_THAT(status, ::testing::HasSubstr(fmt::format("\"detail\": \"{}\"", c.detail)));
    EXPECT_EQ("error", device_status(summarize_status(engine).state));
  }
}

// Servers that never stop paging: a change feed that always says "more" with a fresh cursor, and a
// listing that hands out a fresh page token with every page of new files. The client stops at its
// limits with a clear error. Past `kBackstop` pages the server gives in (the feed's end, an error
// for the listing), so that a client without limits fails here instead of running for ever.
constexpr size_t kBackstop = 300;

TEST_F(RunOnceTest, AFeedThatNeverEndsEndsThePassAtItsLimitAndTheNextReadGoesOnFromThere) {
  size_t pages = 0;
  Engine& engine = start_online({pair("p", folder("p"))});
  engine.options.max_feed_pages = 5;
  ASSERT_TRUE(block_on(connect(engine)));
  server_.route("GET", "/api/v1/changes", [&](test::FakeServer&, const test::RecordedRequest&, const auto&) {
    ++pages;
    return test::Reply::json(200, fmt::format(R"({{"changes":[],"deleted":[],"cursor":"c{}","hasMore":{}}})",
                                              pages, pages < kBackstop ? "true" : "false"));
  });
  server_.clear_journal();

  engine.pull_changes = true;
  block_on(run_pass(engine));

  EXPECT_EQ(5u, pages);  // the pass ended at the limit...
  EXPECT_EQ("c5", meta(engine, "cursor"));
  EXPECT_FALSE(engine.online);

  zunt::Status once = block_on(run_once(engine));

  ASSERT_FALSE(once);
  EXPECT_EQ("the server's change feed did not end within 5 pages", once.error().to_string());
  // ...and the next read went on from the position it had saved.
  std::vector<test::RecordedRequest> asked = server_.requests("GET", "/api/v1/changes");
  ASSERT_EQ(10u, asked.size());
  EXPECT_EQ("c5", asked[5].param("cursor"));
}

// What the listing keeps until it ends is counted by what the server handed out.
TEST_F(RunOnceTest, AListingThatNeverEndsEndsTheRunWithAClearErrorAndKeepsLittle) {
  constexpr size_t kMemoryBound = size_t{64} << 20;
  server_.add_folder("/p");
  const std::string dir = server_.entry_json(*server_.find("/p"));
  size_t pages = 0;
  size_t bytes = 0;
  Engine& engine = start_online({pair("p", folder("p"))});
  engine.options.listing.max_entries = 20'000;
  // Pages of 1000 new files, each with a long name, the way a large folder looks.
  server_.route("GET", "/api/v1/files", [&](test::FakeServer& s, const test::RecordedRequest&, const auto&) {
    if (++pages > kBackstop) return test::Reply::error(500, "gave_in", "the server gave in");
    std::string body = "{\"dir\":" + dir + ",\"entries\":[";
    for (size_t i = 0; i < 1000; ++i) {
      test::Node n{.id = fmt::format("n{}-{}", pages, i),
                   .parent_id = "p",
                   .name = fmt::format("{:0>120}.txt", i),
                   .path = fmt::format("/p/{}-{:0>120}.txt", pages, i),
                   .mtime = 1,
                   .etag = "e",
                   .content = "x",
                   .hash = std::string(64, 'a')};
      body += (i > 0 ? "," : "") + s.entry_json(n);
    }
    body += fmt::format("],\"nextPage\":\"t{}\"}}", pages);
    bytes += body.size();
    return test::Reply::json(200, body);
  });

  zunt::Status once = block_on(run_once(engine));

  ASSERT_FALSE(once);
  EXPECT_EQ("the server's listing of '/p' holds more than 20000 items", once.error().to_string());
  EXPECT_LE(pages, 21u);
  EXPECT_LT(bytes, kMemoryBound);  // all that the listing could have kept
}

}  // namespace
}  // namespace zunt::engine
