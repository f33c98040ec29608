/*
 * Names activity kinds and records one activity in two places, the log and the in-memory list. The
 * log gets the kind as its word from to_word, the list keeps the enum value.
 */
#include "engine/report/activity.hpp"

#include "base/log.hpp"
#include "localfs/localfs.hpp"

namespace zunt::engine {

std::string_view to_word(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::Info:
      return "info";
    case ActivityKind::Error:
      return "error";
    case ActivityKind::Up:
      return "up";
    case ActivityKind::Down:
      return "down";
    case ActivityKind::Move:
      return "move";
    case ActivityKind::Delete:
      return "delete";
    case ActivityKind::Trash:
      return "trash";
    case ActivityKind::Conflict:
      return "conflict";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // about a kind missing above.
  return "info";
}

void push_activity(std::deque<Activity>& list, std::string_view pair, std::string_view rel, ActivityKind kind,
                   std::string text) {
  // Logging has to come before the list entry, which moves `text` away.
  log::event("zunt_sync_core::engine", log::Level::info, text,
             {{"pair", pair}, {"rel", rel}, {"kind", to_word(kind)}});
  list.push_front(Activity{.at = localfs::now_ms(),
                           .pair = std::string(pair),
                           .rel = std::string(rel),
                           .kind = kind,
                           .text = std::move(text)});
  while (list.size() > kActivityLimit) list.pop_back();
}

}  // namespace zunt::engine
