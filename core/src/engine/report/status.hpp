// What the engine publishes about itself: the Status record that the status channel holds and
// status.json shows, how it is summarised from the engine, and how the file is written.
//
// Everything taking an Engine runs on the main task. The status channel may have receivers on
// other tasks (the device report); every change of its value wakes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "model/model.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

struct Engine;

std::string_view to_word(OverallState state);
std::string_view to_word(PairState state);

inline constexpr size_t kStatusActivity = 50;

using StatusTx = rt::LatestSender<Status>;
using StatusRx = rt::LatestReceiver<Status>;

// The channel's first value: "starting", everything empty, zero or false.
Status initial_status();

// Why an engine that is not online stopped using the server: the network (the server could not be
// reached; or it refused the token, and the engine is signed out), the server itself (it answered
// with an error), or anything else (the store, a server whose listing or change feed never ends).
enum class Fault { Network, Server, Other };
// The fault of an error that took the engine offline: `Network` when the chain holds a network
// error or a refused token anywhere, else `Server` when its first `api::ApiError` is the server's
// answer, else `Other`.
Fault fault_of(const Error& cause);
// The detail of an engine that is not online because of `cause`: none when the network is at
// fault, so that the state stays "Can't reach the server"; else "Server error: {}" or
// "Can't sync: {}" with the cause's chain.
std::optional<std::string> fault_detail(const Error& cause);
// The activity noted when the engine goes offline because of `cause`: "Offline: {}" with the chain
// when the network is at fault, else the fault's detail.
std::string offline_note(const Error& cause);

// What the overall state is chosen from.
struct StateFacts {
  bool signed_out = false;
  bool online = false;
  // Not online because of a fault other than the network's: the detail that says so.
  std::optional<std::string> fault;
  bool paused = false;
  size_t conflicts = 0;
  size_t problems = 0;
  bool any_hold = false;
  bool busy = false;
};
// The state and its detail by the first rule that applies: signed out, offline (or "error" with
// the fault's detail when the network is not what failed), paused, something needing attention,
// busy, otherwise idle.
std::pair<OverallState, std::string> choose_state(const StateFacts& facts);

// What a pair's state is chosen from.
struct PairFacts {
  bool paused = false;  // the pair's flag or the engine-wide one
  bool held = false;
  bool offline = false;  // signed out or not online
  bool running = false;  // the pair being synced, or the side pair synced in between
  bool has_pending = false;
};
// Paused, held, offline, running, nothing queued (idle), otherwise waiting. Conflicts and
// problems alone never change a pair's state.
PairState choose_pair_state(const PairFacts& facts);

// One PairStatus per pair runtime, in configuration order.
std::vector<PairStatus> pair_statuses(const Engine& engine, const std::vector<OpenConflict>& conflicts,
                                      const std::vector<Problem>& problems);

// The snapshot that status.json holds: reads the store's open conflicts and problems (a store
// error reads as none) and the channel's busy flag; changes nothing.
Status summarize_status(Engine& engine);

// status.json's text: the pretty JSON form, without a final line break. Text that is not valid
// UTF-8 (a folder's name on disk) is written with U+FFFD in place of the bad bytes.
std::string status_json(const Status& status);

// Replaces `dir`/status.json with `text` (mode 0600) through `base::replace_file`, without flushing
// it to disk and without looking for leftovers; when a step fails the old status.json stays.
[[nodiscard]] zunt::Status write_status_text(const std::filesystem::path& dir, std::string_view text);
// Removes the temporary files that writes of `dir`/status.json left behind when the program ended
// before their rename (`base::remove_stale_temporaries`), named as now or as earlier versions did.
void remove_stale_status_temporaries(const std::filesystem::path& dir);

// Summarises, writes status.json (errors ignored) and publishes the summary. Never fails.
void write_status_file(Engine& engine);

// While the pass shows progress: writes the status file when `progress_status_interval` has passed
// since the last such write (at once the first time). Called as the progress moves on.
void progress_status_due(Engine& engine);

// Sets `busy` of the channel's value in place and wakes every receiver.
void set_busy(StatusTx& tx, bool busy);

// At the end of a pass (busy false): empties both progress channels; updates busy when it
// differs; writes the status file unless busy was already set and stays set.
void status_changed(Engine& engine, bool busy);

}  // namespace zunt::engine
