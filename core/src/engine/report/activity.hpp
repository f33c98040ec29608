// The activity list: a short history for people of what the engine did (uploads, downloads,
// renames, deletions, conflicts, failures and notes). Each entry is also logged at level info and
// the newest ones are shown in status.json. It lives in memory only and belongs to the main task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "engine/engine.hpp"

namespace zunt::engine {

// "info", "error", "up", "down", "move", "delete", "trash" or "conflict".
std::string_view to_word(ActivityKind kind);

inline constexpr size_t kActivityLimit = 200;

// Logs the entry at level info (target zunt_sync_core::engine, fields pair, rel and kind), stamps
// it now and puts it at the front of `list`, dropping the oldest beyond kActivityLimit.
void push_activity(std::deque<Activity>& list, std::string_view pair, std::string_view rel, ActivityKind kind,
                   std::string text);

}  // namespace zunt::engine
