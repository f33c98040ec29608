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

#include "config/config.hpp"
#include "engine/engine_state.hpp"
#include "engine/outcome.hpp"
#include "engine/scope.hpp"
#include "model/model.hpp"

namespace zunt::engine {

inline constexpr std::string_view kChecksumMismatch = "the download didn't match the server's checksum";
inline constexpr std::string_view kDeletedWhileDownloading = "deleted here while downloading";
inline constexpr std::string_view kChangedWhileDownloading = "changed here while downloading";
inline constexpr std::string_view kCreatedWhileDownloading = "created here while downloading";

// Files smaller than this are always downloaded, never copied from this computer.
inline constexpr uint64_t kLocalCopyMinSize = 65'536;

// Whether a download of `etag` with content `hash` is the content that `row` describes: rejected
// only when the row has a hash, it differs, and the row describes the very version downloaded.
bool download_accepted(const model::Entry& row, std::string_view etag, std::string_view hash);

// Puts the downloaded (or copied) partial file of `rel` in place and records it. The server row of
// `item_id` is refreshed once when the download's ETag is another; the content must match the
// row's hash when the row describes that version; the local file must be as the comparison saw it
// (else "deleted/changed/created here while downloading", the partial file kept); with
// `trash_old`, an existing local file goes to the trash first.
boost::asio::awaitable<ActionOutcome> finish_download(Engine& engine, config::PairConfig pair,
                                                      std::string rel, std::string item_id,
                                                      const LocalComparison& comparison, bool trash_old,
                                                      TransferOutcome::Downloaded result);

// A local file of some configured pair that holds the content of server item `row` (at least
// kLocalCopyMinSize bytes, with a hash), checked by its recorded size and time; none when there is
// none or on any error.
std::optional<LocalCopy> find_local_copy(Engine& engine, std::string_view pair_id, std::string_view rel,
                                         const model::Entry& row);

}  // namespace zunt::engine
