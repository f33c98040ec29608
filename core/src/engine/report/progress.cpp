/*
 * Keeps the figures of the running sync and of the file being transferred up to date in two
 * channels. A planned pass is published first; running transfers then raise its partial bytes, and
 * progress_add_totals books finished items and bytes. Uploads check that the pass still shows
 * their pair before adding to it, whereas downloads adjust whatever pass is shown. When a side
 * pair takes over the pass channel, the value it replaced is kept in MainProgress under its mutex
 * until take_main_progress hands it back.
 */
#include "engine/report/progress.hpp"

#include <algorithm>

#include "localfs/localfs.hpp"

namespace zunt::engine {

namespace {

// Stops at 0 where a plain unsigned subtraction would wrap: 3 less 5 gives 0.
uint64_t sub_floor(uint64_t value, uint64_t bytes) { return value > bytes ? value - bytes : 0; }

}  // namespace

PassProgress plan_progress(std::string_view pair, ProgressStage stage, uint64_t total, uint64_t bytes,
                           uint64_t uploads, uint64_t downloads) {
  return PassProgress{.pair = std::string(pair),
                      .total = total,
                      .total_bytes = bytes,
                      .uploads = uploads,
                      .downloads = downloads,
                      .started = localfs::now_ms(),
                      .stage = stage};
}

void publish_pass_progress(PassChannel& tx, MainProgress& main, const std::optional<std::string>& side_pair,
                           std::optional<PassProgress> value) {
  if (!side_pair) {
    tx.send(std::move(value));
    return;
  }
  // A side pair's empty value does not clear the channel; the main value comes back through
  // take_main_progress.
  if (!value) return;
  // This mutex is taken before the channel's lock, as in main_pair_progress. Taking it inside a
  // channel callback would reverse the order and could deadlock.
  std::lock_guard lock(main.m);
  // The test and the replacement are one locked step of the channel, so a job's addition can't
  // slip in between and be lost from the saved value.
  tx.modify_if([&](std::optional<PassProgress>& current) {
    bool shows_side = current && current->pair == *side_pair;
    // A side sync of up to 4 items leaves the display alone, one of 5 takes it over. Once shown,
    // the side pair is updated whatever its total.
    if (value->total <= 4 && !shows_side) return false;
    // Saved on the first takeover only, or a second side value would overwrite the main one. An
    // engaged `saved` holding an empty value means the channel was empty before.
    if (!main.saved) main.saved.emplace(current);
    current = std::move(value);
    return true;
  });
}

std::optional<PassProgress> main_pair_progress(const PassChannel& tx, MainProgress& main) {
  std::lock_guard lock(main.m);
  if (main.saved) return *main.saved;
  return tx.get();
}

// The outer optional is empty when nothing had been replaced; an empty inner one means that the
// replaced value was itself empty.
std::optional<std::optional<PassProgress>> take_main_progress(MainProgress& main) {
  std::lock_guard lock(main.m);
  std::optional<std::optional<PassProgress>> saved = std::move(main.saved);
  // Needed because a moved-from optional stays engaged, and the next side takeover would then save
  // nothing.
  main.saved.reset();
  return saved;
}

void progress_add_totals(PassChannel& tx, std::string_view pair, uint64_t items, uint64_t bytes) {
  tx.modify_if([&](std::optional<PassProgress>& p) {
    if (!p || p->pair != pair) return false;
    p->done += items;
    p->done_bytes += bytes;
    return true;
  });
}

void progress_sub_bytes_if_current(PassChannel& tx, std::string_view pair, uint64_t bytes) {
  if (bytes == 0) return;
  tx.modify_if([&](std::optional<PassProgress>& p) {
    if (!p || p->pair != pair) return false;
    p->partial_bytes = sub_floor(p->partial_bytes, bytes);
    return true;
  });
}

void progress_sub_bytes(PassChannel& tx, uint64_t bytes) {
  tx.modify([&](std::optional<PassProgress>& p) {
    if (p) p->partial_bytes = sub_floor(p->partial_bytes, bytes);
  });
}

void progress_adjust_partial(PassChannel& tx, uint64_t now, uint64_t previous) {
  tx.modify([&](std::optional<PassProgress>& p) {
    // Adding first keeps the floor from distorting the result: with 10 partial, 70 now and 40
    // before, this gives 40, while subtracting first would stop at 0 and give 70.
    if (p) p->partial_bytes = sub_floor(p->partial_bytes + now, previous);
  });
}

uint64_t session_bytes_on_server(const api::UploadSession& session, uint64_t size) {
  uint64_t total = 0;
  for (uint64_t n : session.received_parts) {
    // A part number whose start lies past the end counts nothing; the product is checked so that a
    // server's huge part number can't wrap around.
    if (session.part_size == 0 || n > size / session.part_size) continue;
    uint64_t start = n * session.part_size;
    // Part numbers count from 0 and the last part may be short: for size 25 and parts of 10, parts
    // 0, 1 and 2 add 10, 10 and 5. When the size is an exact multiple, the number just past the
    // end adds 0.
    total += std::min(session.part_size, size - start);
  }
  return total;
}

std::shared_ptr<UploadProgress> publish_upload_progress(std::string_view pair, std::string_view rel,
                                                        const api::UploadSession& session, uint64_t size,
                                                        PassProgressTx pass, TransferProgressTx transfer) {
  auto upload = std::make_shared<UploadProgress>();
  upload->pair = std::string(pair);
  upload->rel = std::string(rel);
  upload->pass = std::move(pass);
  upload->transfer = std::move(transfer);
  upload->size = size;
  // Bytes from an earlier run start the file's own figure but are added neither to the pass nor to
  // `counted`.
  uint64_t already = session_bytes_on_server(session, size);
  upload->sent.store(already);
  if (upload->transfer) {
    upload->transfer->send(TransferProgress{
        .pair = upload->pair, .rel = upload->rel, .done = already, .total = size, .upload = true});
  }
  return upload;
}

uint64_t advance_upload_progress(UploadProgress& upload, uint64_t bytes) {
  // fetch_add returns the old value, so adding `bytes` gives the total including this call: 10
  // already sent and 5 more publish 15.
  uint64_t sent = upload.sent.fetch_add(bytes) + bytes;
  bool taken = false;
  if (upload.pass) {
    taken = upload.pass->modify_if([&](std::optional<PassProgress>& p) {
      if (!p || p->pair != upload.pair) return false;
      p->partial_bytes += bytes;
      return true;
    });
  }
  if (upload.transfer) {
    upload.transfer->send(TransferProgress{
        .pair = upload.pair, .rel = upload.rel, .done = sent, .total = upload.size, .upload = true});
  }
  if (!taken) return 0;
  // Counts just what the pass took, so that a later subtraction need not remove bytes that were
  // never added. The return value follows the same rule.
  upload.counted.fetch_add(bytes);
  return bytes;
}

void progress_sub_done(PassChannel& tx, const UploadProgress& upload, uint64_t bytes) {
  progress_sub_bytes_if_current(tx, upload.pair, bytes);
}

void progress_clear_item(TransferChannel& tx, const UploadProgress& upload) {
  tx.modify_if([&](std::optional<TransferProgress>& t) {
    // Another transfer may have replaced this one in the channel, and its entry must stay.
    if (!t || t->pair != upload.pair || t->rel != upload.rel) return false;
    t.reset();
    return true;
  });
}

void progress_set_item_done(TransferChannel& tx, uint64_t bytes) {
  tx.modify([&](std::optional<TransferProgress>& t) {
    if (t) t->done = bytes;
  });
}

std::shared_ptr<DownloadProgressState> start_download_progress(std::string_view pair, std::string_view rel,
                                                               uint64_t size, PassProgressTx pass,
                                                               TransferProgressTx transfer) {
  auto state = std::make_shared<DownloadProgressState>();
  state->pass = std::move(pass);
  state->transfer = std::move(transfer);
  if (state->transfer) {
    state->transfer->send(TransferProgress{
        .pair = std::string(pair), .rel = std::string(rel), .done = 0, .total = size, .upload = false});
  }
  return state;
}

void publish_progress(DownloadProgressState& state, uint64_t written) {
  if (state.transfer) progress_set_item_done(*state.transfer, written);
  // `written` is a running total, so the pass gets the difference: 100 and then 250 add 100 and
  // then 150. A smaller total, as after a restart, lowers the pass again.
  uint64_t previous = state.last.exchange(written);
  if (state.pass) progress_adjust_partial(*state.pass, written, previous);
}

void end_download_progress(DownloadProgressState& state) {
  if (state.transfer) state.transfer->send(std::nullopt);
  // Swapping in 0 makes a second call subtract nothing.
  if (state.pass) progress_sub_bytes(*state.pass, state.last.exchange(0));
}

}  // namespace zunt::engine
