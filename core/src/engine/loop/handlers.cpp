// What arrives between passes: commands, live events and watcher batches. The handlers only change
// flags and queue paths; the next pass does the work.
#include <fmt/format.h>

#include "engine/act/conflicts.hpp"
#include "engine/engine_state.hpp"
#include "engine/overloaded.hpp"
#include "ignore/ignore.hpp"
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

// "allow-deletes ID" and "restore ID": the hold goes and the whole pair is compared. For a pair
// held because its server folder is missing (or whose word on it is still to be carried out), the
// word says what becomes of the folder; the next sync carries it out.
void take_word(PairRuntime& pair, MissingFolderChoice choice) {
  if ((pair.hold && pair.hold->kind == HoldKind::RemoteMissing) ||
      pair.missing_folder != MissingFolderChoice::None) {
    pair.missing_folder = choice;
  }
  pair.hold.reset();
  push_pending(pair, whole_pair());
}

// The kinds of event that change only a file's content or attributes, never which paths exist.
bool changes_content_only(localfs::WatchEventKind kind) {
  using K = localfs::WatchEventKind;
  return kind == K::Access || kind == K::ModifyData || kind == K::ModifyMetadata;
}

// Maps one path of a watcher event to `pair` and queues what the pair must look at.
void queue_watched_path(PairRuntime& pair, const localfs::WatchEvent& event,
                        const std::filesystem::path& path) {
  std::optional<std::string> rel = localfs::rel_under_root(pair.config.local_path, path);
  if (!rel && pair.canonical_root) rel = localfs::rel_under_root(*pair.canonical_root, path);
  if (!rel) return;

  if (event.attrs.rescan || rel->empty()) {
    // The pair's folder itself changed (or the watcher lost track): a root that is gone holds the
    // pair at once, and the whole pair is compared.
    if (rel->empty() && folder_kind(pair.config.local_path) != PathKind::Folder) {
      pair.hold = Hold{HoldKind::LocalMissing};
    }
    push_pending(pair, whole_pair());
    return;
  }
  if (*rel == ignore::kIgnoreFileName) {
    pair.ignore =
        std::make_shared<const ignore::IgnoreRules>(ignore::load_ignore_file(pair.config.local_path));
    push_pending(pair, whole_pair());
    return;
  }

  const PathKind kind = folder_kind(path);
  if (kind == PathKind::Gone) {
    // A path that is gone may have been either: it is dropped only when ignored as both.
    if (ignore::is_ignored(*pair.ignore, *rel, false) && ignore::is_ignored(*pair.ignore, *rel, true)) return;
  } else if (ignore::is_ignored(*pair.ignore, *rel, kind == PathKind::Folder)) {
    return;
  }
  const bool exact = kind != PathKind::Folder && changes_content_only(event.kind);
  push_pending(pair, model::PendingPath{.rel = std::move(*rel), .exact = exact});
}

}  // namespace

PathKind folder_kind(const std::filesystem::path& path) { return localfs::path_kind(path); }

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
                     take_word(*pair, MissingFolderChoice::AcceptDeletion);
                   }
                 },
                 [&](Command::Restore& c) {
                   if (PairRuntime* pair = find_pair(engine, c.pair)) {
                     pair->restore = true;
                     take_word(*pair, MissingFolderChoice::Restore);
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
  std::visit(Overloaded{
                 [&](const OneOf<LiveEvent::Hello, LiveEvent::Changes> auto&) {
                   engine.pull_changes = true;
                   engine.online = true;
                 },
                 [&](const LiveEvent::Lost& lost) {
                   if (engine.online) {
                     record_activity(engine, "", "", ActivityKind::Info,
                                     fmt::format("Lost the live connection: {}", lost.reason));
                   }
                 },
                 [&](const LiveEvent::SignedOut&) { engine.signed_out = true; },
                 [&](const LiveEvent::Conflict& conflict) {
                   // A conflict that changed without being resolved stays open.
                   if (conflict.event.resolution) {
                     apply_conflict_resolution(engine, conflict.event.id, *conflict.event.resolution);
                   }
                 },
             },
             event.kind);
  co_return;
}

void on_watch_batch(Engine& engine, localfs::WatchBatch batch) {
  std::visit(Overloaded{
                 [&](const localfs::WatchEvents& events) {
                   for (const localfs::WatchEvent& event : events.events) {
                     for (const std::filesystem::path& path : event.paths) {
                       for (PairRuntime& pair : engine.pairs) queue_watched_path(pair, event, path);
                     }
                   }
                 },
                 // The watcher may have missed changes: compare everything.
                 [&](const localfs::WatchErrors&) {
                   for (PairRuntime& pair : engine.pairs) push_pending(pair, whole_pair());
                 },
             },
             batch);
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
