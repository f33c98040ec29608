// The pass: one sweep over the pairs that may sync, after the server view is brought up to date;
// the side pass that syncs other pairs while one pair waits on its transfers; the switch to
// offline; and the routing of a pair sync's error.
#include <algorithm>
#include <numeric>

#include "base/log.hpp"
#include "engine/act/record.hpp"
#include "engine/engine_state.hpp"
#include "engine/loop/server_view.hpp"
#include "engine/sync/pair_sync.hpp"
#include "state/state.hpp"

namespace zunt::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "zunt_sync_core::engine";
constexpr uint64_t kMaxPartSize = uint64_t{16} << 20;

std::optional<size_t> pair_index(const Engine& engine, std::string_view id) {
  for (size_t i = 0; i < engine.pairs.size(); ++i) {
    if (engine.pairs[i].config.id == id) return i;
  }
  return std::nullopt;
}

// A sync that ended well leaves the pair's time of its last complete sync when nothing is left
// queued and nothing holds it.
void note_pair_synced(PairRuntime& pair) {
  if (pair.pending.empty() && !pair.hold) pair.last_sync = localfs::now_ms();
}

// The pair's folders: the local one must be there, and the server one listed and still the folder
// the pair was made with. False when the pair's turn ends here, the pair waiting or put on hold.
asio::awaitable<Result<bool>> check_roots(Engine& engine, size_t index) {
  const config::PairConfig pair = engine.pairs[index].config;
  if (!local_folder_exists(pair.local_path)) {
    engine.pairs[index].hold = Hold{HoldKind::LocalMissing};
    co_return false;
  }
  if (engine.pairs[index].hold && engine.pairs[index].hold->kind == HoldKind::LocalMissing) {
    engine.pairs[index].hold.reset();
    push_pending(engine.pairs[index], whole_pair());
  }
  // The user's word on a missing server folder: the folder is read, or made, again first.
  if (zunt::Status word = co_await carry_out_missing_folder_word(engine, index); !word) {
    co_return std::unexpected(std::move(word.error()));
  }
  // A server view that is missing or being re-read would look like items deleted on the server:
  // the pair keeps its queued paths until its listing is complete. Only a complete view can say
  // that the server folder itself is gone.
  if (!server_view_ready(engine, engine.pairs[index])) co_return false;
  // A failed read is not a missing folder: the pair is not held for what may be a passing fault.
  Result<std::optional<model::Entry>> root = state::remote_by_path(engine.db, pair.remote_path);
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!*root || server_folder_replaced(engine, engine.pairs[index], **root)) {
    hold_for_missing_folder(engine, engine.pairs[index]);
    co_return false;
  }
  co_return true;
}

// Learns the server's capabilities; a failure leaves them unknown, so the next pass asks again.
asio::awaitable<void> read_server_info(Engine& engine) {
  Result<api::ServerInfo> info = co_await api::server_info(engine.api);
  if (!info) {
    engine.quick_transfers = false;
    log::debug(kTarget, "couldn't read the server's info: {}", info.error().to_string());
    co_return;
  }
  engine.quick_transfers = info->features.quick_transfers;
  engine.part_size = std::min(info->part_size, kMaxPartSize);
  engine.server_info_known = true;
}

// Gives pairs deferred during this pass (their ids in `again_pairs`) a turn at the end of it.
// A pair is appended at most once per pass and only while it may sync: an id whose pair can't
// sync at its turn stays in the list (it is dropped when the pair next starts), and one deferred
// again after its extra turn waits for the next pass; so the order only grows to twice the pairs
// and every pass ends.
void append_deferred(Engine& engine, std::vector<size_t>& order, size_t cursor, std::vector<bool>& appended) {
  for (const std::string& id : engine.again_pairs) {
    const std::optional<size_t> index = pair_index(engine, id);
    if (!index || appended[*index] || !may_sync(engine, engine.pairs[*index])) continue;
    if (std::find(order.begin() + static_cast<ptrdiff_t>(cursor), order.end(), *index) != order.end())
      continue;
    order.push_back(*index);
    appended[*index] = true;
  }
}

}  // namespace

void go_offline(Engine& engine, const Error& error) {
  engine.server_info_known = false;
  if (engine.online) record_activity(engine, "", "", ActivityKind::Info, offline_note(error));
  engine.offline_cause = error;
  if (api::http_status(error) == 401) engine.signed_out = true;
  engine.online = false;
}

void drop_again_id(std::vector<std::string>& again, std::string_view pair_id) { std::erase(again, pair_id); }

asio::awaitable<zunt::Status> sync_pair(Engine& engine, size_t index) {
  publish_pass_progress(engine, std::nullopt);
  Result<bool> roots = co_await check_roots(engine, index);
  if (!roots) co_return std::unexpected(std::move(roots.error()));
  if (!*roots) co_return zunt::Status{};
  PairSyncOnEngine on_engine(engine, index);
  zunt::Status synced = co_await engine.syncer->sync(on_engine.sync);
  fold_pair_sync(engine, on_engine.sync);
  co_return synced;
}

PairSyncOnEngine::PairSyncOnEngine(Engine& engine, size_t index)
    : services(engine),
      sync{.db = engine.db,
           .api = engine.api,
           .runtime = engine.runtime,
           .options = engine.options,
           .config = engine.config,
           .pairs = engine.pairs,
           .index = index,
           .pair = engine.pairs[index].config,
           .retries = engine.retries,
           .activity = engine.activity,
           .pass_progress_tx = engine.pass_progress_tx,
           .transfer_progress_tx = engine.transfer_progress_tx,
           .main_progress = engine.main_progress,
           .side_pair = engine.side_pair,
           .interrupt = engine.interrupt,
           .known_hashes = engine.known_hashes,
           .settle_batch = engine.settle_batch,
           .quick_transfers = engine.quick_transfers,
           .part_size = engine.part_size,
           .feed_reads = engine.feed_reads,
           .feed_read_began = engine.feed_read_began,
           .uploads = engine.uploads,
           .downloads = engine.downloads,
           .copies = engine.copies,
           .services = services} {}

void fold_pair_sync(Engine& engine, PairSync& sync) {
  if (std::exchange(sync.pull_changes, false)) engine.pull_changes = true;
  if (std::exchange(sync.deferred, false) && std::find(engine.again_pairs.begin(), engine.again_pairs.end(),
                                                       sync.pair.id) == engine.again_pairs.end()) {
    engine.again_pairs.push_back(sync.pair.id);
  }
}

asio::awaitable<zunt::Status> EngineServices::side_pass(PairSync& sync) {
  fold_pair_sync(engine_, sync);
  co_return co_await run_side_pass(engine_);
}

std::optional<Clock::time_point> EngineServices::side_pass_due() const {
  if (!engine_.current_pair || engine_.side_pair) return std::nullopt;
  return engine_.pair_started + engine_.options.side_pass_interval;
}

asio::awaitable<zunt::Status> EngineServices::read_feed(PairSync& sync) {
  fold_pair_sync(engine_, sync);
  co_return co_await read_change_feed(engine_);
}

void EngineServices::progress_status_due() { zunt::engine::progress_status_due(engine_); }

asio::awaitable<void> run_pass(Engine& engine) {
  if (engine.signed_out) {
    write_status_file(engine);
    co_return;
  }
  // A pair that may sync but whose server folder was never listed (its local folder was missing
  // when the others were listed, say) would wait for ever for a listing: reading the feed lists it.
  const bool unlisted = std::any_of(engine.pairs.begin(), engine.pairs.end(), [&](const PairRuntime& pair) {
    return may_sync(engine, pair) && !server_view_ready(engine, pair);
  });
  if (engine.pull_changes || !engine.online || unlisted) {
    // Any failure here, not only a lost connection, syncs no pair: a half-read feed would plan
    // from a stale server view.
    if (zunt::Status read = co_await read_change_feed(engine); !read) {
      go_offline(engine, read.error());
      write_status_file(engine);
      co_return;
    }
  }
  // A run whose connection failed has not yet seen what the server decided about open conflicts.
  if (engine.conflicts_unchecked && engine.online) co_await reconcile_open_conflicts(engine);
  if (!engine.server_info_known) co_await read_server_info(engine);

  std::vector<size_t> order(engine.pairs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<bool> appended(engine.pairs.size(), false);
  for (size_t cursor = 0; cursor < order.size();) {
    const size_t index = order[cursor++];
    if (may_sync(engine, engine.pairs[index])) {
      const std::string id = engine.pairs[index].config.id;
      drop_again_id(engine.again_pairs, id);
      engine.current_pair = id;
      engine.pair_started = Clock::now();
      set_busy(engine.status_tx, true);
      write_status_file(engine);

      zunt::Status synced = co_await sync_pair(engine, index);
      if (!synced) {
        const Error& error = synced.error();
        // A waiting command stops the walk silently; the remaining pairs keep their queued paths.
        if (is_interrupted(error)) break;
        if (api::is_offline_or_signed_out(error)) {
          go_offline(engine, error);
          break;
        }
        record_activity(engine, id, "", ActivityKind::Error, error.to_string());
      } else {
        note_pair_synced(engine.pairs[index]);
      }
    }
    append_deferred(engine, order, cursor, appended);
  }

  engine.current_pair.reset();
  const bool work_left = std::any_of(engine.pairs.begin(), engine.pairs.end(),
                                     [&](const PairRuntime& pair) { return may_sync(engine, pair); });
  if (!work_left && engine.online) engine.last_sync = localfs::now_ms();
  status_changed(engine, false);
}

asio::awaitable<zunt::Status> run_side_pass(Engine& engine) {
  if (engine.side_pair || engine.interrupt->load() || !engine.current_pair ||
      Clock::now() - engine.pair_started < engine.options.side_pass_interval) {
    co_return zunt::Status{};
  }
  engine.pair_started = Clock::now();
  // The other pairs' syncs wait on the server and write batches of their own.
  if (zunt::Status committed = commit_settle_batch(engine.db, engine.settle_batch); !committed) {
    co_return committed;
  }
  co_await drain_event_queues(engine);

  if (engine.pull_changes) {
    // A side pass whose feed read fails syncs nothing, like a pass: the other pairs would be
    // planned from a server view that is known to be behind.
    if (zunt::Status read = co_await read_change_feed(engine); !read) {
      if (api::is_offline_or_signed_out(read.error())) co_return read;
      log::debug(kTarget, "couldn't read the server's changes during a pass: {}", read.error().to_string());
      engine.pair_started = Clock::now();
      co_return zunt::Status{};
    }
  }

  const std::string current = *engine.current_pair;
  for (size_t index = 0; index < engine.pairs.size(); ++index) {
    const PairRuntime& candidate = engine.pairs[index];
    if (candidate.config.id == current) continue;
    if (std::find(engine.again_pairs.begin(), engine.again_pairs.end(), candidate.config.id) !=
        engine.again_pairs.end()) {
      continue;
    }
    if (!may_sync(engine, candidate)) continue;
    // A pair whose server folder is not listed yet waits for the pass, which lists it first.
    if (!server_view_ready(engine, candidate)) continue;
    if (engine.interrupt->load()) break;

    const std::string id = candidate.config.id;
    engine.side_pair = id;
    std::unordered_set<std::string> outer_hashes = std::exchange(engine.known_hashes, {});
    write_status_file(engine);

    zunt::Status synced = co_await sync_pair(engine, index);

    engine.known_hashes = std::move(outer_hashes);
    engine.side_pair.reset();
    restore_main_progress(engine);
    if (!synced) {
      const Error& error = synced.error();
      if (is_interrupted(error) || api::is_offline_or_signed_out(error)) {
        write_status_file(engine);
        co_return synced;
      }
      record_activity(engine, id, "", ActivityKind::Error, error.to_string());
      // It keeps its queued paths: tried again at the end of the pass, not in every side pass.
      if (std::find(engine.again_pairs.begin(), engine.again_pairs.end(), id) == engine.again_pairs.end()) {
        engine.again_pairs.push_back(id);
      }
    } else {
      note_pair_synced(engine.pairs[index]);
    }
    write_status_file(engine);
  }
  engine.pair_started = Clock::now();
  co_return zunt::Status{};
}

}  // namespace zunt::engine
