// Finishing downloads and local copies, and clearing away partial files no download needs.
#include "engine/act/download.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <utility>

#include "api/api.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "engine/act/record.hpp"
#include "engine/transfer/jobs.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zunt_sync_core::engine";

ActionOutcome failed(Error error) { return ActionOutcome::Failed{std::move(error)}; }
ActionOutcome problem(ProblemReason reason) { return ActionOutcome::Problem{reason}; }

// The label of a copy's source: its rel in the same pair, else the other pair's folder and rel.
std::string copy_label(const config::PairConfig& source_pair, std::string_view target_pair,
                       std::string_view rel) {
  if (source_pair.id == target_pair) return std::string(rel);
  return fmt::format("{}/{}", base::path_to_lossy_utf8(source_pair.local_path), rel);
}

// Asks the server for item `item_id` once and, when it answers, puts what it says in `row`'s place
// (stored where its path can name an item of the pair). No item (404) keeps `row`.
asio::awaitable<zunt::Status> refresh_row(PairSync& sync, const std::string& item_id, model::Entry& row) {
  Result<std::optional<model::Entry>> fresh = co_await api::get_item(sync.api, item_id);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  if (!*fresh) co_return zunt::Status{};
  // Stored only where its path can name a local item; either way it describes the version.
  std::optional<std::string> fresh_rel = model::rel_of_server_path(sync.pair.remote_path, (*fresh)->path);
  if (fresh_rel && model::is_clean_rel(*fresh_rel)) {
    Result<std::optional<std::string>> put = state::put_remote(sync.db, **fresh);
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  row = std::move(**fresh);
  co_return zunt::Status{};
}

// True while a download of `owner` in `pair` could still resume the partial file `part`: the
// server view lists a file there in the version the partial file was begun for, which the base
// does not hold yet. A store that can't be read keeps the file for a later look.
bool part_needed(PairSync& sync, const std::string& owner, const std::string& part) {
  if (sync.pair.mode == model::Mode::Backup) return false;  // a backup pair downloads nothing
  const std::optional<std::string> version = api::part_version(sync.pair.local_path, part);
  if (!version) return false;
  Result<std::optional<model::Entry>> row =
      state::remote_by_path(sync.db, model::server_path(sync.pair.remote_path, owner));
  if (!row) return true;
  if (!*row || (*row)->is_dir() || api::normalize_etag((*row)->etag) != *version) return false;
  Result<std::optional<model::BaseRow>> base = state::base_row(sync.db, sync.pair.id, owner);
  if (!base) return true;
  return !(*base && (*base)->item_id == (*row)->id && (*base)->etag == (*row)->etag);
}

}  // namespace

std::optional<ProblemReason> download_mismatch(const model::Entry& row, std::string_view hash,
                                               uint64_t size) {
  if (row.hash) return *row.hash == hash ? std::nullopt : std::optional(ProblemReason::ChecksumMismatch);
  return row.size == size ? std::nullopt : std::optional(ProblemReason::SizeMismatch);
}

asio::awaitable<ActionOutcome> finish_download(PairSync& sync, std::string rel, std::string item_id,
                                               const LocalComparison& comparison, bool trash_old,
                                               TransferOutcome::Downloaded result) {
  Result<std::optional<model::Entry>> found = state::remote_by_id(sync.db, item_id);
  if (!found) co_return failed(std::move(found.error()));
  if (!*found) co_return failed(Error("unknown server item"));
  model::Entry row = std::move(**found);
  if (Result<std::filesystem::path> target = model::local_path(sync.pair.local_path, rel); !target) {
    co_return failed(std::move(target.error()));
  }
  const std::string part = localfs::part_rel(rel);

  // Another version than the row's was sent: the server is asked what it holds now.
  bool refreshed = false;
  if (!result.etag.empty() && result.etag != row.etag) {
    if (zunt::Status s = co_await refresh_row(sync, item_id, row); !s) co_return failed(std::move(s.error()));
    refreshed = true;
  }
  // Only content the row lists goes in place, whatever the answer's headers said: anything else is
  // checked once more against what the server holds now, and else dropped as a failed download.
  Result<localfs::ItemStat> got = localfs::stat_item(sync.pair.local_path, part);
  if (!got) co_return failed(std::move(got.error()));
  std::optional<ProblemReason> mismatch = download_mismatch(row, result.hash, got->size);
  if (mismatch && !refreshed) {
    if (zunt::Status s = co_await refresh_row(sync, item_id, row); !s) co_return failed(std::move(s.error()));
    mismatch = download_mismatch(row, result.hash, got->size);
  }
  if (mismatch) {
    (void)localfs::drop_part(sync.pair.local_path, rel);  // the next attempt starts over either way
    co_return problem(*mismatch);
  }

  Result<localfs::ItemStat> placed = localfs::set_mtime(sync.pair.local_path, part, row.mtime);
  if (!placed) co_return failed(std::move(placed.error()));

  const model::LocalEntry* seen = find_local_entry(comparison, rel);
  Result<LocalMeta> now = read_local_meta(sync.pair.local_path, rel);
  if (seen != nullptr && !now) co_return problem(ProblemReason::DeletedWhileDownloading);
  if (seen != nullptr && (now->size != seen->size || now->mtime != seen->mtime)) {
    co_return problem(ProblemReason::ChangedWhileDownloading);
  }
  if (seen == nullptr && now) co_return problem(ProblemReason::CreatedWhileDownloading);

  if (trash_old && now) {
    zunt::Status trashed = ctx_moving_old_to_trash(
        localfs::move_to_trash(sync.options.trash_dir, sync.pair.local_path, rel), rel);
    if (!trashed) co_return failed(std::move(trashed.error()));
  }
  if (zunt::Status s = ctx_replacing(localfs::place_part(sync.pair.local_path, rel), rel); !s) {
    co_return failed(std::move(s.error()));
  }

  if (!result.etag.empty()) row.etag = result.etag;
  const LocalMeta placed_meta{placed->size, placed->mtime, false};
  if (zunt::Status s = record_synced_file(sync, rel, row, result.hash, placed_meta); !s) {
    co_return failed(std::move(s.error()));
  }

  if (result.copied_from) {
    ++sync.copies;
    record_activity(sync, sync.pair.id, rel, ActivityKind::Down,
                    fmt::format("Copied from {} on this computer", *result.copied_from));
  } else {
    ++sync.downloads;
    record_activity(sync, sync.pair.id, rel, ActivityKind::Down,
                    seen != nullptr ? "Downloaded changes" : "Downloaded");
  }
  co_return ActionOutcome::Done{};
}

void drop_unneeded_parts(PairSync& sync, const std::vector<model::PendingPath>& scope,
                         const std::vector<std::string>& found) {
  std::set<std::string> parts(found.begin(), found.end());
  // A path gone from the folder leaves no listing behind: its partial files are looked for by name.
  for (const model::PendingPath& path : scope) {
    if (path.rel.empty() || !model::is_clean_rel(path.rel)) continue;
    for (const std::string& owner : {path.rel, compare_rel(path.rel)}) {
      std::string part = localfs::part_rel(owner);
      if (Result<localfs::ItemStat> st = localfs::stat_item(sync.pair.local_path, part); st && st->is_file) {
        parts.insert(std::move(part));
      }
    }
  }
  for (const std::string& part : parts) {
    const std::optional<std::string> owner = localfs::part_owner(part);
    if (!owner || !model::is_clean_rel(*owner) || part_needed(sync, *owner, part)) continue;
    if (zunt::Status s = localfs::drop_part(sync.pair.local_path, *owner); !s) {
      log::debug(kTarget, "couldn't remove the partial file {}: {}", log::escape(part),
                 s.error().to_string());
    }
  }
}

std::optional<LocalCopy> find_local_copy(PairSync& sync, std::string_view rel, const model::Entry& row) {
  if (!row.hash || row.size < kLocalCopyMinSize) return std::nullopt;
  for (const model::CopyCandidate& c : state::local_with_hash(sync.db, *row.hash)) {
    if (static_cast<uint64_t>(c.size) != row.size) continue;
    if (c.pair == sync.pair.id && c.rel == rel) continue;
    const PairRuntime* source_pair = nullptr;
    for (const PairRuntime& p : sync.pairs) {
      if (p.config.id == c.pair) {
        source_pair = &p;
        break;
      }
    }
    if (source_pair == nullptr || !model::is_clean_rel(c.rel) || c.rel.empty()) continue;
    // Looked at beneath its pair's folder: links, folders and devices are no candidates.
    Result<localfs::ItemStat> st = localfs::stat_item(source_pair->config.local_path, c.rel);
    if (!st || !st->is_file || st->size != row.size || st->mtime != c.mtime) continue;
    return LocalCopy{.source_root = source_pair->config.local_path,
                     .source = c.rel,
                     .label = copy_label(source_pair->config, sync.pair.id, c.rel),
                     .hash = *row.hash};
  }
  return std::nullopt;
}

}  // namespace zunt::engine
