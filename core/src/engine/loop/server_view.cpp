// The server view's upkeep: full listings and the change feed.
#include "engine/loop/server_view.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "api/api.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

namespace {

// A listing or feed entry that lies in a pair's server folder under a name that can't name a local
// item ("..", a control character, an empty component) stays out of the view: recorded as the
// pair's problem under the rel as the server spelled it, never queued, never planned. The item's id
// goes with it, so that the feed can take the problem back when the item is renamed or deleted.
void note_unusable_name(Engine& engine, std::string_view pair_id, std::string_view rel,
                        std::string_view item_id) {
  zunt::Status s =
      state::put_unusable(engine.db, pair_id, rel, item_id, kUnusableServerName, localfs::now_ms());
  (void)s;  // the problem is a courtesy; the item stays out of the view either way
}

// The view is now up to date with every change the server made before `began`.
void note_feed_read(Engine& engine, std::chrono::steady_clock::time_point began) {
  engine.pull_changes = false;
  engine.online = true;
  ++engine.feed_reads;
  engine.feed_read_began = began;
}

bool pair_has_base(Engine& engine, std::string_view pair_id, zunt::Status& error) {
  Result<bool> has = state::pair_has_base(engine.db, pair_id);
  if (!has) {
    error = std::unexpected(std::move(has.error()));
    return false;
  }
  return *has;
}

// A listing's store writes, committed in transactions of kRowsPerCommit rows: a listing of a
// million entries would otherwise commit a million times, and the commits cost more than the rows.
// Where a transaction can't start (another batch is open), each write commits on its own, as it
// would without one. A commit that fails may have lost rows, so the caller marks the pair listed
// only after `finish` succeeded. Leaving scope commits what an early return left open.
class ListingWrites {
 public:
  explicit ListingWrites(state::StateDb& db) : db_(db), open_(state::begin_batch(db).has_value()) {}
  ~ListingWrites() { (void)finish(); }
  ListingWrites(const ListingWrites&) = delete;
  ListingWrites& operator=(const ListingWrites&) = delete;

  // Counts one row written; a full transaction is committed and the next one started.
  zunt::Status row() {
    if (!open_ || ++rows_ < kRowsPerCommit) return {};
    if (zunt::Status s = finish(); !s) return s;
    open_ = state::begin_batch(db_).has_value();
    return {};
  }

  zunt::Status finish() {
    if (!open_) return {};
    open_ = false;
    rows_ = 0;
    return state::commit_batch(db_);
  }

 private:
  static constexpr size_t kRowsPerCommit = 4096;
  state::StateDb& db_;
  bool open_;
  size_t rows_ = 0;
};

// The meta key that holds the id of the server folder a pair's files are synced with.
std::string folder_id_key(std::string_view pair_id) { return fmt::format("folder:{}", pair_id); }

// True when an id of the pair's server folder is recorded and differs from `id`.
bool recorded_folder_differs(Engine& engine, std::string_view pair_id, std::string_view id) {
  Result<std::optional<std::string>> recorded = state::get_meta(engine.db, folder_id_key(pair_id));
  return recorded && *recorded && **recorded != id;
}

}  // namespace

std::string enumerated_key(std::string_view pair_id) { return fmt::format("enumerated:{}", pair_id); }

bool local_folder_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);  // follows links, as the pair's root may be one
}

bool server_view_ready(Engine& engine, const PairRuntime& pair) {
  // A failed read counts as not listed: the pair is then listed again rather than planned.
  Result<std::optional<std::string>> listed = state::get_meta(engine.db, enumerated_key(pair.config.id));
  return listed && *listed && **listed == pair.config.remote_path;
}

asio::awaitable<zunt::Status> list_remote_folder(Engine& engine, size_t index) {
  const std::string pair_id = engine.pairs[index].config.id;
  const std::filesystem::path local_folder = engine.pairs[index].config.local_path;
  const std::string remote_path = engine.pairs[index].config.remote_path;

  if (!local_folder_exists(local_folder)) {
    engine.pairs[index].hold = Hold{HoldKind::LocalMissing};
    co_return zunt::Status{};
  }
  if (server_view_ready(engine, engine.pairs[index])) co_return zunt::Status{};

  zunt::Status base_error;
  const bool has_base = pair_has_base(engine, pair_id, base_error);
  if (!base_error) co_return base_error;

  // A cursor that can't be read is not replaced by the latest one: the changes behind it would be lost.
  Result<std::optional<std::string>> saved_cursor = state::get_meta(engine.db, kCursorKey);
  if (!saved_cursor) co_return std::unexpected(std::move(saved_cursor.error()));
  if (!*saved_cursor) {
    Result<std::string> cursor = co_await api::latest_cursor(engine.api);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));
    if (zunt::Status s = state::set_meta(engine.db, kCursorKey, *cursor); !s) co_return s;
  }

  Result<std::optional<model::Entry>> found = co_await api::stat_path(engine.api, remote_path);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Gone while the pair has a base, or another folder in its place: the user decides, unless their
  // word is being carried out.
  const bool decided = engine.pairs[index].missing_folder != MissingFolderChoice::None;
  model::Entry root;
  bool replaced = false;
  if (*found) {
    root = std::move(**found);
    replaced = has_base && !decided && recorded_folder_differs(engine, pair_id, root.id);
  } else {
    if (has_base && !decided) {
      hold_for_missing_folder(engine, engine.pairs[index]);
      co_return zunt::Status{};
    }
    Result<model::Entry> made = co_await api::ensure_folder(engine.api, remote_path);
    if (!made) co_return std::unexpected(std::move(made.error()));
    root = std::move(*made);
  }

  // The listing finds every unusable name again; one that is gone must not stay reported.
  if (zunt::Status s = state::clear_unusable_under(engine.db, pair_id, ""); !s) co_return s;
  if (zunt::Status s = state::remove_remote_under_path(engine.db, root.path); !s) co_return s;
  // Each batch of the listing is stored as it comes, so that a large listing is never held whole;
  // one that fails half-way leaves the pair unlisted, to be listed again from the start.
  api::ListingSink store = [&engine, &pair_id, &root](std::vector<model::Entry>& batch) -> zunt::Status {
    ListingWrites writes(engine.db);
    for (const model::Entry& entry : batch) {
      std::optional<std::string> rel = model::rel_of_server_path(root.path, entry.path);
      if (!rel) continue;  // not inside the listed folder: never stored
      if (!model::is_clean_rel(*rel)) {
        note_unusable_name(engine, pair_id, *rel, entry.id);
      } else if (Result<std::optional<std::string>> put = state::put_remote(engine.db, entry); !put) {
        return std::unexpected(std::move(put.error()));
      }
      if (zunt::Status s = writes.row(); !s) return s;
    }
    return writes.finish();
  };
  zunt::Status listed =
      co_await api::list_folder_into(engine.api, root.path, std::move(store), engine.options.listing);
  if (!listed) co_return listed;

  if (zunt::Status s = state::set_meta(engine.db, enumerated_key(pair_id), remote_path); !s) co_return s;
  if (replaced) {
    hold_for_missing_folder(engine, engine.pairs[index]);
  } else if (zunt::Status s = state::set_meta(engine.db, folder_id_key(pair_id), root.id); !s) {
    co_return s;
  }
  push_pending(engine.pairs[index], model::PendingPath{"", false});
  co_return zunt::Status{};
}

bool server_folder_replaced(Engine& engine, const PairRuntime& pair, const model::Entry& root) {
  const std::string key = folder_id_key(pair.config.id);
  Result<std::optional<std::string>> recorded = state::get_meta(engine.db, key);
  if (!recorded) return false;  // can't tell; the comparison reads the same store and fails
  if (*recorded == root.id) return false;
  if (*recorded) {
    zunt::Status base_error;
    if (pair_has_base(engine, pair.config.id, base_error)) return true;
    if (!base_error) return false;
  }
  // No base to lose, or no folder recorded yet (a pair listed before folders were): this one is the
  // pair's folder from now on. A failed write only means that it is recorded next time.
  (void)state::set_meta(engine.db, key, root.id);
  return false;
}

void queue_server_path(Engine& engine, std::string_view path, bool is_folder) {
  for (PairRuntime& pair : engine.pairs) {
    std::optional<std::string> rel = model::rel_of_server_path(pair.config.remote_path, path);
    if (!rel) continue;
    if (!rel->empty()) {
      push_pending(pair, model::PendingPath{std::move(*rel), !is_folder});
    } else if (Result<std::optional<model::Entry>> root =
                   state::remote_by_path(engine.db, pair.config.remote_path);
               root && !*root) {
      hold_for_missing_folder(engine, pair);
    }
  }
}

void hold_for_missing_folder(Engine& engine, PairRuntime& pair) {
  const bool held = pair.hold && pair.hold->kind == HoldKind::RemoteMissing;
  pair.hold = Hold{HoldKind::RemoteMissing};
  if (held) return;
  record_activity(
      engine, pair.config.id, "", ActivityKind::Info,
      fmt::format("Paused: {} is missing on the server. Restore it from this computer (restore {}), "
                  "or delete the files here too (allow-deletes {})?",
                  pair.config.remote_path, pair.config.id, pair.config.id));
}

asio::awaitable<zunt::Status> carry_out_missing_folder_word(Engine& engine, size_t index) {
  const std::string pair_id = engine.pairs[index].config.id;
  const MissingFolderChoice word = engine.pairs[index].missing_folder;
  if (word == MissingFolderChoice::None) co_return zunt::Status{};
  if (word == MissingFolderChoice::Restore) {
    // The base says that the server deleted these files; without it they go up again as new.
    if (zunt::Status s = state::forget_base_subtree(engine.db, pair_id, ""); !s) co_return s;
  }
  // Still missing, or back meanwhile, perhaps with items of another device: it is read again whole.
  if (zunt::Status s = state::delete_meta(engine.db, enumerated_key(pair_id)); !s) co_return s;
  if (zunt::Status s = co_await list_remote_folder(engine, index); !s) co_return s;
  if (!server_view_ready(engine, engine.pairs[index])) co_return zunt::Status{};
  engine.pairs[index].restoring_folder = word == MissingFolderChoice::Restore;
  engine.pairs[index].missing_folder = MissingFolderChoice::None;
  co_return zunt::Status{};
}

zunt::Status apply_feed_entry(Engine& engine, const model::Entry& entry) {
  const PairRuntime* holder = nullptr;
  std::optional<std::string> rel;
  for (const PairRuntime& pair : engine.pairs) {
    rel = model::rel_of_server_path(pair.config.remote_path, entry.path);
    if (rel) {
      holder = &pair;
      break;
    }
  }
  // A name that was unusable until now: its problem goes, and comes back below if the new name is
  // unusable too.
  Result<bool> was_unusable = state::clear_unusable_item(engine.db, entry.id);
  if (!was_unusable) return std::unexpected(std::move(was_unusable.error()));
  Result<std::optional<model::Entry>> found = state::remote_by_id(engine.db, entry.id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::optional<model::Entry>& stored = *found;

  if (holder != nullptr && model::is_clean_rel(*rel)) {
    // A folder that comes out from under an unusable name brings items the view never held, and the
    // feed names only the folder: the pair is listed again once the feed is read.
    if (*was_unusable && entry.is_dir()) {
      if (zunt::Status s = state::delete_meta(engine.db, enumerated_key(holder->config.id)); !s) return s;
    }
    if (stored && stored->path == entry.path && stored->mtime == entry.mtime && stored->size == entry.size &&
        stored->kind == entry.kind && stored->etag == entry.etag && stored->hash == entry.hash) {
      return {};
    }
    Result<std::optional<std::string>> old_path = state::put_remote(engine.db, entry);
    if (!old_path) return std::unexpected(std::move(old_path.error()));
    if (*old_path && **old_path != entry.path) {
      queue_server_path(engine, **old_path, entry.is_dir());
      queue_server_path(engine, entry.path, entry.is_dir());
    } else if (!(*old_path && entry.is_dir())) {
      queue_server_path(engine, entry.path, entry.is_dir());
    }
    return {};
  }

  // The item lies outside every pair, or under a name no local item can have: it leaves the view.
  if (holder != nullptr) note_unusable_name(engine, holder->config.id, *rel, entry.id);
  if (!stored) return {};
  Result<std::optional<std::string>> removed = state::remove_remote_item(engine.db, entry.id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) queue_server_path(engine, **removed, stored->is_dir());
  return {};
}

asio::awaitable<zunt::Status> read_change_feed(Engine& engine) {
  const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::vector<bool> ready(engine.pairs.size());
  for (size_t i = 0; i < engine.pairs.size(); ++i) {
    if (!server_view_ready(engine, engine.pairs[i])) {
      zunt::Status s = co_await list_remote_folder(engine, i);
      if (!s) co_return s;
    }
    ready[i] = server_view_ready(engine, engine.pairs[i]);
  }

  Result<std::optional<std::string>> saved = state::get_meta(engine.db, kCursorKey);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  std::optional<std::string> cursor = std::move(*saved);
  if (!cursor) co_return zunt::Status{};

  for (size_t pages = 0;; ++pages) {
    // A feed that says "more" without end would hold the pass for ever; the position saved so far
    // lets the next read go on from there.
    if (pages == engine.options.max_feed_pages) {
      co_return fail(fmt::format("the server's change feed did not end within {} pages", pages));
    }
    Result<api::ChangesResponse> page = co_await api::changes(engine.api, *cursor);
    if (!page) {
      if (api::http_status(page.error()) == 410) break;
      co_return std::unexpected(std::move(page.error()));
    }
    for (const model::Entry& entry : page->changes) {
      if (zunt::Status s = apply_feed_entry(engine, entry); !s) co_return s;
    }
    for (const std::string& id : page->deleted) {
      if (Result<bool> cleared = state::clear_unusable_item(engine.db, id); !cleared) {
        co_return std::unexpected(std::move(cleared.error()));
      }
      Result<std::optional<std::string>> removed = state::remove_remote_item(engine.db, id);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      if (*removed) queue_server_path(engine, **removed, true);
    }
    // A page that says more follows but hands back the position it was asked for would be asked
    // for again for ever.
    if (page->has_more && page->cursor == *cursor) {
      co_return fail(fmt::format("the server's change feed did not move on from position {}", *cursor));
    }
    *cursor = std::move(page->cursor);
    if (zunt::Status s = state::set_meta(engine.db, kCursorKey, *cursor); !s) co_return s;
    if (!page->has_more) {
      // The pairs the feed left to be listed again.
      for (size_t i = 0; i < engine.pairs.size(); ++i) {
        if (!ready[i] || server_view_ready(engine, engine.pairs[i])) continue;
        zunt::Status s = co_await list_remote_folder(engine, i);
        if (!s) co_return s;
      }
      note_feed_read(engine, began);
      co_return zunt::Status{};
    }
  }

  // The server no longer holds the history behind the cursor: read every pair's folder again.
  record_activity(engine, "", "", ActivityKind::Info,
                  "Re-reading the server folders (the change history was reset)");
  if (zunt::Status s = state::clear_remote(engine.db); !s) co_return s;
  for (const PairRuntime& pair : engine.pairs) {
    if (zunt::Status s = state::delete_meta(engine.db, enumerated_key(pair.config.id)); !s) co_return s;
  }
  if (zunt::Status s = state::delete_meta(engine.db, kCursorKey); !s) co_return s;
  for (size_t i = 0; i < engine.pairs.size(); ++i) {
    zunt::Status s = co_await list_remote_folder(engine, i);
    if (!s) co_return s;
  }
  note_feed_read(engine, began);
  co_return zunt::Status{};
}

}  // namespace zunt::engine
