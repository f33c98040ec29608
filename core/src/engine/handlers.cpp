// What arrives between passes: commands, live events and watcher batches. The handlers only change
// flags and queue paths; the next pass does the work.
#include <fmt/format.h>

#include "engine/engine_state.hpp"
#include "localfs/localfs.hpp"

namespace zunt::engine {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

PairRuntime* find_pair(Engine& engine, std::string_view id) {
  for (PairRuntime& pair : engine.pairs) {
    if (pair.config.id == id) return &pair;
  }
  return nullptr;
}

}  // namespace

void handle_command(Engine& engine, Command command) {
  std::visit(Overloaded{
                 [&](Command::Sync&) {
                   engine.pull_changes = true;
                   for (PairRuntime& pair : engine.pairs) push_pending(pair, whole_pair());
                 },
                 [&](Command::SetPaused& c) {
                   engine.config.paused = c.paused;
                   if (!c.paused) engine.pull_changes = true;
                 },
                 [&](Command::AllowDeletes& c) {
                   if (PairRuntime* pair = find_pair(engine, c.pair)) {
                     pair->allow_deletes = true;
                     pair->hold.reset();
                     push_pending(*pair, whole_pair());
                   }
                 },
                 [&](Command::Restore& c) {
                   if (PairRuntime* pair = find_pair(engine, c.pair)) {
                     pair->restore = true;
                     pair->hold.reset();
                     push_pending(*pair, whole_pair());
                   }
                 },
                 // Nothing sends a new configuration yet; it is taken as a request to look again.
                 [&](Command::ReplaceConfig&) { engine.pull_changes = true; },
                 [&](Command::Quit&) {},
             },
             command.value);
  write_status_file(engine);
}

asio::awaitable<void> on_live_event(Engine& engine, events::LiveEvent event) {
  using events::LiveEvent;
  if (std::holds_alternative<LiveEvent::Hello>(event.kind) ||
      std::holds_alternative<LiveEvent::Changes>(event.kind)) {
    engine.pull_changes = true;
    engine.online = true;
  } else if (const auto* lost = std::get_if<LiveEvent::Lost>(&event.kind)) {
    if (engine.online) {
      record_activity(engine, "", "", ActivityKind::Info,
                      fmt::format("Lost the live connection: {}", lost->reason));
    }
  } else if (std::holds_alternative<LiveEvent::SignedOut>(event.kind)) {
    engine.signed_out = true;
  }
  // A conflict's resolution is applied by the conflict handling, which is not built yet.
  co_return;
}

void on_watch_batch(Engine& engine, localfs::WatchBatch batch) {
  // Until paths are mapped one by one, every pair that holds a changed path is compared in full:
  // coarser, but nothing is missed.
  const auto* events = std::get_if<localfs::WatchEvents>(&batch);
  for (PairRuntime& pair : engine.pairs) {
    bool touched = events == nullptr;
    if (events != nullptr) {
      for (const localfs::WatchEvent& event : events->events) {
        for (const std::filesystem::path& path : event.paths) {
          if (localfs::rel_under_root(pair.config.local_path, path) ||
              (pair.canonical_root && localfs::rel_under_root(*pair.canonical_root, path))) {
            touched = true;
          }
        }
      }
    }
    if (touched) push_pending(pair, whole_pair());
  }
}

asio::awaitable<void> drain_event_queues(Engine& engine) {
  if (!engine.event_queues) co_return;
  EventQueues queues = std::move(*engine.event_queues);
  engine.event_queues.reset();
  while (std::optional<localfs::WatchBatch> batch = queues.watch.try_pop()) {
    on_watch_batch(engine, std::move(*batch));
  }
  while (std::optional<events::LiveEvent> event = queues.live.try_pop()) {
    co_await on_live_event(engine, std::move(*event));
  }
  engine.event_queues.emplace(std::move(queues));
}

}  // namespace zunt::engine
