// The server view's upkeep: full listings of a pair's server folder and the change feed, which
// keep table `remote` in step with the server, and the routing of changed server paths to the
// pairs that hold them.
//
// Everything here runs on the engine's main task, which owns the store; errors come back as the
// store or the API client gave them, without a context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/engine_state.hpp"
#include "model/model.hpp"

namespace zunt::engine {

// The meta key of the change feed's position.
inline constexpr std::string_view kCursorKey = "cursor";
// The meta key that holds the server folder of a pair's last full listing.
std::string enumerated_key(std::string_view pair_id);

// The problem text of a server item whose name can't name anything on this computer. Such a problem
// stays until the item is renamed or deleted, or a listing no longer finds it.
inline constexpr std::string_view kUnusableServerName =
    "the server's name for it can't be used on this computer";

// True when a pair's local folder is there: it reads as a folder, links followed.
bool local_folder_exists(const std::filesystem::path& folder);

// True when the pair's server view is complete for its configured server folder: its last full
// listing was of that folder and finished. A pair whose view is missing or being re-read must not
// be planned: a half-read view would look like items deleted on the server.
bool server_view_ready(Engine& engine, const PairRuntime& pair);

// Lists the server folder of the pair at `index` in full and replaces its rows, unless the local
// folder is missing (held), the listing is up to date, or the server folder is gone while the pair
// has a base (held). A listed pair gets its whole-pair marker queued; it is held when another
// folder took the place of the one its base was synced with (see server_folder_replaced).
boost::asio::awaitable<zunt::Status> list_remote_folder(Engine& engine, size_t index);

// Lists every pair that needs it, then reads the change feed from the saved cursor to its end,
// page by page, saving the cursor after each, and lists again the pairs the feed left unlisted. A
// reset of the server's history lists every pair again. Once the feed was read to its end, clears
// `pull_changes`, sets `online` and counts the read in `feed_reads` and `feed_read_began`.
boost::asio::awaitable<zunt::Status> read_change_feed(Engine& engine);

// Applies one changed item of a feed page to the server view and queues the paths it touched. The
// problem of an item whose name was unusable goes first; a folder that comes out from under such a
// name leaves its pair to be listed again, since the items inside it were never read.
zunt::Status apply_feed_entry(Engine& engine, const model::Entry& entry);

// Queues `path` on every pair whose server folder holds it (not the folder itself: a pair whose
// server folder is no longer in the view is held instead).
void queue_server_path(Engine& engine, std::string_view path, bool is_folder);

// True when the pair's server folder `root` (its row in the view) is not the folder the pair's
// files were synced with: that one was deleted or moved away and another took its place, which
// counts as missing rather than as every item deleted on the server. A pair without a base, or
// with no folder recorded yet, takes `root` as its folder.
bool server_folder_replaced(Engine& engine, const PairRuntime& pair, const model::Entry& root);

// Holds the pair because its server folder is missing; the first time, a note says so and what the
// user can do about it.
void hold_for_missing_folder(Engine& engine, PairRuntime& pair);

// Carries out the user's word on the missing server folder of the pair at `index`: for "restore",
// the pair's base goes, so that its files go up again as in a first sync; either way the folder is
// looked up and listed again, and made again (empty) when it is still missing. The pair then syncs
// as usual, with the deletion taken here for "allow-deletes". The word stays while the pair's local
// folder is missing, and when a step fails.
boost::asio::awaitable<zunt::Status> carry_out_missing_folder_word(Engine& engine, size_t index);

}  // namespace zunt::engine
