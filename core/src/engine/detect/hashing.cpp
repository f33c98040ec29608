#include "engine/detect/hashing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "engine/detect/detect.hpp"
#include "engine/report/progress.hpp"
#include "localfs/localfs.hpp"
#include "rt/rt.hpp"
#include "state/state.hpp"

namespace zunt::engine::detect {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "zunt_sync_core::engine";
// How many fresh hashes, or how long, the hash cache may lag behind a hashing round.
constexpr size_t kHashesSavedTogether = 256;
constexpr auto kHashSaveInterval = std::chrono::seconds(1);
// Small files are hashed in groups of at most this many files and bytes.
constexpr size_t kMaxHashGroupFiles = 64;
constexpr uint64_t kMaxHashGroupBytes = 1 << 20;

struct HashDone {
  size_t index;  // in the local entries
  uint64_t size = 0;
  int64_t mtime = 0;
  Result<std::string> hash = std::string();
};

struct HashInput {
  size_t index;
  std::string rel;
  uint64_t size;
  int64_t mtime;
};

// What a group of files hashed: one result per file reached, in order.
struct HashedGroup {
  std::vector<HashDone> done;
  bool stopped = false;  // a waiting command stopped it before its last file
};

// Hashes a group of files one after another on one blocking thread. Small files go in groups, so
// that the main task takes one result per group instead of one per file; the group opens the
// pair's folder once and reads every file beneath it. A waiting command stops the group between
// two files, so that pause and quit wait for one file, not for the whole group.
asio::awaitable<HashedGroup> hash_group(std::filesystem::path root, std::vector<HashInput> files,
                                        std::shared_ptr<const std::atomic<bool>> interrupt) {
  HashedGroup group;
  group.done.reserve(files.size());
  const Result<localfs::RootDir> dir = localfs::RootDir::open(root);
  for (HashInput& f : files) {
    if (!group.done.empty() && interrupt->load()) {
      group.stopped = true;
      break;
    }
    Result<std::string> hash =
        dir ? localfs::hash_file(*dir, f.rel) : Result<std::string>(std::unexpected(dir.error()));
    group.done.push_back(HashDone{f.index, f.size, f.mtime, std::move(hash)});
  }
  co_return group;
}

// Hashes the listed files on the blocking pool, a few at a time, and files the results: a hash
// into the entry and the hash cache, a read error as a busy item. The cache writes are gathered
// and committed together (one commit per file would bound a round of many small files), at the
// latest after kHashesSavedTogether results or kHashSaveInterval, and on every way out.
asio::awaitable<zunt::Status> poll_blocking_hashes(PairSync& sync, const config::PairConfig& pair,
                                                   std::vector<model::LocalEntry>& local,
                                                   const std::vector<ToHash>& list,
                                                   std::vector<BusyItem>& busy) {
  const size_t limit = hash_parallelism(std::thread::hardware_concurrency());
  rt::JoinSet<HashedGroup> jobs(sync.runtime->blocking().get_executor());
  // Enough groups that every hashing thread has work, of at most kMaxHashGroupFiles files and
  // kMaxHashGroupBytes (a larger file goes alone).
  const size_t group_files = std::clamp<size_t>(list.size() / (limit * 4), 1, kMaxHashGroupFiles);
  size_t next = 0;
  auto start_more = [&] {
    while (next < list.size() && jobs.size() < limit) {
      std::vector<HashInput> group;
      uint64_t bytes = 0;
      while (next < list.size() && group.size() < group_files &&
             (group.empty() || bytes + list[next].size <= kMaxHashGroupBytes)) {
        const ToHash& h = list[next++];
        group.push_back(HashInput{h.index, local[h.index].rel, h.size, h.mtime});
        bytes += h.size;
      }
      jobs.spawn(hash_group(pair.local_path, std::move(group), sync.interrupt));
    }
  };
  std::vector<ToHash> unsaved;  // hashed entries whose hash the cache doesn't hold yet
  auto oldest_unsaved = std::chrono::steady_clock::now();
  auto save_hashes = [&] {
    if (unsaved.empty()) return;
    // A batch that can't start leaves each write committing on its own; one that fails to commit
    // leaves these hashes out of the cache, which only costs hashing them again later.
    const bool batch = state::begin_batch(sync.db).has_value();
    for (const ToHash& h : unsaved) {
      const model::LocalEntry& e = local[h.index];
      if (zunt::Status s = state::put_cached_hash(sync.db, pair.id, e.rel, h.size, h.mtime, *e.hash); !s) {
        log::debug(kLogTarget, "couldn't remember the hash of {}: {}", log::escape(e.rel),
                   s.error().to_string());
      }
    }
    if (batch) {
      if (zunt::Status s = state::commit_batch(sync.db); !s) {
        log::debug(kLogTarget, "couldn't remember {} hashes: {}", unsaved.size(), s.error().to_string());
      }
    }
    unsaved.clear();
  };
  start_more();
  for (;;) {
    std::optional<Result<HashedGroup>> done = co_await jobs.next();
    if (!done) break;
    if (!*done) {
      save_hashes();
      co_return std::unexpected(std::move(done->error()));
    }
    uint64_t bytes = 0;
    for (HashDone& d : (**done).done) {
      model::LocalEntry& e = local[d.index];
      if (!d.hash) {
        busy.push_back(BusyItem{e.rel, std::nullopt, BusyReason::CantReadFile});
      } else {
        e.hash = std::move(*d.hash);
        if (unsaved.empty()) oldest_unsaved = std::chrono::steady_clock::now();
        unsaved.push_back(ToHash{d.index, d.size, d.mtime});
      }
      bytes += d.size;
    }
    progress_add_totals(*sync.pass_progress_tx, pair.id, (**done).done.size(), bytes);
    sync.services.progress_status_due();
    // A group that stopped left files without a hash: the comparison can't go on either way.
    if ((**done).stopped || sync.interrupt->load()) {
      save_hashes();
      co_return std::unexpected(interrupted());
    }
    start_more();
    if (unsaved.size() >= kHashesSavedTogether ||
        std::chrono::steady_clock::now() - oldest_unsaved >= kHashSaveInterval) {
      save_hashes();
    }
  }
  save_hashes();
  co_return zunt::Status{};
}

}  // namespace

std::vector<ToHash> files_to_hash(PairSync& sync, const config::PairConfig& pair,
                                  std::vector<model::LocalEntry>& local, const BaseOf& base_of,
                                  std::vector<BusyItem>& busy, uint64_t& bytes) {
  const int64_t now = localfs::now_ms();
  const auto clock_now = std::chrono::steady_clock::now();
  std::vector<ToHash> list;
  for (size_t i = 0; i < local.size(); ++i) {
    model::LocalEntry& e = local[i];
    if (e.is_dir) continue;
    const model::BaseRow* base = base_of(i);
    if (base != nullptr && !base->is_dir() && base->size == e.size && base->mtime == e.mtime) continue;
    const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(e.mtime);
    bool over_limit = false;
    if (auto r = sync.retries.find(RetryKey{pair.id, e.rel}); r != sync.retries.end()) {
      over_limit = clock_now - r->second.since > kBusyLimit;
    }
    if (std::optional<BusyItem> b = still_being_written(e.rel, age, over_limit)) {
      busy.push_back(std::move(*b));
      continue;
    }
    // A cache that can't be read only costs a hash.
    if (Result<std::optional<std::string>> cached =
            state::cached_hash(sync.db, pair.id, e.rel, e.size, e.mtime);
        cached && *cached) {
      e.hash = std::move(*cached);
      continue;
    }
    list.push_back(ToHash{i, e.size, e.mtime});
    bytes += e.size;
  }
  return list;
}

// Hashes the listed files, showing the hashing stage in the pass progress first.
asio::awaitable<zunt::Status> hash_files(PairSync& sync, const config::PairConfig& pair,
                                         std::vector<model::LocalEntry>& local,
                                         const std::vector<ToHash>& list, uint64_t bytes,
                                         std::vector<BusyItem>& busy) {
  if (list.empty()) co_return zunt::Status{};
  publish_pass_progress(*sync.pass_progress_tx, sync.main_progress, sync.side_pair,
                        plan_progress(pair.id, ProgressStage::Hashing, list.size(), bytes, 0, 0));
  co_return co_await poll_blocking_hashes(sync, pair, local, list, busy);
}

}  // namespace zunt::engine::detect

namespace zunt::engine {

size_t hash_parallelism(unsigned processors) {
  if (processors == 0) return 2;
  return std::min<size_t>(processors, 4);
}

std::optional<BusyItem> still_being_written(std::string_view rel, uint64_t age_ms, bool waiting_over_limit) {
  if (age_ms >= static_cast<uint64_t>(kStillWritingAge.count()) || waiting_over_limit) return std::nullopt;
  const auto delay =
      std::max(kBusyRecheck - std::chrono::milliseconds(static_cast<int64_t>(age_ms)), kMinBusyDelay);
  return BusyItem{std::string(rel), delay, BusyReason::StillBeingWritten};
}

}  // namespace zunt::engine
