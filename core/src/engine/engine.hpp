// The sync engine's surface: what the `run` subcommand and other callers use. Start an engine
// with `start_engine`, drive it with `run` (continuous) or `run_once`, and steer a running engine
// through copies of its `EngineHandle`.
//
// The engine itself (`Engine`, private to this module) lives on the main task and is never shared
// between threads; the handle is what other threads hold: the command queue's sending end, the
// three latest-value receivers and the interrupt flag.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "events/events.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- what the engine shows of itself: its status and the running sync's progress ----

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

// One entry; fields in the order status.json shows them.
struct Activity {
  int64_t at = 0;    // wall-clock milliseconds since 1970 (0 before 1970)
  std::string pair;  // empty when the entry concerns no pair
  std::string rel;   // empty for the pair as a whole or when there is no pair
  ActivityKind kind = ActivityKind::Info;
  std::string text;
  bool operator==(const Activity&) const = default;
};

enum class ProgressStage : uint8_t {
  Hashing = 0,    // change detection hashes local files
  Folders = 1,    // the plan's folder creations run
  Transfers = 2,  // the plan's other actions run
};

struct PassProgress {
  std::string pair;            // id of the pair being synced
  uint64_t done = 0;           // items of this stage finished so far
  uint64_t total = 0;          // items of this stage
  uint64_t done_bytes = 0;     // bytes of the finished items
  uint64_t total_bytes = 0;    // bytes of this stage
  uint64_t partial_bytes = 0;  // bytes moved so far by transfers still running
  uint64_t uploads = 0;        // uploads in the plan (0 while hashing)
  uint64_t downloads = 0;      // downloads in the plan (0 while hashing)
  int64_t started = 0;         // wall-clock milliseconds when the stage began
  ProgressStage stage = ProgressStage::Hashing;
  bool operator==(const PassProgress&) const = default;
};

struct TransferProgress {
  std::string pair;
  std::string rel;
  uint64_t done = 0;   // bytes on the server (upload) or written (download) so far
  uint64_t total = 0;  // the file's size
  bool upload = false;
  bool operator==(const TransferProgress&) const = default;
};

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

// ---- starting and steering an engine ----

// When a path that failed is tried again.
struct RetryOptions {
  std::chrono::milliseconds first{5'000};          // the first wait; each attempt doubles it...
  std::chrono::milliseconds max{600'000};          // ...up to this
  std::chrono::milliseconds still_writing{1'150};  // a file that is still being written
  std::chrono::milliseconds rearm{3'600'000};      // a due retry whose path was queued again
};

// The options an engine starts with. `new_engine_options` gives the real values; the command line
// changes only the trash folder and the guard minimum. The durations below `guard_min` are never
// exposed on the command line: they are here so that tests can shrink them.
struct EngineOptions {
  std::filesystem::path state_dir;                    // holds state.db and status.json
  std::string app_version{base::kVersion};            // reported to the server
  std::optional<std::filesystem::path> trash_dir;     // none: removed local items go to the Recycle Bin
  std::chrono::milliseconds report_interval{60'000};  // the device report's period
  std::chrono::milliseconds poll_interval{15'000};    // the run loop's longest wait
  uint64_t guard_min = 20;                            // lower bound of the mass-delete limit

  std::chrono::milliseconds settle{50};                 // pause after a wake-up, so a burst gathers
  std::chrono::milliseconds side_pass_interval{2'000};  // pacing of side passes during transfers
  std::chrono::milliseconds report_min_gap{5'000};      // earliest next device report after one
  // How long the engine's own device reports (when it connects, and the last one when the run
  // loop ends) wait for the server: they are best effort, and a quit must not wait on a server
  // that holds the answer.
  std::chrono::milliseconds report_timeout{5'000};
  // A deletion on the server reads the change feed first when its last read began longer ago.
  std::chrono::milliseconds delete_feed_age{1'000};
  // While a pass shows its progress, status.json is rewritten at most this often: a first sync of
  // many files hashes and records for minutes, and its progress should be seen meanwhile.
  std::chrono::milliseconds progress_status_interval{1'000};
  RetryOptions retry;
  // Bounds on what the server hands out, far above any real server, so that one that never stops
  // paging can't hold a pass for ever or take the memory: a whole listing of a pair's server
  // folder, and the pages of the change feed one read takes (a read that stops there fails; the
  // saved position lets the next read go on from it).
  api::ListingLimits listing;
  size_t max_feed_pages = 10'000;
  localfs::WatcherOptions watcher;          // the folder watcher's debounce
  events::EventStreamOptions event_stream;  // the event stream's back-off
  api::HttpOptions http;                    // the API client's time limits
};

// The options with the real defaults for the state folder `state_dir`.
EngineOptions new_engine_options(std::filesystem::path state_dir);

// What the console and Ctrl-C send to a running engine.
struct Command {
  struct Sync {};
  struct SetPaused {
    bool paused = false;  // true pauses, false resumes
  };
  struct AllowDeletes {
    std::string pair;
  };
  struct Restore {
    std::string pair;
  };
  struct ReplaceConfig {  // nothing in the program sends it
    config::AgentConfig config;
  };
  struct Quit {};
  std::variant<Sync, SetPaused, AllowDeletes, Restore, ReplaceConfig, Quit> value;
};

inline constexpr size_t kCommandQueueCapacity = 32;

using CommandSender = rt::Sender<Command>;
using CommandReceiver = rt::Receiver<Command>;

// What the command line keeps of a running engine. Copies share the queue, channels and flag.
struct EngineHandle {
  CommandSender commands;
  rt::LatestReceiver<Status> status;
  rt::LatestReceiver<std::optional<PassProgress>> pass_progress;
  rt::LatestReceiver<std::optional<TransferProgress>> transfer_progress;
  std::shared_ptr<std::atomic<bool>> interrupt;
};

struct Engine;
struct EngineDeleter {
  void operator()(Engine* engine) const;
};
// The engine, owned by whoever drives it; `run` and `run_once` take it and drop it when they end.
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

struct StartedEngine {
  EnginePtr engine;
  EngineHandle handle;
  CommandReceiver commands;
};

// Creates the state folder (with its parents), opens state.db ("opening the state database"),
// builds the API client from the settings' server address and `token`, the channels, the command
// queue and one pair runtime per configured pair, each with the whole pair queued. Touches no
// server and spawns nothing. `runtime` gives the executors the engine later spawns on; it must
// outlive the engine.
[[nodiscard]] Result<StartedEngine> start_engine(rt::Runtime& runtime, config::AgentConfig config,
                                                 std::string token, EngineOptions options);

// Raises the interrupt flag first for a quit, a pause or a replaced configuration (also when the
// send then has to wait or fails), then waits for room and queues the command. False when the
// engine no longer takes commands (the command is dropped).
asio::awaitable<bool> send_command(const EngineHandle& handle, Command command);
// The same for a plain thread (the console reader's).
bool send_command_blocking(const EngineHandle& handle, Command command);

EngineHandle clone_handle(const EngineHandle& handle);

// The continuous run: watches, listens, passes and handles commands until a quit (or until every
// handle is gone). Never fails. Drops the engine before it returns.
asio::awaitable<void> run(EnginePtr engine, CommandReceiver commands);

// Connects (its failure is returned at once), runs at most 20 passes, writes status.json, and fails
// "signed out: sign in again" or "can't reach the server" when it ended so. Prints nothing: the
// caller prints the summary from `summarize_status`. The engine stays with the caller.
asio::awaitable<zunt::Status> run_once(Engine& engine);

// The snapshot that status.json holds.
Status summarize_status(Engine& engine);

// True when some link of the chain is an `Interrupted` (by payload type, never by text).
using zunt::is_interrupted;

}  // namespace zunt::engine
