// A file changed here and on the server: either both sides turn out to hold the same content, or
// this computer's version goes up into an upload session that stays open and the conflict is
// reported with it. The client never settles a conflict by itself.
//
// Private to the engine module. Both run on the main task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "model/model.hpp"

namespace zunt::engine {

struct PairSync;

// Sent as the session's ifMatch when no base etag is at hand.
inline constexpr std::string_view kConflictIfMatch = "zunt-sync-conflict";

// Stores the server's entry, then records the file as synced when this computer's content has the
// server's hash, or else sends a conflict copy.
boost::asio::awaitable<ActionOutcome> settle_comparison(PairSync& sync, std::string rel, std::string item_id,
                                                        model::Entry entry, std::string server_hash,
                                                        const LocalComparison& comparison);

// Uploads this computer's version into a session left open and reports the conflict with it.
boost::asio::awaitable<ActionOutcome> upload_conflict_copy(PairSync& sync, std::string rel,
                                                           std::string item_id,
                                                           const LocalComparison& comparison);

}  // namespace zunt::engine
