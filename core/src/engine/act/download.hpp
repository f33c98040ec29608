// Finishing a download or a local copy: the partial file beside the target is checked against the
// server's hash and put in place only while the local file is as change detection saw it; and the
// search for a local file that already holds a download's content.
//
// Both run on the engine's main task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "engine/sync/context.hpp"
#include "engine/transfer/jobs.hpp"
#include "model/model.hpp"

namespace zunt::engine {

// Files smaller than this are always downloaded, never copied from this computer.
inline constexpr uint64_t kLocalCopyMinSize = 65'536;

// The problem of downloaded content of `hash` and `size` bytes that `row` does not list, or none
// when it does: the content must have the row's hash when the row has one (ChecksumMismatch), else
// its size (SizeMismatch). No header of the answer stands in for either.
std::optional<ProblemReason> download_mismatch(const model::Entry& row, std::string_view hash, uint64_t size);

// Puts the downloaded (or copied) partial file of `rel` in place and records it. The server row of
// `item_id` is refreshed once when the download's ETag is another, or else when the content does
// not match it; content that the row, refreshed or not, does not list is dropped as a failed
// download ("the download didn't match the server's checksum", or "...the file's size on the
// server" without a hash). The local file must be as the comparison saw it (else
// "deleted/changed/created here while downloading", the partial file kept); with `trash_old`, an
// existing local file goes to the trash first. The partial file's time is set, and its metadata
// taken, through a descriptor opened beneath the pair's folder.
boost::asio::awaitable<ActionOutcome> finish_download(PairSync& sync, std::string rel, std::string item_id,
                                                      const LocalComparison& comparison, bool trash_old,
                                                      TransferOutcome::Downloaded result);

// Removes the partial files of `pair` that no download can resume any more: those `found` in the
// folders a sync scanned, and those of the paths of its `scope`. A partial file is kept only while
// the server view lists a file at its target's rel, in the version the partial file was begun for,
// that the base does not hold yet (a two-way pair's download of it still to come). Runs on the
// main task at the end of a pair's sync, when no transfer of the pair runs.
void drop_unneeded_parts(PairSync& sync, const std::vector<model::PendingPath>& scope,
                         const std::vector<std::string>& found);

// A local file of some configured pair that holds the content of server item `row` (at least
// kLocalCopyMinSize bytes, with a hash), checked by its recorded size and time; none when there is
// none or on any error.
std::optional<LocalCopy> find_local_copy(PairSync& sync, std::string_view rel, const model::Entry& row);

}  // namespace zunt::engine
