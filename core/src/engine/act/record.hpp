// The shared finishing steps of carried-out actions: the base and server rows written once a
// server item and a local item agree, the server's name taken over, the small checks made just
// before an upload, and the plain-word contexts put over local file errors.
//
// Everything here runs on the engine's main task, which owns the store; nothing retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "engine/sync/context.hpp"
#include "model/model.hpp"

namespace zunt::engine {

// The size and modification time of a local file, as a scan reports them.
struct LocalMeta {
  uint64_t size = 0;
  int64_t mtime = 0;  // milliseconds since 1970, 0 before
  bool is_dir = false;
  bool operator==(const LocalMeta&) const = default;
};

// The metadata of the item at `rel` of the pair folder `root` itself (a link is not followed),
// looked up beneath `root` without passing through a link on the way.
[[nodiscard]] Result<LocalMeta> read_local_meta(const std::filesystem::path& root, std::string_view rel);

// The pass index: the local entry or base row of `rel` in the comparison, or null.
const model::LocalEntry* find_local_entry(const LocalComparison& comparison, std::string_view rel);
const model::BaseRow* find_base_row(const LocalComparison& comparison, std::string_view rel);

// Stores the base row of a synced folder at `rel`: the server item's id and etag, the local
// folder's identity, no conflict, not local-only.
[[nodiscard]] zunt::Status record_base_row(PairSync& sync, std::string_view rel, const model::Entry& item);

// Stores the base row of a synced file at `rel` from the local file's current metadata, with the
// server item's id and etag and `hash`, and drops the path's cached hash. When `compared` is given
// (the size and time the content was known at) and the file no longer has them, the file changed
// after its content was taken: the row keeps `compared`, so that the next pass sees the change,
// and the path is queued. Fails, writing nothing, when the local file can't be read.
[[nodiscard]] zunt::Status record_synced_file(PairSync& sync, std::string_view rel, const model::Entry& item,
                                              const std::string& hash,
                                              std::optional<LocalMeta> compared = std::nullopt);

// A folder the server made or already had: stored in the server view and the base, and the local
// folder renamed when the server gave it another name.
[[nodiscard]] zunt::Status adopt_server_item(PairSync& sync, std::string_view rel, const model::Entry& item);

// The server stored the item at `rel` as `server_name`: the local item takes that name (byte
// comparison), its base rows move along, and a "move" note says so. A name that could not name a
// local item is refused.
[[nodiscard]] zunt::Status apply_server_name(PairSync& sync, std::string_view rel,
                                             std::string_view server_name);

// Both sides already hold item `item_id` at `rel`: records it. A file's hash is the first known of
// the local entry's, the server row's, the base row's; only when none is known is the file read.
[[nodiscard]] zunt::Status record_identical_item(PairSync& sync, std::string_view rel,
                                                 std::string_view item_id, const LocalComparison& comparison);

// After an upload: forgets the stored session, stores the item in the server view and the base
// (keeping the uploaded size and time, and queueing the path, when the file changed since), counts
// it, takes over the server's name and notes "Uploaded", "Uploaded changes" or the copied form.
[[nodiscard]] zunt::Status record_upload(PairSync& sync, std::string_view rel, bool replaced,
                                         const TransferOutcome::Uploaded& uploaded);

// Just before an upload: the file's current metadata, or why it can't go: Vanished,
// ChangedWhileSyncing (size or time differ from the comparison's entry), or the file is busy.
std::expected<LocalMeta, ProblemReason> recheck_local_file(const config::PairConfig& pair,
                                                           std::string_view rel,
                                                           const LocalComparison& comparison);

// The outcome of an upload start's error (a server-side copy, a one-request upload, a session's
// creation): 412 runs the upload again inline; 409 and 422 are problems with the server's message,
// 404 "the folder is missing on the server", both asking for the server's changes; any other error
// stays an error.
[[nodiscard]] Result<TransferOutcome> start_error_outcome(const Error& error);

// Contexts over a local file error; a success passes through.
[[nodiscard]] zunt::Status ctx_replacing(zunt::Status result, std::string_view what);
[[nodiscard]] zunt::Status ctx_moving_old_to_trash(zunt::Status result, std::string_view what);
[[nodiscard]] zunt::Status ctx_renaming(zunt::Status result, std::string_view from, std::string_view to);
[[nodiscard]] zunt::Status ctx_moving_to_trash(zunt::Status result, std::string_view what);

// ---- the settle batch ----
//
// Settled actions share one write batch: a commit costs far more than the few rows an action
// writes, and a sync of many small files would spend most of its processor time committing. The
// batch is committed once it holds kMaxSettledPerCommit results or has been open for
// kSettleBatchWindow, before anything that may wait on the network or the disk's slow paths or
// begin a batch of its own (a side pass, an inline action other than a store-only one, a finishing
// step that asks the server), and when the plan's actions end. A crash loses at most the records
// of the open batch: work done on both sides, which the next sync finds so and records then.

inline constexpr size_t kMaxSettledPerCommit = 256;
inline constexpr std::chrono::milliseconds kSettleBatchWindow{100};

// Opens the batch unless it is open; one that can't start leaves each write committing on its own.
void join_settle_batch(state::StateDb& db, SettleBatch& batch);
// Counts a result settled while the batch is open, and commits the batch once it is full or old.
[[nodiscard]] zunt::Status settled_into_batch(state::StateDb& db, SettleBatch& batch);
// Commits the open batch, if any. Fails when the commit fails; the batch's records are then gone.
[[nodiscard]] zunt::Status commit_settle_batch(state::StateDb& db, SettleBatch& batch);
// When the open batch is to be committed by its age; none while no batch is open.
std::optional<std::chrono::steady_clock::time_point> settle_batch_due(const SettleBatch& batch);

}  // namespace zunt::engine
