// A continuous `run` of the built program against the test server, driven through its standard
// input: changes from the server's event stream and from the folder watcher, transfers cut off and
// resumed (also after the program was killed mid-transfer), and one pair finishing its work while
// another waits on a large transfer. Each test ends with both trees equal and nothing lost.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "cli/sync_fixture.hpp"
#include "support/fake_events.hpp"

namespace zunt::cli {
namespace {

using test::Fault;
using test::RecordedRequest;

// Bytes that differ from one file to the next and that no compression shrinks.
std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string show(const Tree& tree) {
  std::string out;
  for (const auto& [rel, content] : tree) {
    out += "  " + rel + (content ? " (" + std::to_string(content->size()) + " bytes)" : "/") + "\n";
  }
  return out.empty() ? "  (nothing)\n" : out;
}

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kContent = "/api/v1/files/content";

class SyncRunTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    test::install_live_events_route(server_);
  }
  void TearDown() override {
    // A held body or a stalled request must not outlive the test's interest in it.
    server_.release_stalls();
  }

  // Waits for `done` while the run goes on, with a generous bound; false when the run ended first.
  static bool eventually(LiveRun& run, const std::function<bool()>& done) {
    for (int minute = 0; minute < 3; ++minute) {
      if (run.wait_until(done)) return true;
      if (!run.running()) return false;
    }
    return false;
  }

  // True once the local folder and the server folder hold the same items with the same bytes and
  // the run has finished its pass (so it has recorded what it did); the failure shows both trees.
  ::testing::AssertionResult in_step(LiveRun& run, const std::string& local, const std::string& remote) {
    if (eventually(run, [&] {
          return local_tree(local) == server_tree(remote) && status_json().value("busy", true) == false;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "here:\n"
                                         << show(local_tree(local)) << "on the server (" << remote << "):\n"
                                         << show(server_tree(remote)) << "the run's log:\n"
                                         << run.err();
  }

  // Ends the run with "quit" typed on its standard input; it must leave with status 0.
  static void quit(LiveRun& run) {
    run.type("quit\n");
    EXPECT_EQ(0, run.finish()) << run.err();
  }

  static bool trash_holds(const Tree& trash, const std::string& content) {
    for (const auto& [rel, data] : trash) {
      if (data == content) return true;
    }
    return false;
  }

  // The start of each content request's range ("bytes=N-"), or none for a request of the whole file.
  std::vector<std::optional<uint64_t>> content_ranges() const {
    std::vector<std::optional<uint64_t>> out;
    for (const RecordedRequest& r : server_.requests("GET", kContent)) {
      std::optional<std::string> range = r.header("range");
      out.push_back(range ? std::optional<uint64_t>(std::stoull(range->substr(6))) : std::nullopt);
    }
    return out;
  }

  // How many requests each part of the upload sessions got, by part number.
  std::map<uint64_t, int> part_requests() const {
    std::map<uint64_t, int> out;
    for (const RecordedRequest& r : server_.journal()) {
      if (r.method != "PUT" || !r.path.starts_with("/api/v1/uploads/up")) continue;
      ++out[std::stoull(r.path.substr(r.path.rfind('/') + 1))];
    }
    return out;
  }

  // Makes the first request for part `part` of an upload session meet `fault`.
  void fault_first_part_request(uint64_t part, Fault fault) {
    auto armed = std::make_shared<bool>(true);
    server_.watch([=](test::FakeServer& s, const RecordedRequest& r) {
      if (*armed && r.method == "PUT" && r.path.ends_with("/parts/" + std::to_string(part))) {
        *armed = false;
        s.fault("PUT", r.path, fault);
      }
    });
  }
  // Part requests sent although the server had already listed that part as received, as "part N":
  // a part the server stored before it answered a status request of the session must never go
  // again. The journal's order is the server's: a part is stored as its request is recorded, and
  // `faulted` requests (by journal position) were not.
  std::vector<std::string> parts_sent_after_listed(const std::set<size_t>& faulted) const {
    std::set<uint64_t> stored, listed;
    std::vector<std::string> again;
    const std::vector<RecordedRequest> journal = server_.journal();
    for (size_t i = 0; i < journal.size(); ++i) {
      const RecordedRequest& r = journal[i];
      if (!r.path.starts_with("/api/v1/uploads/up")) continue;
      if (r.method == "GET") listed.insert(stored.begin(), stored.end());
      if (r.method != "PUT") continue;
      const uint64_t part = std::stoull(r.path.substr(r.path.rfind('/') + 1));
      if (listed.contains(part)) again.push_back("part " + std::to_string(part));
      if (!faulted.contains(i)) stored.insert(part);
    }
    return again;
  }
  // The journal position of the first request for part `part` of an upload session.
  std::optional<size_t> first_part_request(uint64_t part) const {
    const std::vector<RecordedRequest> journal = server_.journal();
    for (size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].method == "PUT" && journal[i].path.ends_with("/parts/" + std::to_string(part))) return i;
    }
    return std::nullopt;
  }

  // The parts the server holds of its one open upload session.
  size_t parts_held() const {
    std::vector<test::UploadState> open = server_.uploads();
    return open.size() == 1 ? open[0].parts.size() : 0;
  }
  void cut_midway(const std::string& id, bool upload, Fault fault);
  void kill_midway_and_restart(bool upload);

  // The size of a partial download, 0 when there is none.
  uint64_t partial_size(const std::string& local, const std::string& name) const {
    std::error_code ec;
    const uintmax_t size = fs::file_size(work_ / local / ("." + name + ".zunt-part"), ec);
    return ec ? 0 : size;
  }
};

TEST_F(SyncRunTest, ServerChangesArriveThroughTheEventStream) {
  add_pair("docs", "docs", "/Docs");
  server_.put_file("/Docs/keep.txt", "kept");
  server_.put_file("/Docs/edit.txt", "first words");
  server_.put_file("/Docs/gone.txt", "deleted on the server");
  server_.put_file("/Docs/old/inner.txt", "moves with its folder");
  std::unique_ptr<LiveRun> run = start_run();
  ASSERT_TRUE(in_step(*run, "docs", "/Docs"));

  // Nothing but the event stream tells a continuous run that the server changed.
  server_.put_file("/Docs/new.txt", "made on the server");
  server_.put_file("/Docs/edit.txt", "second words, longer");
  ASSERT_TRUE(server_.remove("/Docs/gone.txt"));
  ASSERT_TRUE(server_.move("/Docs/old", "/Docs/renamed"));
  EXPECT_TRUE(in_step(*run, "docs", "/Docs"));
  EXPECT_EQ(std::optional<std::string>("moves with its folder"), local_tree("docs")["renamed/inner.txt"]);
  EXPECT_TRUE(trash_holds(trash_tree(), "deleted on the server")) << "a file removed here goes to the trash";
  quit(*run);
}

TEST_F(SyncRunTest, LocalChangesArriveThroughTheWatcher) {
  add_pair("docs", "docs", "/Docs");
  put_local("docs/keep.txt", "kept");
  put_local("docs/edit.txt", "first words");
  put_local("docs/gone.txt", "deleted here");
  put_local("docs/before.txt", "renamed here");
  std::unique_ptr<LiveRun> run = start_run();
  ASSERT_TRUE(in_step(*run, "docs", "/Docs"));
  const std::string renamed_id = server_.find("/Docs/before.txt")->id;
  const size_t uploads_before = server_.requests("PUT", "/api/v1/uploads/simple").size();

  // The run has compared everything once; from here only the watcher tells it what changed.
  put_local("docs/new/deep/made.txt", "made here");
  put_local("docs/edit.txt", "second words, longer");
  fs::remove(work_ / "docs" / "gone.txt");
  fs::rename(work_ / "docs" / "before.txt", work_ / "docs" / "after.txt");
  EXPECT_TRUE(in_step(*run, "docs", "/Docs"));
  // A rename here is a rename on the server: the item keeps its id and its bytes are not sent again.
  ASSERT_TRUE(server_.find("/Docs/after.txt").has_value());
  EXPECT_EQ(renamed_id, server_.find("/Docs/after.txt")->id) << run->err();
  EXPECT_EQ(uploads_before + 2, server_.requests("PUT", "/api/v1/uploads/simple").size()) << run->err();
  quit(*run);
}

// A transfer of "big.bin" into or out of the pair `id` whose connection breaks midway (`fault`) is
// tried again and goes on from where it stopped: a download from the partial file's length, an
// upload session with the parts the server lacks.
void SyncRunTest::cut_midway(const std::string& id, bool upload, Fault fault) {
  const std::string remote = "/" + id;
  const std::string big = noise(4 * kMiB + 1000, uint32_t(id.size()));
  server_.set_part_size(kMiB);
  add_pair(id, id, remote);
  server_.clear_journal();
  if (upload) {
    fault_first_part_request(1, fault);
    put_local(id + "/big.bin", big);
  } else {
    server_.fault("GET", kContent, fault);
    server_.put_file(remote + "/big.bin", big);
  }

  std::unique_ptr<LiveRun> run = start_run();
  EXPECT_TRUE(in_step(*run, id, remote));
  if (upload) {
    // Which parts were in flight when the connection dropped, and whether their requests reached
    // the server before the session was looked up again, depends on timing: those may go again.
    // What never depends on it: one session, every part on the server, the broken part sent again,
    // and no part that the server had listed as received sent again.
    EXPECT_EQ(1u, server_.requests("POST", "/api/v1/uploads").size()) << "one session, resumed";
    const std::map<uint64_t, int> sent = part_requests();
    ASSERT_EQ(5u, sent.size()) << "every part reaches the server";
    EXPECT_GE(sent.at(1), 2) << "the broken part is sent again";
    const std::optional<size_t> dropped = first_part_request(1);
    ASSERT_TRUE(dropped.has_value());
    for (const std::string& part : parts_sent_after_listed({*dropped})) {
      ADD_FAILURE() << part << " was sent again after the server had listed it as received";
    }
  } else {
    const std::vector<std::optional<uint64_t>> ranges = content_ranges();
    ASSERT_EQ(2u, ranges.size()) << run->err();
    EXPECT_EQ(std::nullopt, ranges[0]);
    ASSERT_TRUE(ranges[1].has_value()) << "the second request asks for the rest only";
    EXPECT_GT(*ranges[1], 0u);
    EXPECT_LE(*ranges[1], kMiB);
    EXPECT_TRUE(server_.requests("GET", kContent)[1].header("if-range").has_value())
        << "the resumed request names the version it continues";
  }
  quit(*run);
  server_.watch(nullptr);
  server_.clear_faults();
}

TEST_F(SyncRunTest, DownloadsCutOffMidwayResume) {
  struct Case {
    const char* id;
    Fault fault;
  };
  const std::vector<Case> kCases = {
      {"cutShort", Fault{.truncate_at = kMiB, .times = 1}},
      {"reset", Fault{.truncate_at = kMiB, .reset = true, .times = 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    cut_midway(c.id, false, c.fault);
  }
}

// An upload part whose connection is dropped. The program used to end here now and then: the part
// steps still running when the upload gave up were cancelled, and a step reading its part on the
// blocking pool threw the cancellation there, where nothing caught it.
TEST_F(SyncRunTest, AnUploadCutOffMidwayResumesItsSession) {
  cut_midway("dropped", true, Fault{.drop = true, .times = 1});
}

// The program is killed in the middle of a transfer of "big.bin" into or out of the pair `id`,
// started again, and finishes the transfer without starting it over.
void SyncRunTest::kill_midway_and_restart(bool upload) {
  const std::string id = upload ? "up" : "down";
  const std::string remote = upload ? "/Up" : "/Down";
  const std::string big = noise(4 * kMiB, upload ? 7 : 8);
  server_.set_part_size(kMiB);
  add_pair(id, id, remote);
  if (upload) {
    // Part 2 never gets its answer; the others arrive.
    fault_first_part_request(2, Fault{.stall = std::chrono::hours(24), .times = 1});
    put_local(id + "/big.bin", big);
  } else {
    // The first megabyte comes, then nothing more.
    server_.fault("GET", kContent, Fault{.truncate_at = kMiB, .hold = true, .times = 1});
    server_.put_file(remote + "/big.bin", big);
  }

  std::unique_ptr<LiveRun> first = start_run();
  ASSERT_TRUE(eventually(*first, [&] {
    return upload ? parts_held() == 3 : partial_size(id, "big.bin") == kMiB;
  })) << first->err();
  first->kill();
  EXPECT_EQ(test_support::kKilledStatus, first->finish());

  std::unique_ptr<LiveRun> second = start_run();
  EXPECT_TRUE(in_step(*second, id, remote)) << "before the restart:\n" << first->err();
  if (upload) {
    EXPECT_EQ(1u, server_.requests("POST", "/api/v1/uploads").size()) << "the session is picked up again";
    const std::map<uint64_t, int> want = {{0, 1}, {1, 1}, {2, 2}, {3, 1}};
    EXPECT_EQ(want, part_requests()) << "only the missing part is sent again";
  } else {
    const std::vector<std::optional<uint64_t>> ranges = content_ranges();
    ASSERT_EQ(2u, ranges.size());
    EXPECT_EQ(std::optional<uint64_t>(kMiB), ranges[1]) << "the download goes on after the first megabyte";
  }
  quit(*second);
}

TEST_F(SyncRunTest, ADownloadKilledMidwayResumesAfterARestart) { kill_midway_and_restart(false); }

TEST_F(SyncRunTest, AnUploadKilledMidwayResumesItsSessionAfterARestart) { kill_midway_and_restart(true); }

// While one pair waits on a large transfer, side passes keep the other pair in step: a small change
// there reaches the server before the large transfer is done.
TEST_F(SyncRunTest, AnotherPairSyncsWhileALargeTransferRuns) {
  server_.set_part_size(kMiB);
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "large upload" : "large download");
    const std::string large = upload ? "largeUp" : "largeDown";
    const std::string small = upload ? "smallUp" : "smallDown";
    const std::string big = noise(4 * kMiB, upload ? 3 : 4);
    add_pair(large, large, "/" + large);
    add_pair(small, small, "/" + small);
    if (upload) {
      fault_first_part_request(0, Fault{.stall = std::chrono::hours(24), .times = 1});
      put_local(large + "/big.bin", big);
    } else {
      server_.fault("GET", kContent, Fault{.truncate_at = kMiB, .hold = true, .times = 1});
      server_.put_file("/" + large + "/big.bin", big);
    }

    std::unique_ptr<LiveRun> sync = start_run();
    ASSERT_TRUE(eventually(*sync, [&] {
      return upload ? parts_held() == 3 : partial_size(large, "big.bin") == kMiB;
    })) << sync->err();

    put_local(small + "/note.txt", "a small change");
    EXPECT_TRUE(eventually(*sync, [&] {
      std::optional<test::Node> note = server_.find("/" + small + "/note.txt");
      return note && note->content == "a small change";
    })) << sync->err();
    EXPECT_FALSE(upload ? server_.find("/" + large + "/big.bin").has_value()
                        : fs::exists(work_ / large / "big.bin"))
        << "the large transfer was still waiting";

    server_.release_stalls();
    EXPECT_TRUE(in_step(*sync, large, "/" + large));
    EXPECT_TRUE(in_step(*sync, small, "/" + small));
    quit(*sync);
    server_.watch(nullptr);
    server_.clear_faults();
    ASSERT_EQ(0, run({"remove", large}).status);
    ASSERT_EQ(0, run({"remove", small}).status);
  }
}

}  // namespace
}  // namespace zunt::cli
