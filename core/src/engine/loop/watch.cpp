// The folder watcher: started and restarted over the pairs' local folders, its batches handed to
// the run loop through the watcher queue, and stopped without a hang.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/paths.hpp"
#include "engine/engine_state.hpp"

namespace zunt::engine {

namespace fs = std::filesystem;

void send_watch_batch(WatchSender& tx, localfs::WatchBatch batch) {
  // A false answer means the engine is gone; the batch is dropped with it.
  (void)tx.push_blocking(std::move(batch));
}

void stop_watcher(Engine& engine) {
  if (!engine.watcher) return;
  std::unique_ptr<localfs::Watcher> old = std::move(engine.watcher);
  engine.watched_roots.clear();
  if (!engine.event_queues) {
    // Nobody receives: the queue is closed or was never made, and a delivery cannot block on it.
    old.reset();
    return;
  }
  // A delivery may be blocked on a full queue, and stopping the watcher waits for it: stop it on a
  // thread of its own while this one keeps room in the queue. What is taken here is not looked at
  // path by path; every pair is compared in full instead, so no change is lost.
  std::atomic<bool> stopped = false;
  std::thread stopper([&old, &stopped] {
    old.reset();
    stopped.store(true);
  });
  bool took = false;
  for (;;) {
    while (engine.event_queues->watch.try_pop()) took = true;
    if (stopped.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopper.join();
  while (engine.event_queues->watch.try_pop()) took = true;
  if (took) {
    for (PairRuntime& pair : engine.pairs) push_pending(pair, whole_pair());
  }
}

void start_watcher(Engine& engine, WatchSender tx) {
  std::vector<fs::path> folders;
  for (PairRuntime& pair : engine.pairs) {
    pair.canonical_root = canonical_root(pair.config.local_path);
    folders.push_back(pair.config.local_path);
  }
  if (engine.watcher && engine.watched_roots == folders) return;
  stop_watcher(engine);

  auto handler = [tx = std::move(tx)](localfs::WatchBatch batch) mutable {
    send_watch_batch(tx, std::move(batch));
  };
  Result<std::unique_ptr<localfs::Watcher>> made =
      localfs::Watcher::create(std::move(handler), engine.options.watcher);
  if (!made) {
    record_activity(engine, "", "", ActivityKind::Error,
                    fmt::format("Can't watch folders for changes: {}", made.error().to_string()));
    return;
  }
  for (const fs::path& folder : folders) {
    if (zunt::Status watched = (*made)->watch(folder); !watched) {
      record_activity(
          engine, "", "", ActivityKind::Error,
          fmt::format("Can't watch {}: {}", base::path_to_lossy_utf8(folder), watched.error().to_string()));
    }
  }
  engine.watcher = std::move(*made);
  engine.watched_roots = std::move(folders);
}

}  // namespace zunt::engine
