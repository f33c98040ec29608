// The comparison of one pair "p1" (local folder `local_`) on a sync rig against the test server, and
// what the detection tests read of its result.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detect/detect.hpp"
#include "engine/sync_fixture.hpp"
#include "state/state.hpp"

namespace zunt::engine {

using model::PendingPath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline constexpr int64_t kOld = 1'600'000'000'000;

class DetectTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    local_ = folder("one");
  }
  SyncRig& start() { return start_online({pair("p1", local_)}); }

  Result<LocalComparison> compare(SyncRig& rig, std::vector<PendingPath>& scope, bool hash = true) {
    return block_on(classify_local(rig.sync(), rig.pairs[0].config, rig.pairs[0].ignore, scope, hash));
  }
  Result<LocalComparison> compare_all(SyncRig& rig, bool hash = true) {
    std::vector<PendingPath> scope{{"", false}};
    return compare(rig, scope, hash);
  }
  static const model::LocalEntry* entry(const LocalComparison& c, const std::string& rel) {
    return c.local_at(rel);
  }
  // How many files the last comparison hashed, as its pass progress says.
  uint64_t hashed(SyncRig& rig) {
    std::optional<PassProgress> p = rig.pass_progress_tx->get();
    return p ? p->total : 0;
  }
  void put_file_row(SyncRig& rig, const std::string& rel, uint64_t size, int64_t mtime, std::string hash) {
    model::BaseRow row{.rel = rel,
                       .item_id = "id-" + rel,
                       .etag = "e",
                       .hash = std::move(hash),
                       .size = size,
                       .mtime = mtime};
    ASSERT_TRUE(state::put_base(rig.db, "p1", row));
  }

  std::filesystem::path local_;
};

// How many of `items` lie at `rel`.
template <class Items>
size_t count_at(const Items& items, std::string_view rel) {
  return std::ranges::count_if(items, [&](const auto& item) { return item.rel == rel; });
}

}  // namespace zunt::engine
