// Conflicts: a file changed here and on the server to different contents is reported to the
// server with the upload session that holds this computer's version, and left alone until the
// user's resolution arrives and is applied to its base row (loop/resolutions.cpp).
//
// Runs on the engine's main task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "engine/sync/context.hpp"

namespace zunt::engine {

inline constexpr std::string_view kConflictReported = "Changed here and on the server: resolve it in Zunt";

// Reports the conflict of `item_id` at `rel` with upload session `upload_id`, forgets the stored
// session and marks the base row (a new one when there is none) with the server's conflict id.
boost::asio::awaitable<ActionOutcome> report_conflict(PairSync& sync, std::string rel, std::string item_id,
                                                      std::string upload_id,
                                                      const LocalComparison& comparison);

}  // namespace zunt::engine
