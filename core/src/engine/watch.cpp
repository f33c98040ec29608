// The pair run-time states, the activity list and the folder watcher's start.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace fs = std::filesystem;

PairRuntime new_pair_runtime(const config::PairConfig& pair) {
  PairRuntime runtime;
  runtime.config = pair;
  // The empty rel stands for the pair's root, so a new pair starts with its whole folder pending
  // and not with an empty list.
  runtime.pending.push_back(model::PendingPath{.rel = "", .exact = false});
  // Shared and const, so whoever holds these rules keeps them unchanged even if the runtime is
  // later given another set.
  runtime.ignore = std::make_shared<const ignore::IgnoreRules>(ignore::load_ignore_file(pair.local_path));
  return runtime;
}

void record_activity(Engine& engine, std::string_view pair, std::string_view rel, std::string_view kind,
                     std::string text) {
  // Logged before the text is moved into the list. Passing it as an argument to "{}" keeps braces
  // in a file name from being read as a format.
  log::info("zunt_sync_core::engine", "{}", text);
  engine.activity.push_front(Activity{.at = localfs::now_ms(),
                                      .pair = std::string(pair),
                                      .rel = std::string(rel),
                                      .kind = std::string(kind),
                                      .text = std::move(text)});
  while (engine.activity.size() > kActivityLimit) engine.activity.pop_back();
}

// Gives a path only when it differs from the configured one: "/links/docs" pointing to
// "/data/docs" gives "/data/docs", while "/data/docs" itself gives none. A folder that can't be
// resolved, such as a missing one, gives none too.
std::optional<fs::path> canonical_root(const fs::path& local_folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(local_folder, ec);
  if (ec) return std::nullopt;
  if (std::equal(canonical.begin(), canonical.end(), local_folder.begin(), local_folder.end()))
    return std::nullopt;
  return canonical;
}

void send_watch_batch(WatchSender& tx, localfs::WatchBatch batch) {
  // A false answer means the engine is gone; the batch is dropped with it.
  (void)tx.push_blocking(std::move(batch));
}

void start_watcher(Engine& engine, WatchSender tx) {
  std::vector<fs::path> folders;
  for (PairRuntime& pair : engine.pairs) {
    // Refreshed on each call, even when the running watcher is kept below, as a link may point
    // elsewhere by now.
    pair.canonical_root = canonical_root(pair.config.local_path);
    folders.push_back(pair.config.local_path);
  }
  // The running watcher is kept only for the same folders in the same order.
  if (engine.watcher && engine.watched_roots == folders) return;
  // The old watcher goes first; if creating the new one fails, both fields stay empty and the next
  // call tries again.
  engine.watcher.reset();
  engine.watched_roots.clear();

  auto handler = [tx = std::move(tx)](localfs::WatchBatch batch) mutable {
    send_watch_batch(tx, std::move(batch));
  };
  Result<std::unique_ptr<localfs::Watcher>> made =
      localfs::Watcher::create(std::move(handler), engine.watcher_options);
  if (!made) {
    record_activity(engine, "", "", "error",
                    fmt::format("Can't watch folders for changes: {}", made.error().to_string()));
    return;
  }
  for (const fs::path& folder : folders) {
    // A folder that can't be watched is put in the activity list and the others are still watched.
    if (Status watched = (*made)->watch(folder); !watched) {
      record_activity(engine, "", "", "error",
                      fmt::format("Can't watch {}: {}", folder.string(), watched.error().to_string()));
    }
  }
  engine.watcher = std::move(*made);
  engine.watched_roots = std::move(folders);
}

bool is_ignored_cached(const ignore::IgnoreRules& rules, std::string_view rel, bool is_dir,
                       IgnoreContext& context) {
  // Answers whether a marker counts, first from the cache, then from the disk, and only then from
  // the stored server entries, where a folder of that name doesn't count. Both yes and no are
  // remembered, so a context must not outlive a change to the markers.
  auto marker_counts = [&context](std::string_view marker_rel) {
    std::string key(marker_rel);
    if (auto hit = context.markers.find(key); hit != context.markers.end()) return hit->second;
    Result<std::filesystem::path> marker = localfs::local_path(context.local_folder, marker_rel);
    bool counts = marker && ignore::marker_on_disk(*marker);
    if (!counts) {
      Result<std::optional<model::Entry>> item =
          state::remote_by_path(context.db, model::server_path(context.server_folder, marker_rel));
      // A failed read answers as no marker for now but is not remembered, so the next test asks again.
      if (!item) return false;
      counts = item->has_value() && !(*item)->is_dir();
    }
    context.markers.emplace(std::move(key), counts);
    return counts;
  };
  return ignore::is_ignored_with(rules, rel, is_dir, marker_counts);
}

}  // namespace zunt::engine
