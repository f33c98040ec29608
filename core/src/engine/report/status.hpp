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
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "model/model.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

struct Engine;

// Why a pair waits instead of syncing.
enum class HoldKind {
  LocalMissing,   // the local folder is missing or is not a folder
  RemoteMissing,  // the server folder is missing
  Deletes,        // server deletions beyond the limit wait for the user
};
struct Hold {
  HoldKind kind = HoldKind::LocalMissing;
  uint64_t count = 0;  // Deletes: files whose deletion on the server is held back
  bool operator==(const Hold&) const = default;
};

// "starting" is only the channel's first value; a summary never gives it.
enum class OverallState { Starting, Idle, Syncing, Paused, Attention, Offline, Error };
enum class PairState { Waiting, Syncing, Idle, Paused, Attention, Offline };

std::string_view to_word(OverallState state);
std::string_view to_word(PairState state);

struct PairStatus {
  std::string id;
  std::filesystem::path local_path;
  std::string remote_path;
  model::Mode mode = model::Mode::TwoWay;
  bool paused = false;  // the pair's own flag
  std::optional<Hold> hold;
  PairState state = PairState::Idle;
  std::optional<int64_t> last_sync;  // milliseconds since 1970
  uint64_t conflicts = 0;            // open conflicts of this pair
  uint64_t problems = 0;             // items of this pair that can't sync
  bool operator==(const PairStatus&) const = default;
};

struct OpenConflict {
  std::string pair;
  std::string rel;
  std::string conflict_id;
  bool operator==(const OpenConflict&) const = default;
};

struct Problem {
  std::string pair;
  std::string rel;
  std::string reason;
  bool operator==(const Problem&) const = default;
};

// Fields in the order of status.json's keys.
struct Status {
  OverallState state = OverallState::Starting;
  std::string detail;
  bool online = false;
  bool signed_out = false;
  bool paused = false;  // the engine-wide flag
  std::vector<PairStatus> pairs;
  std::vector<OpenConflict> conflicts;
  std::vector<Problem> problems;
  std::optional<int64_t> last_sync;
  std::vector<Activity> activity;  // the newest kStatusActivity entries, newest first
  uint64_t uploads = 0;            // finished since the engine started
  uint64_t downloads = 0;
  uint64_t copies = 0;
  bool busy = false;  // a pass is running
  // What the running pair sync is doing and how far it got: the pass progress, when there is one.
  std::optional<PassProgress> progress;
  bool operator==(const Status&) const = default;
};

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
