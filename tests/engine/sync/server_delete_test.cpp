// Deleting on the server what was deleted here, against the test server, through whole passes: a
// server item goes only while it is still the version the base recorded. Another device's newer
// version, met after the plan was made, is planned again and comes here instead of being deleted;
// so does an item it put in a folder deleted here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/view_fixture.hpp"
#include "support/fake_content.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDelete = "/api/v1/files/delete";

class ServerDeleteTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    test::install_content_route(server_);
    server_.add_folder("/p");
    local_ = folder("local");
  }
  void TearDown() override {
    server_.release_stalls();
    ViewFixture::TearDown();
  }

  // An engine over pair "p", connected, with both sides in step after its passes.
  Engine& synced() {
    Engine& engine = start_online({pair("p", local_)});
    zunt::Status connected = block_on(connect(engine));
    EXPECT_TRUE(connected) << connected.error().to_string();
    settle(engine);
    EXPECT_EQ(server_tree(), local_tree());
    return engine;
  }

  // Passes until no pair has work left, as `run --once` does after connecting.
  void settle(Engine& engine) {
    for (int pass = 0; pass < 10; ++pass) {
      block_on(run_pass(engine));
      if (!engine.pull_changes && !may_sync(engine, engine.pairs[0])) return;
    }
    ADD_FAILURE() << "the pair still had work after 10 passes";
  }

  // Files below the pair's folder on each side, by rel, with their content.
  std::map<std::string, std::string> server_tree() const {
    std::map<std::string, std::string> tree;
    for (const test::Node& n : server_.nodes()) {
      if (!n.dir && n.path.starts_with("/p/")) tree[n.path.substr(3)] = n.content;
    }
    return tree;
  }
  std::map<std::string, std::string> local_tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(local_)) {
      if (e.is_regular_file())
        tree[e.path().lexically_relative(local_).generic_string()] = read_file(e.path());
    }
    return tree;
  }

  // Back to an empty pair with no engine and no state, for the next case of a table.
  void start_over() {
    started_.reset();
    for (const test::Node& n : server_.nodes()) {
      if (n.path.starts_with("/p/")) server_.remove(n.path);
    }
    fs::remove_all(dir_ / "state");
    fs::remove_all(local_);
    fs::create_directories(local_);
  }

  // The journal as "METHOD path" lines.
  std::string requests() const {
    std::string out;
    for (const test::RecordedRequest& r : server_.journal()) out += r.method + " " + r.path + "\n";
    return out;
  }

  fs::path local_;
};

// The event stream is down, so nothing tells the client that another device changed the server
// item; the user deletes the file here. The deletion must not take the version it never saw.
TEST_F(ServerDeleteTest, AServerItemChangedUnseenIsPlannedAgainNotDeleted) {
  struct Case {
    std::string name;
    std::function<void(test::FakeServer&)> elsewhere;  // what the other device does
    std::map<std::string, std::string> server;         // both sides afterwards
  };
  const std::vector<Case> kCases = {
      {"replaced",
       [](test::FakeServer& s) { s.put_file("/p/f.txt", "the other device's version"); },
       {{"f.txt", "the other device's version"}}},
      {"renamed and changed",
       [](test::FakeServer& s) {
         ASSERT_TRUE(s.move("/p/f.txt", "/p/g.txt"));
         s.put_file("/p/g.txt", "renamed and changed there");
       },
       {{"g.txt", "renamed and changed there"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.put_file("/p/f.txt", "mine");
    Engine& engine = synced();

    // Only the read that follows the plan's making stands between the plan and the deletion.
    engine.options.delete_feed_age = 24h;
    c.elsewhere(server_);
    fs::remove(local_ / "f.txt");
    engine.pairs[0].pending = {
        model::PendingPath{.rel = "f.txt", .exact = true}};  // as the watcher queues it
    server_.clear_journal();
    settle(engine);

    EXPECT_TRUE(server_.requests("POST", kDelete).empty()) << "the other device's version was deleted";
    EXPECT_EQ(c.server, server_tree());
    EXPECT_EQ(c.server, local_tree()) << "the server's version comes here";
    start_over();
  }
}

// A plan's deletions read the change feed once after the plan was made, however recent the last
// read, and then again only when the last read is older than the engine's bound.
TEST_F(ServerDeleteTest, APlanOfDeletionsReadsTheFeedOnceAfterItWasMadeThenOncePerBound) {
  struct Case {
    std::string name;
    std::chrono::milliseconds bound;
    std::string requests;  // feed reads and deletions, in order
  };
  const std::vector<Case> kCases = {
      {"a bound longer than the deletions", 24h, "changes delete delete delete "},
      {"a zero bound", 0ms, "changes delete changes delete changes delete "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) server_.put_file(std::string("/p/") + name, name);
    Engine& engine = synced();
    engine.options.delete_feed_age = c.bound;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(local_ / name);
    engine.pairs[0].pending = {model::PendingPath{.rel = "", .exact = false}};
    server_.clear_journal();
    settle(engine);

    std::string seen;
    for (const test::RecordedRequest& r : server_.journal()) {
      if (r.path == "/api/v1/changes") seen += "changes ";
      if (r.path == kDelete) seen += "delete ";
    }
    EXPECT_EQ(c.requests, seen);
    EXPECT_TRUE(server_tree().empty());
    start_over();
  }
}

// The user moves f.txt into sub/; the server makes the move but its answer is held up; meanwhile
// another device replaces the moved file, the event stream says so, and the user deletes the file
// here. Once the answer arrives, the client plans from what it knew before the replacement.
TEST_F(ServerDeleteTest, AFileDeletedWhileItsMoveWasAnsweredKeepsTheVersionAnotherDevicePutThere) {
  server_.put_file("/p/f.txt", "mine");
  Engine& engine = synced();
  // Side passes, which read the feed once the stream told of changes, run before every action.
  engine.options.side_pass_interval = 0ms;
  auto live = rt::make_queue<events::LiveEvent>(runtime_->main_executor(), 8, engine.wake);
  auto watch = rt::make_queue<localfs::WatchBatch>(runtime_->main_executor(), 8, engine.wake);
  rt::Sender<events::LiveEvent> live_tx = std::move(live.first);
  engine.event_queues.emplace(EventQueues{.watch = std::move(watch.second), .live = std::move(live.second)});

  fs::create_directories(local_ / "sub");
  fs::rename(local_ / "f.txt", local_ / "sub" / "f.txt");
  engine.pairs[0].pending = {model::PendingPath{.rel = "f.txt", .exact = true},
                             model::PendingPath{.rel = "sub", .exact = false}};
  server_.fault("POST", "/api/v1/files/move", test::Fault{.stall = 24h, .stall_after = true, .times = 1});
  server_.clear_journal();
  // The world changes while the client waits for the answer; then the answer goes.
  std::thread elsewhere([&] {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !server_.find("/p/sub/f.txt") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    server_.put_file("/p/sub/f.txt", "the other device's version");
    live_tx.push_blocking(events::LiveEvent{events::LiveEvent::Changes{}});
    fs::remove(local_ / "sub" / "f.txt");
    server_.release_stalls();
  });
  block_on(run_pass(engine));
  elsewhere.join();
  settle(engine);

  EXPECT_TRUE(server_.requests("POST", kDelete).empty())
      << "the other device's version was deleted; the requests:\n"
      << requests();
  const std::map<std::string, std::string> want = {{"sub/f.txt", "the other device's version"}};
  EXPECT_EQ(want, server_tree());
  EXPECT_EQ(want, local_tree());
}

// A folder deleted here goes on the server only with nothing under it changed since the base; what
// another device changed or added there comes here, and the rest is deleted.
TEST_F(ServerDeleteTest, AFolderDeletedHereKeepsWhatAnotherDeviceChangedInIt) {
  server_.put_file("/p/d/same.txt", "untouched");
  server_.put_file("/p/d/edited.txt", "first");
  server_.put_file("/p/d/deep/keep.txt", "untouched too");
  Engine& engine = synced();

  server_.put_file("/p/d/edited.txt", "edited on the other device");
  server_.put_file("/p/d/deep/added.txt", "added on the other device");
  fs::remove_all(local_ / "d");
  engine.pairs[0].pending = {model::PendingPath{.rel = "d", .exact = false}};
  settle(engine);

  const std::map<std::string, std::string> want = {{"d/deep/added.txt", "added on the other device"},
                                                   {"d/edited.txt", "edited on the other device"}};
  EXPECT_EQ(want, server_tree());
  EXPECT_EQ(want, local_tree());
}

}  // namespace
}  // namespace zunt::engine
