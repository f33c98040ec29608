#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/detect/detect.hpp"
#include "engine/detect/detect_fixture.hpp"

namespace zunt::engine {
namespace {

using namespace std::chrono_literals;

TEST(HashParallelism, FollowsTheProcessorsUpToFour) {
  EXPECT_EQ(hash_parallelism(0), 2u);
  EXPECT_EQ(hash_parallelism(2), 2u);
  EXPECT_EQ(hash_parallelism(16), 4u);
}

TEST(StillBeingWritten, DelaysAFileWrittenUnderASecondAgo) {
  struct Case {
    uint64_t age_ms;
    bool over_limit;
    std::optional<std::chrono::milliseconds> delay;  // none: hashed now
  };
  const Case cases[] = {
      {500, false, 650ms}, {100, false, 1050ms}, {999, false, 151ms},
      {1000, false, {}},   {0, true, {}},        {UINT64_MAX - 5, false, {}},  // modified in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ms);
    std::optional<BusyItem> busy = still_being_written("a.txt", c.age_ms, c.over_limit);
    ASSERT_EQ(busy.has_value(), c.delay.has_value());
    if (busy) {
      EXPECT_EQ(busy->delay, c.delay);
      EXPECT_EQ(busy->reason, BusyReason::StillBeingWritten);
    }
  }
}

TEST_F(DetectTest, UnchangedFilesAreNeverReadAndChangedOnesOnceThroughTheCache) {
  write_file(local_ / "same.txt", "same", kOld);
  write_file(local_ / "changed.txt", "new content", kOld);
  SyncRig& rig = start();
  put_file_row(rig, "same.txt", 4, kOld, "recorded");
  put_file_row(rig, "changed.txt", 3, kOld, "old");
  // Same size and time as the row, other bytes: reading it would show.
  write_file(local_ / "same.txt", "SAME", kOld);

  Result<LocalComparison> first = compare_all(rig);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(entry(*first, "same.txt")->hash, std::nullopt);
  EXPECT_EQ(entry(*first, "changed.txt")->hash, test::sha256_hex("new content"));
  EXPECT_EQ(hashed(rig), 1u);
  EXPECT_EQ(*state::cached_hash(rig.db, "p1", "changed.txt", 11, kOld), test::sha256_hex("new content"));

  // Other bytes at the cached size and time: the cache answers, the file is not read again.
  write_file(local_ / "changed.txt", "NEW CONTENT", kOld);
  rig.pass_progress_tx->send(std::nullopt);
  Result<LocalComparison> second = compare_all(rig);
  ASSERT_TRUE(second);
  EXPECT_EQ(entry(*second, "changed.txt")->hash, test::sha256_hex("new content"));
  EXPECT_EQ(hashed(rig), 0u);

  // Without the hash flag nothing is read and nothing is busy.
  write_file(local_ / "fresh.txt", "x", localfs::now_ms());
  Result<LocalComparison> quick = compare_all(rig, false);
  ASSERT_TRUE(quick);
  EXPECT_THAT(quick->busy, IsEmpty());
  EXPECT_EQ(entry(*quick, "fresh.txt")->hash, std::nullopt);
}

TEST_F(DetectTest, FilesStillBeingWrittenWaitUnlessTheyHaveWaitedTooLong) {
  struct Case {
    const char* name;
    int64_t age_ms;
    std::optional<std::chrono::seconds> waiting;  // age of the path's retry entry
    bool busy;
  };
  const Case cases[] = {
      {"written 500 ms ago", 500, std::nullopt, true},
      {"written 500 ms ago, waiting 30 s", 500, 30s, true},
      {"written 500 ms ago, waiting 61 s", 500, 61s, false},
      {"modified in the future", -60'000, std::nullopt, false},
  };
  SyncRig& rig = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local_);
    folder("one");
    rig.retries.clear();
    if (c.waiting) {
      const auto now = std::chrono::steady_clock::now();
      rig.retries[RetryKey{"p1", "busy.txt"}] = Retry{.due = now, .since = now - *c.waiting};
    }
    write_file(local_ / "busy.txt", "data", localfs::now_ms() - c.age_ms);
    Result<LocalComparison> got = compare_all(rig);
    ASSERT_TRUE(got);
    if (c.busy) {
      ASSERT_EQ(got->busy.size(), 1u);
      EXPECT_EQ(got->busy[0].reason, BusyReason::StillBeingWritten);
      ASSERT_TRUE(got->busy[0].delay);
      EXPECT_GT(*got->busy[0].delay, 500ms);  // about 650 ms, less the time the test took
      EXPECT_LE(*got->busy[0].delay, 650ms);
      EXPECT_EQ(entry(*got, "busy.txt"), nullptr);
    } else {
      EXPECT_THAT(got->busy, IsEmpty());
      EXPECT_EQ(entry(*got, "busy.txt")->hash, test::sha256_hex("data"));
    }
  }
}

TEST_F(DetectTest, HashingAComparisonLaterGivesWhatHashingAtOnceGives) {
  write_file(local_ / "same.txt", "same", kOld);
  write_file(local_ / "changed.txt", "new content", kOld);
  write_file(local_ / "new.txt", "new", kOld);
  write_file(local_ / "busy.txt", "busy", localfs::now_ms());
  SyncRig& rig = start();
  put_file_row(rig, "same.txt", 4, kOld, "recorded");
  put_file_row(rig, "changed.txt", 3, kOld, "old");
  put_file_row(rig, "busy.txt", 1, kOld, "old");
  auto rels = [](const auto& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.rel);
    std::sort(out.begin(), out.end());
    return out;
  };

  Result<LocalComparison> at_once = compare_all(rig);
  Result<LocalComparison> later = compare_all(rig, false);
  ASSERT_TRUE(at_once);
  ASSERT_TRUE(later);
  ASSERT_TRUE(block_on(hash_comparison(rig.sync(), rig.pairs[0].config, *later)));

  EXPECT_EQ(rels(later->local), rels(at_once->local));
  EXPECT_EQ(rels(later->base), rels(at_once->base));
  EXPECT_EQ(rels(later->busy), std::vector<std::string>{"busy.txt"});
  EXPECT_EQ(rels(at_once->busy), std::vector<std::string>{"busy.txt"});
  EXPECT_EQ(later->local_at("busy.txt"), nullptr);
  EXPECT_EQ(later->base_at("busy.txt"), nullptr);
  for (const char* rel : {"same.txt", "changed.txt", "new.txt"}) {
    SCOPED_TRACE(rel);
    ASSERT_NE(entry(*later, rel), nullptr);
    EXPECT_EQ(entry(*later, rel)->hash, entry(*at_once, rel)->hash);
  }
  EXPECT_EQ(entry(*later, "new.txt")->hash, test::sha256_hex("new"));
  EXPECT_EQ(entry(*later, "same.txt")->hash, std::nullopt);
}

TEST_F(DetectTest, TheHashCacheHoldsEveryHashOfARoundAndNoWrongOne) {
  struct Case {
    const char* name;
    int files;
    // The flag is up from the start: every hashing group stops after its first file (a command
    // waits for one file, not for a group of up to 64) and the round ends with the first group's.
    bool interrupted;
    bool batch_open;  // the store is inside a batch already, so the round's own can't start
    int gone = -1;    // this file goes between the comparison and its hashing, which comes later
  };
  const Case cases[] = {
      {"more files than one commit takes", 600, false, false},
      {"interrupted", 256, true, false},  // groups of several files
      {"batch can't start", 20, false, true},
      {"a file gone amid its hashing group", 600, false, false, 301},
  };
  SyncRig& rig = start();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local_);
    folder("one");
    // Names of their own per case, so that no case finds another's hashes in the cache.
    ++round;
    auto name = [&](int i) { return fmt::format("r{}-{:03}", round, i); };
    for (int i = 0; i < c.files; ++i) write_file(local_ / name(i), fmt::format("c{}", i), kOld);
    rig.interrupt->store(c.interrupted);
    if (c.batch_open) {
      ASSERT_TRUE(state::begin_batch(rig.db));
    }

    Result<LocalComparison> got = compare_all(rig, c.gone < 0);
    if (got && c.gone >= 0) {
      std::filesystem::remove(local_ / name(c.gone));
      ASSERT_TRUE(block_on(hash_comparison(rig.sync(), rig.pairs[0].config, *got)));
    }
    rig.interrupt->store(false);
    if (c.batch_open) {
      ASSERT_TRUE(state::commit_batch(rig.db));
    }

    ASSERT_EQ(got.has_value(), !c.interrupted);
    int cached = 0;
    for (int i = 0; i < c.files; ++i) {
      const std::string rel = name(i);
      const std::string content = fmt::format("c{}", i);
      Result<std::optional<std::string>> hash = state::cached_hash(rig.db, "p1", rel, content.size(), kOld);
      ASSERT_TRUE(hash);
      if (got && i != c.gone) {
        ASSERT_NE(entry(*got, rel), nullptr) << rel;
        EXPECT_EQ(entry(*got, rel)->hash, test::sha256_hex(content)) << rel;
      }
      if (!*hash) continue;
      ++cached;
      EXPECT_EQ(**hash, test::sha256_hex(content)) << rel;
    }
    if (c.interrupted) {
      EXPECT_EQ(cached, 1);  // what was hashed before the stop is kept, and nothing more
    } else {
      EXPECT_EQ(cached, c.files - (c.gone >= 0 ? 1 : 0));
    }
    if (c.gone >= 0) {
      ASSERT_EQ(got->busy.size(), 1u);
      EXPECT_EQ(got->busy[0].rel, name(c.gone));
      EXPECT_EQ(got->busy[0].reason, BusyReason::CantReadFile);
    }
  }
}

}  // namespace
}  // namespace zunt::engine
