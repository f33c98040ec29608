// The folder watcher on real folders. Waits use generous limits; nothing here measures time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "localfs/localfs.hpp"
#include "support/temp_dir.hpp"

namespace zunt::localfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound for a wait, not a pause: a wait ends as soon as its condition holds, so the full
// time passes only when an expected event fails to arrive.
constexpr auto kLimit = 20s;

// Collects every delivered batch; can hold the delivery thread inside the handler.
class Collector {
 public:
  // Counts the call before the block check and stores the batch after it. While the collector is
  // blocked, wait_calls(1) can therefore succeed although batches() is still empty.
  void handle(WatchBatch batch) {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    // The wait gives up mu_ while it sleeps, so the test can still call wait_calls, batches and
    // release while the handler is held here.
    cv_.wait(lk, [&] { return !blocked_; });
    batches_.push_back(std::move(batch));
    // The first notification announces the call, this one the stored batch. Without it a thread in
    // wait() could sleep on until its limit.
    cv_.notify_all();
  }

  // Needs no notification, since setting the flag can't make a waiting condition true.
  void block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    blocked_ = false;
    cv_.notify_all();
  }

  // Waits until `pred` holds for the batches delivered so far.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lk(mu_);
    // `pred` runs with mu_ held, so it must use the vector it is given. Calling batches() from
    // inside it would lock the same mutex twice.
    return cv_.wait_for(lk, kLimit, [&] { return pred(batches_); });
  }
  bool wait_calls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return calls_ >= n; });
  }

  // Returns a copy, so the caller can walk it without the lock while more batches come in.
  std::vector<WatchBatch> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchBatch> batches_;
  int calls_ = 0;
  bool blocked_ = false;
};

// "kind path[ -> path]" for every event of every batch, in order.
std::vector<std::string> lines(const std::vector<WatchBatch>& batches, const fs::path& root) {
  // Batches that hold something other than WatchEvents add no lines. A rename of root/a.txt to
  // root/b.txt gives "modify-name a.txt -> b.txt", and an event for the root itself gives "." as
  // its path.
  std::vector<std::string> out;
  for (const WatchBatch& b : batches) {
    if (const auto* ev = std::get_if<WatchEvents>(&b)) {
      for (const WatchEvent& e : ev->events) {
        std::string line(watch_kind_name(e.kind));
        for (size_t i = 0; i < e.paths.size(); ++i) {
          line += i == 0 ? " " : " -> ";
          line += e.paths[i].lexically_relative(root).string();
        }
        out.push_back(line);
      }
    }
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& line) {
  return std::find(v.begin(), v.end(), line) != v.end();
}

void write_file(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream f(p, append ? std::ios::app : std::ios::trunc);
  f << text;
}

class WatcherTest : public ::testing::Test {
 protected:
  // old/deep is made before any watch begins, so the tests have a subtree that the watcher must
  // discover by itself.
  void SetUp() override {
    base_ = temp_.path();
    root_ = base_ / "root";
    fs::create_directories(root_ / "old" / "deep");
  }
  // The handler writes to collector_ through `this`, so the watcher goes first, before the members
  // it uses and before the temporary folder.
  void TearDown() override { watcher_.reset(); }

  void start(WatcherOptions options = {}) {
    auto w = Watcher::create([this](WatchBatch b) { collector_.handle(std::move(b)); }, options);
    ASSERT_TRUE(w) << w.error().to_string();
    watcher_ = std::move(*w);
    Status s = watcher_->watch(root_);
    ASSERT_TRUE(s) << s.error().to_string();
  }

  // Waits until the event `line` has been delivered.
  ::testing::AssertionResult arrives(const std::string& line) {
    bool ok = collector_.wait([&](const auto& b) { return has(lines(b, root_), line); });
    if (ok) return ::testing::AssertionSuccess();
    std::string seen;
    for (const std::string& l : lines(collector_.batches(), root_)) seen += "\n  " + l;
    return ::testing::AssertionFailure() << "no '" << line << "' among:" << seen;
  }

  zunt::test_support::TempDir temp_{"zunt-watch"};
  fs::path base_;
  fs::path root_;
  Collector collector_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, CreateModifyRenameAndDeleteEachArrive) {
  // Each change waits for the event of the one before, so the result doesn't depend on how the
  // debounce treats several changes to one file.
  start();
  write_file(root_ / "a.txt", "one");
  EXPECT_TRUE(arrives("create a.txt"));
  write_file(root_ / "a.txt", "two", true);
  EXPECT_TRUE(arrives("modify-data a.txt"));
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  EXPECT_TRUE(arrives("modify-name a.txt -> b.txt"));
  fs::remove(root_ / "b.txt");
  EXPECT_TRUE(arrives("remove b.txt"));
  // A folder that existed before the watch began is watched too.
  write_file(root_ / "old" / "deep" / "c.txt", "three");
  EXPECT_TRUE(arrives("create old/deep/c.txt"));
}

TEST_F(WatcherTest, MovesInAndOutOfTheTreeCountAsCreateAndRemove) {
  start();
  // base_ is the parent of the watched root and is not watched itself. Only one end of each rename
  // lies in the tree, so there is no pair of paths to report as modify-name.
  write_file(base_ / "outside.txt", "x");
  fs::rename(base_ / "outside.txt", root_ / "in.txt");
  EXPECT_TRUE(arrives("create in.txt"));
  fs::rename(root_ / "in.txt", base_ / "gone.txt");
  EXPECT_TRUE(arrives("remove in.txt"));
}

TEST_F(WatcherTest, BurstWithinTheDebounceIsOneBatch) {
  start();
  for (int i = 0; i < 20; ++i) write_file(root_ / ("f" + std::to_string(i)), "x");
  // f19 is written last, so its arrival shows that the burst has been delivered to its end.
  ASSERT_TRUE(arrives("create f19"));
  // Let any stray later batch arrive before counting.
  std::this_thread::sleep_for(1500ms);
  std::vector<WatchBatch> batches = collector_.batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> got = lines(batches, root_);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(has(got, "create f" + std::to_string(i))) << i;
  // Repeats of one change for one path are merged.
  EXPECT_EQ(std::count(got.begin(), got.end(), "modify-data f0"), 1);
}

TEST_F(WatcherTest, FileWrittenNonStopIsStillReported) {
  // The writes come about 50 ms apart, well inside the 300 ms debounce, so it is max_delay that
  // has to force the batch out.
  start({.debounce = 300ms, .max_delay = 600ms});
  // Keep writing until the first batch arrives: the debounce alone would never end.
  bool got = false;
  // 400 rounds of 50 ms give the watcher at least 20 s before the test gives up.
  for (int i = 0; i < 400 && !got; ++i) {
    write_file(root_ / "log.txt", "line\n", true);
    std::this_thread::sleep_for(50ms);
    got = !collector_.batches().empty();
  }
  EXPECT_TRUE(got);
}

TEST_F(WatcherTest, EventsInsideARenamedFolderCarryTheNewPath) {
  start();
  fs::create_directories(root_ / "new" / "sub");
  EXPECT_TRUE(arrives("create new"));
  write_file(root_ / "new" / "sub" / "x.txt", "x");
  EXPECT_TRUE(arrives("create new/sub/x.txt"));
  fs::rename(root_ / "new", root_ / "renamed");
  EXPECT_TRUE(arrives("modify-name new -> renamed"));
  write_file(root_ / "renamed" / "sub" / "y.txt", "y");
  EXPECT_TRUE(arrives("create renamed/sub/y.txt"));
  fs::rename(root_ / "old", root_ / "older");
  // Written without waiting for the rename event, so the watcher must apply the rename before it
  // names what happens inside the folder.
  write_file(root_ / "older" / "deep" / "z.txt", "z");
  EXPECT_TRUE(arrives("create older/deep/z.txt"));
  // y.txt was only ever written under "renamed"; this line would mean that the watcher still used
  // the folder's old path.
  EXPECT_FALSE(has(lines(collector_.batches(), root_), "create new/sub/y.txt"));
}

TEST_F(WatcherTest, FolderMovedInIsWatchedAndMarkedForRescan) {
  start();
  fs::create_directories(base_ / "outside" / "inner");
  // "inner" comes along in this one rename and is never created under the root. The rescan mark on
  // "moved" tells the receiver to look inside.
  fs::rename(base_ / "outside", root_ / "moved");
  EXPECT_TRUE(arrives("create moved"));
  bool rescan = false;
  for (const WatchBatch& b : collector_.batches()) {
    // std::get throws if a batch holds anything but events, which fails the test.
    for (const WatchEvent& e : std::get<WatchEvents>(b).events) {
      if (e.paths == std::vector<fs::path>{root_ / "moved"}) rescan = e.attrs.rescan;
    }
  }
  EXPECT_TRUE(rescan);
  write_file(root_ / "moved" / "inner" / "f", "x");
  EXPECT_TRUE(arrives("create moved/inner/f"));
}

TEST_F(WatcherTest, DeletingTheRootIsReported) {
  start();
  fs::remove_all(root_);
  EXPECT_TRUE(arrives("remove ."));
}

TEST_F(WatcherTest, MovingTheRootAwayIsReportedAsItsRemoval) {
  start();
  // The new place is outside the watched tree, so no new path can be given, and "." stands for the
  // root itself.
  fs::rename(root_, base_ / "elsewhere");
  EXPECT_TRUE(arrives("remove ."));
}

TEST_F(WatcherTest, ARootInsideAnotherRootLeavesTheOuterTreeWatched) {
  start();
  // "old" is now both a root and a subfolder of the outer root. One rename must therefore give two
  // events: a rename seen from the outer root and a removal of the inner one.
  ASSERT_TRUE(watcher_->watch(root_ / "old"));
  fs::rename(root_ / "old", root_ / "older");
  EXPECT_TRUE(arrives("modify-name old -> older"));
  EXPECT_TRUE(arrives("remove old"));
  write_file(root_ / "older" / "deep" / "z.txt", "z");
  EXPECT_TRUE(arrives("create older/deep/z.txt"));
}

TEST_F(WatcherTest, AFolderThatCantBeWatchedFailsAloneWithItsReason) {
  start();
  Status missing = watcher_->watch(base_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  write_file(base_ / "file", "x");
  // An existing path is not enough: a regular file is refused as a root too.
  EXPECT_FALSE(watcher_->watch(base_ / "file"));
  // The folder watched before still reports.
  write_file(root_ / "still.txt", "x");
  EXPECT_TRUE(arrives("create still.txt"));
}

TEST_F(WatcherTest, ABlockedHandlerLosesNothing) {
  // Blocked before the watcher starts, so that the very first delivery is caught.
  collector_.block();
  start({.debounce = 100ms, .max_delay = 400ms});
  write_file(root_ / "first", "x");
  ASSERT_TRUE(collector_.wait_calls(1));
  // The handler now sits in its first call; changes meanwhile must wait, not vanish.
  for (int i = 0; i < 50; ++i) {
    write_file(root_ / ("later" + std::to_string(i)), "x");
    // A pause longer than the 100 ms debounce after files 0, 10, 20, 30 and 40 spreads the changes
    // over several debounce periods while the handler is stuck.
    if (i % 10 == 0) std::this_thread::sleep_for(150ms);
  }
  collector_.release();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(arrives("create later" + std::to_string(i))) << i;
  // Checked after the release because the held batch is stored only then.
  EXPECT_TRUE(arrives("create first"));
}

TEST_F(WatcherTest, StopsPromptlyWithChangesPending) {
  // With both limits at 60 s, nothing falls due while the test runs.
  start({.debounce = 60s, .max_delay = 60s});
  write_file(root_ / "pending", "x");
  std::this_thread::sleep_for(100ms);
  watcher_.reset();  // must not wait for the debounce
  // Changes still pending at the stop are dropped, not delivered in a last batch.
  EXPECT_TRUE(collector_.batches().empty());
}

}  // namespace
}  // namespace zunt::localfs
