// Carrying out one planned action on the main task: the server calls, the local file operations
// (all beneath the pair's folder, never through a link, never replacing what a rename must not),
// the rows and the activity note. Every failure becomes the action's outcome.
//
// Private to the engine module.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {

struct PairSync;

boost::asio::awaitable<ActionOutcome> execute_action(PairSync& sync, planner::Action action,
                                                     const LocalComparison& comparison);

// Makes sure every folder along the parent rel `parent` exists on the server, creating the missing
// ones from the top, recording them in the server view, and in the base where the local folder exists.
boost::asio::awaitable<zunt::Status> ensure_remote_parents(PairSync& sync, std::string parent);

}  // namespace zunt::engine
