// The activity list: a short history for people of what the engine did (uploads, downloads,
// renames, deletions, conflicts, failures and notes). Each entry is also logged at level info and
// the newest ones are shown in status.json. It lives in memory only and belongs to the main task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace zunt::engine {

struct Engine;

enum class ActivityKind {
  Info,      // notes: a path waiting, going offline, a held pair, ...
  Error,     // a failure, with its whole chain of causes
  Up,        // a finished upload
  Down,      // a finished download or local copy
  Move,      // a rename or move on either side
  Delete,    // an item deleted on the server
  Trash,     // a local item moved to the Recycle Bin or the trash folder
  Conflict,  // a conflict reported to the server
};

// "info", "error", "up", "down", "move", "delete", "trash" or "conflict".
std::string_view to_word(ActivityKind kind);

// One entry; fields in the order status.json shows them.
struct Activity {
  int64_t at = 0;    // wall-clock milliseconds since 1970 (0 before 1970)
  std::string pair;  // empty when the entry concerns no pair
  std::string rel;   // empty for the pair as a whole or when there is no pair
  ActivityKind kind = ActivityKind::Info;
  std::string text;
  bool operator==(const Activity&) const = default;
};

inline constexpr size_t kActivityLimit = 200;

// Logs the entry at level info (target zunt_sync_core::engine, fields pair, rel and kind), stamps
// it now and puts it at the front of `list`, dropping the oldest beyond kActivityLimit.
void push_activity(std::deque<Activity>& list, std::string_view pair, std::string_view rel, ActivityKind kind,
                   std::string text);

// push_activity on the engine's list. Changes nothing else: neither status.json nor the status.
void record_activity(Engine& engine, std::string_view pair, std::string_view rel, ActivityKind kind,
                     std::string text);

}  // namespace zunt::engine
