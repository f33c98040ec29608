/*
 * Gathers the engine's state into one Status snapshot, chooses the words that describe it, and
 * publishes it both as status.json and on the status channel. `write_status_file` drives the path:
 * `summarize_status` reads the store, the engine and the channels, `status_json` renders the
 * result, `write_status_text` replaces the file, and then the snapshot itself goes to the channel.
 * The busy flag lives in the channel's current value and is read back into each new snapshot, so a
 * change of it has to reach the channel before the file is written. The same holds for the pass
 * progress, which is read from its own channel. The `choose_` functions work on plain facts alone,
 * so their order of tests decides what a user sees when several conditions hold at once.
 */
#include "engine/report/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "engine/engine_state.hpp"
#include "json/json.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace fs = std::filesystem;

namespace {

// A pair without a hold gives null, so a reader can test the field before looking at its kind.
json::Value hold_json(const std::optional<Hold>& hold) {
  if (!hold) return nullptr;
  json::Value v = json::Value::object();
  switch (hold->kind) {
    case HoldKind::LocalMissing:
      v["kind"] = "localMissing";
      break;
    case HoldKind::RemoteMissing:
      v["kind"] = "remoteMissing";
      break;
    case HoldKind::Deletes:
      v["kind"] = "deletes";
      // Of the three kinds, this one alone carries a count; readers must not expect the key for
      // the others.
      v["count"] = hold->count;
      break;
  }
  return v;
}

// The pass progress as status.json shows it: the bytes of transfers still running count as done.
json::Value progress_json(const std::optional<PassProgress>& progress) {
  if (!progress) return nullptr;
  // Starts with the word for Hashing, so that case has nothing to set and the pointer is valid
  // whatever the switch does.
  const char* stage = "hashing";
  switch (progress->stage) {
    case ProgressStage::Hashing:
      break;
    case ProgressStage::Folders:
      stage = "folders";
      break;
    case ProgressStage::Transfers:
      stage = "transfers";
      break;
  }
  json::Value o = json::Value::object();
  o["pair"] = progress->pair;
  o["stage"] = std::string(stage);
  o["done"] = progress->done;
  o["total"] = progress->total;
  // Capped so that the shown bytes never pass the total: with 600 bytes done, 500 partial and a
  // total of 1000, the sum 1100 is shown as 1000.
  o["doneBytes"] = std::min(progress->done_bytes + progress->partial_bytes, progress->total_bytes);
  o["totalBytes"] = progress->total_bytes;
  o["started"] = progress->started;
  return o;
}

// An absent time becomes null rather than 0, which would read as a real moment.
json::Value optional_ms(const std::optional<int64_t>& ms) {
  if (!ms) return nullptr;
  return *ms;
}

}  // namespace

std::string_view to_word(OverallState state) {
  switch (state) {
    case OverallState::Starting:
      return "starting";
    case OverallState::Idle:
      return "idle";
    case OverallState::Syncing:
      return "syncing";
    case OverallState::Paused:
      return "paused";
    case OverallState::Attention:
      return "attention";
    case OverallState::Offline:
      return "offline";
    case OverallState::Error:
      return "error";
  }
  // Reached just for a value that is none of the enumerators. The switch has no default label, so
  // a compiler that checks switches can point out a state added without a word.
  return "error";
}

std::string_view to_word(PairState state) {
  switch (state) {
    case PairState::Waiting:
      return "waiting";
    case PairState::Syncing:
      return "syncing";
    case PairState::Idle:
      return "idle";
    case PairState::Paused:
      return "paused";
    case PairState::Attention:
      return "attention";
    case PairState::Offline:
      return "offline";
  }
  return "offline";
}

Status initial_status() { return Status{}; }

Fault fault_of(const Error& cause) {
  // Tested before the HTTP answer: a refused token counts as Network even when its error also
  // carries an answer from the server, which the next test would call Server.
  if (api::is_offline_or_signed_out(cause)) return Fault::Network;
  const api::ApiError* api_error = cause.find<api::ApiError>();
  return api_error != nullptr && api_error->http() != nullptr ? Fault::Server : Fault::Other;
}

std::optional<std::string> fault_detail(const Error& cause) {
  switch (fault_of(cause)) {
    case Fault::Network:
      return std::nullopt;
    case Fault::Server:
      return "Server error: " + cause.to_string();
    case Fault::Other:
      break;
  }
  // The Other case leaves the switch and ends here; the two cases above have already returned.
  return "Can't sync: " + cause.to_string();
}

std::string offline_note(const Error& cause) {
  std::optional<std::string> detail = fault_detail(cause);
  // The detail is missing just for a network fault, so the "Offline: " prefix is never put before
  // a text that already names the server or the failed sync.
  return detail ? std::move(*detail) : "Offline: " + cause.to_string();
}

std::pair<OverallState, std::string> choose_state(const StateFacts& facts) {
  if (facts.signed_out) return {OverallState::Error, "Signed out: sign in again"};
  // The work waits the same either way; the words tell the user whether their network or their
  // server is at fault.
  if (!facts.online && facts.fault) return {OverallState::Error, *facts.fault};
  if (!facts.online) return {OverallState::Offline, "Can't reach the server"};
  if (facts.paused) return {OverallState::Paused, "Paused"};
  // One of the three being true guarantees that at least one part is added below, so the detail is
  // never empty. With 1 conflict, 3 problems and a hold it reads "1 conflict, 3 can't sync, a
  // folder needs a decision".
  if (facts.conflicts > 0 || facts.problems > 0 || facts.any_hold) {
    std::string detail;
    // Puts the separator before every part but the first, so the parts can be present in any
    // combination.
    auto add = [&](std::string part) {
      if (!detail.empty()) detail += ", ";
      detail += part;
    };
    if (facts.conflicts > 0) {
      add(std::to_string(facts.conflicts) + " conflict" + (facts.conflicts == 1 ? "" : "s"));
    }
    if (facts.problems > 0) add(std::to_string(facts.problems) + " can't sync");
    if (facts.any_hold) add("a folder needs a decision");
    return {OverallState::Attention, detail};
  }
  if (facts.busy) return {OverallState::Syncing, "Syncing"};
  return {OverallState::Idle, "Up to date"};
}

// The order differs from `choose_state`: a held pair shows attention even while the engine is
// offline, whereas the overall state then says offline or error. Running is tested before the
// queue, so a pair being synced with nothing pending shows syncing, not idle.
PairState choose_pair_state(const PairFacts& facts) {
  if (facts.paused) return PairState::Paused;
  if (facts.held) return PairState::Attention;
  if (facts.offline) return PairState::Offline;
  if (facts.running) return PairState::Syncing;
  if (!facts.has_pending) return PairState::Idle;
  return PairState::Waiting;
}

// The caller passes in the lists it has already read, so the store is not read again for each
// pair. Both lists are scanned once per pair; a row whose pair is not among the engine's pairs is
// counted for none of them, though it still counts in the overall state.
std::vector<PairStatus> pair_statuses(const Engine& engine, const std::vector<OpenConflict>& conflicts,
                                      const std::vector<Problem>& problems) {
  std::vector<PairStatus> out;
  out.reserve(engine.pairs.size());
  for (const PairRuntime& pair : engine.pairs) {
    const std::string& id = pair.config.id;
    PairStatus status{.id = id,
                      .local_path = pair.config.local_path,
                      .remote_path = pair.config.remote_path,
                      .mode = pair.config.mode,
                      .paused = pair.config.paused,
                      .hold = pair.hold,
                      .last_sync = pair.last_sync};
    status.conflicts = static_cast<uint64_t>(std::count_if(
        conflicts.begin(), conflicts.end(), [&](const OpenConflict& c) { return c.pair == id; }));
    status.problems = static_cast<uint64_t>(
        std::count_if(problems.begin(), problems.end(), [&](const Problem& p) { return p.pair == id; }));
    // The engine-wide pause enters the state here but not the `paused` field above, which keeps
    // the pair's own flag. A pair can therefore show paused as false and its state as "paused".
    status.state = choose_pair_state(PairFacts{
        .paused = pair.config.paused || engine.config.paused,
        .held = pair.hold.has_value(),
        .offline = engine.signed_out || !engine.online,
        .running = engine.current_pair == id || engine.side_pair == id,
        .has_pending = !pair.pending.empty(),
    });
    out.push_back(std::move(status));
  }
  return out;
}

Status summarize_status(Engine& engine) {
  Status status;
  if (auto rows = state::list_open_conflicts(engine.db)) {
    for (model::ConflictRow& row : *rows) {
      status.conflicts.push_back(OpenConflict{
          .pair = std::move(row.pair), .rel = std::move(row.rel), .conflict_id = std::move(row.conflict_id)});
    }
  }
  if (auto rows = state::list_problems(engine.db)) {
    for (model::ProblemRow& row : *rows) {
      status.problems.push_back(
          Problem{.pair = std::move(row.pair), .rel = std::move(row.rel), .reason = std::move(row.reason)});
    }
  }
  // This snapshot later replaces the channel's value, so the flag must be carried over; otherwise
  // each write during a pass would publish busy as false.
  status.busy = engine.status_tx.get().busy;
  status.pairs = pair_statuses(engine, status.conflicts, status.problems);
  bool any_hold = std::any_of(status.pairs.begin(), status.pairs.end(),
                              [](const PairStatus& p) { return p.hold.has_value(); });
  std::optional<std::string> fault;
  // Stays empty when no cause is known or the network is at fault; `choose_state` then falls
  // through to "Can't reach the server".
  if (!engine.online && engine.offline_cause) fault = fault_detail(*engine.offline_cause);
  std::tie(status.state, status.detail) = choose_state(StateFacts{.signed_out = engine.signed_out,
                                                                  .online = engine.online,
                                                                  .fault = std::move(fault),
                                                                  .paused = engine.config.paused,
                                                                  .conflicts = status.conflicts.size(),
                                                                  .problems = status.problems.size(),
                                                                  .any_hold = any_hold,
                                                                  .busy = status.busy});
  status.online = engine.online;
  status.signed_out = engine.signed_out;
  status.paused = engine.config.paused;
  status.last_sync = engine.last_sync;
  // Bounds the copy by what exists, as the end iterator must not pass the list's end: 7 entries
  // give 7, and 120 give the first 50.
  size_t shown = std::min(engine.activity.size(), kStatusActivity);
  status.activity.assign(engine.activity.begin(),
                         engine.activity.begin() + static_cast<std::ptrdiff_t>(shown));
  status.uploads = engine.uploads;
  status.downloads = engine.downloads;
  status.copies = engine.copies;
  // Takes whatever the channel shows, so while a side pair's progress is displayed the snapshot
  // carries that pair's and not the saved one. Without a channel the progress stays empty and is
  // written as null.
  if (engine.pass_progress_tx) status.progress = engine.pass_progress_tx->get();
  return status;
}

std::string status_json(const Status& status) {
  json::Value v = json::Value::object();
  // The words are views, so each is copied into a string that the JSON value can own.
  v["state"] = std::string(to_word(status.state));
  v["detail"] = status.detail;
  v["online"] = status.online;
  v["signedOut"] = status.signed_out;
  v["paused"] = status.paused;
  json::Value pairs = json::Value::array();
  for (const PairStatus& p : status.pairs) {
    json::Value o = json::Value::object();
    o["id"] = p.id;
    // What is not valid Unicode becomes U+FFFD; never the path's narrow form, which on Windows is in
    // the ANSI code page or throws.
    o["localPath"] = base::path_to_lossy_utf8(p.local_path);
    o["remotePath"] = p.remote_path;
    o["mode"] = std::string(config::word(p.mode));
    o["paused"] = p.paused;
    o["hold"] = hold_json(p.hold);
    o["state"] = std::string(to_word(p.state));
    o["lastSync"] = optional_ms(p.last_sync);
    o["conflicts"] = p.conflicts;
    o["problems"] = p.problems;
    pairs.push_back(std::move(o));
  }
  v["pairs"] = std::move(pairs);
  json::Value conflicts = json::Value::array();
  for (const OpenConflict& c : status.conflicts) {
    json::Value o = json::Value::object();
    o["pair"] = c.pair;
    o["rel"] = c.rel;
    o["conflictId"] = c.conflict_id;
    conflicts.push_back(std::move(o));
  }
  v["conflicts"] = std::move(conflicts);
  json::Value problems = json::Value::array();
  for (const Problem& p : status.problems) {
    json::Value o = json::Value::object();
    o["pair"] = p.pair;
    o["rel"] = p.rel;
    o["reason"] = p.reason;
    problems.push_back(std::move(o));
  }
  v["problems"] = std::move(problems);
  v["lastSync"] = optional_ms(status.last_sync);
  json::Value activity = json::Value::array();
  for (const Activity& a : status.activity) {
    json::Value o = json::Value::object();
    o["at"] = a.at;
    o["pair"] = a.pair;
    o["rel"] = a.rel;
    o["kind"] = std::string(to_word(a.kind));
    o["text"] = a.text;
    activity.push_back(std::move(o));
  }
  v["activity"] = std::move(activity);
  v["uploads"] = status.uploads;
  v["downloads"] = status.downloads;
  v["copies"] = status.copies;
  v["busy"] = status.busy;
  v["progress"] = progress_json(status.progress);
  return json::dump_pretty(v);
}

namespace {

// Earlier versions named the temporary file with 8 random digits instead of base's own.
constexpr size_t kEarlierStatusTempDigits = 8;

}  // namespace

zunt::Status write_status_text(const fs::path& dir, std::string_view text) {
  // Readable by this user alone, like every file of the state folder: it names synced paths. Not
  // flushed: the file is only a window on the engine, written again at every pass, and a flush each
  // time would cost more than a lost snapshot. Leftovers are removed at start, and only outside a
  // pair's folder.
  const fs::path target = dir / "status.json";
  zunt::Status saved = base::replace_file(
      target, text, base::ReplaceOptions{.mode = 0600, .flush = false, .remove_stale = false});
  if (!saved) return fail(std::move(saved.error()), "replacing '" + base::path_to_lossy_utf8(target) + "'");
  return {};
}

// The number of random digits tells which names count as leftovers, so each of the two lengths
// needs its own call.
void remove_stale_status_temporaries(const fs::path& dir) {
  base::remove_stale_temporaries(dir / "status.json", base::detail::kRandomDigits);
  base::remove_stale_temporaries(dir / "status.json", kEarlierStatusTempDigits);
}

void write_status_file(Engine& engine) {
  Status status = summarize_status(engine);
  // Errors are dropped: the file is only a window on the engine, and the next pass writes it again.
  (void)write_status_text(engine.options.state_dir, status_json(status));
  engine.status_tx.send(std::move(status));
}

// Limits just these writes: one made directly by `write_status_file` does not move the stored
// time. With an interval of 5 s, a write at 100 s makes a call at 103 s return and one at 105 s
// write again.
void progress_status_due(Engine& engine) {
  const auto now = std::chrono::steady_clock::now();
  if (engine.progress_status_written &&
      now - *engine.progress_status_written < engine.options.progress_status_interval) {
    return;
  }
  // Stored before the write, so a failed write also waits out the interval instead of being
  // retried at each progress step.
  engine.progress_status_written = now;
  write_status_file(engine);
}

void set_busy(StatusTx& tx, bool busy) {
  // Changes the one field inside the channel's value; reading a copy and sending it back could
  // overwrite a change made in between.
  tx.modify([busy](Status& s) { s.busy = busy; });
}

void status_changed(Engine& engine, bool busy) {
  // Has to come before the write below, which reads the pass channel: otherwise the status of a
  // finished pass would still show its last progress.
  if (!busy) {
    if (engine.pass_progress_tx) engine.pass_progress_tx->send(std::nullopt);
    if (engine.transfer_progress_tx) engine.transfer_progress_tx->send(std::nullopt);
  }
  bool was_busy = engine.status_tx.get().busy;
  if (busy != was_busy) set_busy(engine.status_tx, busy);
  // The pass was already shown as running, so there is nothing new to write. A call with busy
  // false goes on even when the flag was already false, so the file still picks up other changes.
  if (busy && was_busy) return;
  write_status_file(engine);
}

}  // namespace zunt::engine
