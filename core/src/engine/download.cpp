// Finishing downloads and local copies.
#include "engine/download.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "api/api.hpp"
#include "engine/record.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

namespace {

// Takes a fully transferred partial file to its final place, and searches the database for a local
// file whose content can stand in for a download. Finishing runs in a fixed order: load the server
// row, accept or reject the content hash, stamp and measure the partial file, compare the target
// with the earlier scan, then trash, place and record. Each step returns early on failure, so the
// counters and the activity entry change only after the record is stored. The search trusts a
// recorded hash only while the file's size and mtime still match.
ActionOutcome failed(Error error) { return ActionOutcome::Failed{std::move(error)}; }
ActionOutcome problem(std::string_view text) { return ActionOutcome::Problem{std::string(text)}; }

// The label of a copy's source: its rel in the same pair, else the other pair's folder and rel.
std::string copy_label(const config::PairConfig& source_pair, std::string_view target_pair,
                       std::string_view rel) {
  if (source_pair.id == target_pair) return std::string(rel);
  // A source docs/a.txt under /data/B is shown as /data/B/docs/a.txt when the target belongs to
  // another pair.
  return fmt::format("{}/{}", source_pair.local_path.string(), rel);
}

}  // namespace

// With row hash A and downloaded hash B, ETag 2 on both sides is rejected. If the row is already
// at ETag 3, the hashes describe different versions and prove nothing, so the download is
// accepted.
bool download_accepted(const model::Entry& row, std::string_view etag, std::string_view hash) {
  return !(row.hash && *row.hash != hash && etag == row.etag);
}

// Strings, pair and result are taken by value so they live in the coroutine frame across the
// server request; engine and comparison are references and must outlive it.
asio::awaitable<ActionOutcome> finish_download(Engine& engine, config::PairConfig pair, std::string rel,
                                               std::string item_id, const LocalComparison& comparison,
                                               bool trash_old, TransferOutcome::Downloaded result) {
  Result<std::optional<model::Entry>> found = state::remote_by_id(engine.db, item_id);
  if (!found) co_return failed(std::move(found.error()));
  if (!*found) co_return failed(Error("unknown server item"));
  std::optional<model::Entry> row = std::move(*found);
  Result<std::filesystem::path> target_path = model::local_path(pair.local_path, rel);
  if (!target_path) co_return failed(std::move(target_path.error()));
  Result<std::filesystem::path> part_path = localfs::part_path(pair.local_path, rel);
  if (!part_path) co_return failed(std::move(part_path.error()));
  const std::filesystem::path& target = *target_path;
  const std::filesystem::path& part = *part_path;

  if (!result.etag.empty() && result.etag != row->etag) {
    // When the server returns no item, the old row stays, and its differing ETag makes the hash
    // check below pass.
    Result<std::optional<model::Entry>> fresh = co_await api::get_item(engine.api, item_id);
    if (!fresh) co_return failed(std::move(fresh.error()));
    if (*fresh) {
      // Stored only where its path can name a local item; either way it describes the version.
      std::optional<std::string> fresh_rel = model::rel_of_server_path(pair.remote_path, (*fresh)->path);
      if (fresh_rel && model::is_clean_rel(*fresh_rel)) {
        Result<std::optional<std::string>> put = state::put_remote(engine.db, **fresh);
        if (!put) co_return failed(std::move(put.error()));
      }
      row = std::move(**fresh);
    }
  }

  if (!download_accepted(*row, result.etag, result.hash)) {
    (void)localfs::drop_part(pair.local_path, rel);  // the next attempt starts over either way
    co_return problem(kChecksumMismatch);
  }

  // The mtime must be set before the metadata is read, because that reading is what gets recorded
  // as the synced state. Reading the partial file rather than the placed target keeps a later edit
  // out of the record.
  if (zunt::Status s = localfs::set_mtime(part, row->mtime); !s) co_return failed(std::move(s.error()));
  Result<LocalMeta> placed = read_local_meta(part);
  if (!placed) co_return failed(std::move(placed.error()));

  const model::LocalEntry* seen = find_local_entry(comparison, rel);
  // Compared only after the server request, since the file may change during that wait. Nothing
  // suspends between here and the placement, so no other coroutine on the main task runs in
  // between.
  Result<LocalMeta> now = read_local_meta(target);
  if (seen != nullptr && !now) co_return problem(kDeletedWhileDownloading);
  if (seen != nullptr && (now->size != seen->size || now->mtime != seen->mtime)) {
    co_return problem(kChangedWhileDownloading);
  }
  if (seen == nullptr && now) co_return problem(kCreatedWhileDownloading);

  std::error_code ec;
  if (trash_old && std::filesystem::exists(target, ec)) {
    zunt::Status trashed =
        ctx_moving_old_to_trash(localfs::move_to_trash(engine.options.trash_dir, pair.local_path, rel), rel);
    if (!trashed) co_return failed(std::move(trashed.error()));
  }
  if (zunt::Status s = ctx_replacing(localfs::place_part(pair.local_path, rel), rel); !s) {
    co_return failed(std::move(s.error()));
  }

  // The record must name the version actually written: with the row at ETag 3 and a download of
  // ETag 2, 2 is stored.
  if (!result.etag.empty()) row->etag = result.etag;
  if (zunt::Status s = record_synced_file(engine, pair, rel, *row, result.hash, *placed); !s) {
    co_return failed(std::move(s.error()));
  }

  if (result.copied_from) {
    ++engine.copies;
    record_activity(engine, pair.id, rel, ActivityKind::Down,
                    fmt::format("Copied from {} on this computer", *result.copied_from));
  } else {
    ++engine.downloads;
    record_activity(engine, pair.id, rel, ActivityKind::Down,
                    seen != nullptr ? "Downloaded changes" : "Downloaded");
  }
  co_return ActionOutcome::Done{};
}

std::optional<LocalCopy> find_local_copy(Engine& engine, std::string_view pair_id, std::string_view rel,
                                         const model::Entry& row) {
  if (!row.hash || row.size < kLocalCopyMinSize) return std::nullopt;
  for (const model::CopyCandidate& c : state::local_with_hash(engine.db, *row.hash)) {
    if (static_cast<uint64_t>(c.size) != row.size) continue;
    // The target can't serve as its own source.
    if (c.pair == pair_id && c.rel == rel) continue;
    const PairRuntime* source_pair = nullptr;
    for (const PairRuntime& p : engine.pairs) {
      if (p.config.id == c.pair) {
        source_pair = &p;
        break;
      }
    }
    // Skips records whose pair is no longer configured, and an empty rel, which would name the
    // pair's folder itself.
    if (source_pair == nullptr || !model::is_clean_rel(c.rel) || c.rel.empty()) continue;
    Result<std::filesystem::path> source_path = model::local_path(source_pair->config.local_path, c.rel);
    if (!source_path) continue;
    const std::filesystem::path& source = *source_path;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // links, folders, devices
    Result<LocalMeta> meta = read_local_meta(source);
    // The content isn't hashed again; an mtime differing from the recorded one rules the candidate
    // out, even if its bytes are unchanged.
    if (!meta || meta->size != row.size || meta->mtime != c.mtime) continue;
    return LocalCopy{source, copy_label(source_pair->config, pair_id, c.rel), *row.hash};
  }
  return std::nullopt;
}

}  // namespace zunt::engine
