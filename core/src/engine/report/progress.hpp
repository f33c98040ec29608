// What the running pair sync is doing, published on two latest-value channels: the pass progress
// (the pair being synced, its stage, items and bytes) and the transfer progress (one file moving
// now). Both hold nothing while no pass runs.
//
// Every change is one locked modification of a channel's value, so the transfer tasks on the
// worker threads and the main task may write at once. Writers name their pair (and for a file its
// rel), so one pair's writers never change another pair's progress; the inline download's steps
// and `progress_sub_bytes` have no such check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "engine/engine.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

using PassChannel = rt::LatestSender<std::optional<PassProgress>>;
using TransferChannel = rt::LatestSender<std::optional<TransferProgress>>;
// Shared with the transfer jobs, which write to the channels from the worker threads.
using PassProgressTx = std::shared_ptr<PassChannel>;
using TransferProgressTx = std::shared_ptr<TransferChannel>;

// The current pair's pass progress, kept aside while a side pair's progress is shown. Empty, or
// holding the saved value (which may itself be nothing). Used on the main task.
struct MainProgress {
  std::mutex m;
  std::optional<std::optional<PassProgress>> saved;
};

// ---- pass progress ----

// A stage of a plan: nothing done yet, started now.
PassProgress plan_progress(std::string_view pair, ProgressStage stage, uint64_t total, uint64_t bytes,
                           uint64_t uploads, uint64_t downloads);

// Publishes under the side-pair rule. Without a side pair the value replaces the channel's. While
// one syncs in between (`side_pair_active`), nothing given changes nothing; a value replaces the
// channel's only when its stage has more than 4 items or the channel already shows the side pair
// (`side_pair`), and the current pair's value is saved in `main` the first time.
void publish_pass_progress(PassChannel& tx, MainProgress& main, const std::optional<std::string>& side_pair,
                           std::optional<PassProgress> value);

// The current pair's progress: the saved value while a side pair's is shown, else the channel's.
std::optional<PassProgress> main_pair_progress(const PassChannel& tx, MainProgress& main);

// Takes what `main` saved (leaving it empty), for the side pass to publish again when its pair ends.
std::optional<std::optional<PassProgress>> take_main_progress(MainProgress& main);

// When the channel shows `pair`: adds `items` to done and `bytes` to done_bytes and wakes the
// receivers; otherwise changes nothing and wakes nobody.
void progress_add_totals(PassChannel& tx, std::string_view pair, uint64_t items, uint64_t bytes);
// When the channel shows `pair` and `bytes` is above 0: subtracts them from partial_bytes (never
// below 0) and wakes the receivers.
void progress_sub_bytes_if_current(PassChannel& tx, std::string_view pair, uint64_t bytes);
// Subtracts from partial_bytes of whatever pair the channel shows; wakes the receivers always.
void progress_sub_bytes(PassChannel& tx, uint64_t bytes);
// partial_bytes + now - previous (0 when negative), whatever pair is shown; wakes always.
void progress_adjust_partial(PassChannel& tx, uint64_t now, uint64_t previous);

// ---- a session upload's bytes ----

// The registration of one session upload. `sent` and `counted` change atomically: the part steps
// of one upload run concurrently.
struct UploadProgress {
  std::string pair;
  std::string rel;
  PassProgressTx pass;
  TransferProgressTx transfer;
  uint64_t size = 0;
  std::atomic<uint64_t> sent{0};     // bytes of the file on the server so far
  std::atomic<uint64_t> counted{0};  // bytes this upload added to the pass's partial_bytes
};

// Bytes of the session's received parts: each part counts min(part_size, size - n * part_size).
uint64_t session_bytes_on_server(const api::UploadSession& session, uint64_t size);

// Registers an upload: `sent` starts with the bytes already on the server, and the transfer
// channel shows the file.
std::shared_ptr<UploadProgress> publish_upload_progress(std::string_view pair, std::string_view rel,
                                                        const api::UploadSession& session, uint64_t size,
                                                        PassProgressTx pass, TransferProgressTx transfer);

// One part's `bytes` reached the server: counts them, adds them to the pass's partial_bytes when it
// shows the pair, shows the file's new total. Answers the bytes the pass progress took (0 or all).
uint64_t advance_upload_progress(UploadProgress& upload, uint64_t bytes);

// When the pass shows the upload's pair and `bytes` is above 0, subtracts them from partial_bytes.
void progress_sub_done(PassChannel& tx, const UploadProgress& upload, uint64_t bytes);
// When the transfer channel shows the upload's file, empties it and wakes the receivers.
void progress_clear_item(TransferChannel& tx, const UploadProgress& upload);
// Sets the shown file's done bytes, if a file is shown; wakes the receivers always.
void progress_set_item_done(TransferChannel& tx, uint64_t bytes);

// ---- the inline download's bytes ----

// The progress of a download that the pair's sync runs itself. The step runs on the HTTP client's
// thread, so the last count is atomic.
struct DownloadProgressState {
  PassProgressTx pass;
  TransferProgressTx transfer;
  std::atomic<uint64_t> last{0};  // bytes written at the previous step
};

// Before the request: the transfer channel shows the file going down, nothing written yet.
std::shared_ptr<DownloadProgressState> start_download_progress(std::string_view pair, std::string_view rel,
                                                               uint64_t size, PassProgressTx pass,
                                                               TransferProgressTx transfer);
// The download's progress step: `written` bytes so far.
void publish_progress(DownloadProgressState& state, uint64_t written);
// After the download, whatever its result: the transfer channel empty, its bytes off the pass.
void end_download_progress(DownloadProgressState& state);

}  // namespace zunt::engine
