/*
 * Uploads a local file through a server session that can be picked up again after a failure.
 * upload_file stamps and hashes the file, opens or resumes a session, stores it, sends the missing
 * parts and stamps the file again; complete_upload then turns the finished session into a recorded
 * entry. The stored row links the two: it is written before the first part goes out and dropped
 * when the session can no longer serve the file. Part tasks share the buffers and two stop flags,
 * and their file reads run on the blocking pool.
 */
#include "engine/transfer/upload_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/act/conflicts.hpp"
#include "engine/act/record.hpp"
#include "engine/report/progress.hpp"
#include "engine/sync/context.hpp"
#include "engine/transfer/part_buffers.hpp"
#include "engine/transfer/pool.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace {

namespace fs = std::filesystem;

constexpr size_t kPartsInFlight = 3;

// Rounds up without adding to the size first, so a size near the uint64_t limit can't overflow: 10
// bytes in parts of 4 give 2 + 1 = 3, and 8 bytes give 2. The part size must not be 0, which
// check_session rules out before it calls this.
uint64_t parts_needed(uint64_t size, uint64_t part_size) {
  if (size == 0) return 1;
  return size / part_size + (size % part_size != 0 ? 1 : 0);
}

// The part buffers of every session upload of the process: enough that the sessions the pool
// runs at once find a waiting buffer for each part they send.
PartBuffers& part_buffers() {
  static PartBuffers buffers(kPartsInFlight * kMaxSessionUploads);
  return buffers;
}

// Reads exactly `length` bytes of the file from `offset` into `buffer`; a file that became shorter
// fails.
zunt::Status read_part(const fs::path& root, const std::string& rel, uint64_t offset, uint64_t length,
                       char* buffer) {
  Result<size_t> got = localfs::read_file_at(root, rel, offset, std::span<char>(buffer, length));
  if (!got) return std::unexpected(std::move(got.error()));
  // A short read is how a file truncated since its stamp shows up, as the parts cover only ranges
  // inside the stamped size.
  if (*got < length) return std::unexpected(Error::with(IoError{0}, "unexpected end of file"));
  return {};
}

// Holds its own copies because each part runs as a separate task. The blocking pool is only
// pointed to and must outlive the part.
struct PartJob {
  api::ApiClient api;
  asio::thread_pool* blocking = nullptr;
  fs::path root;
  std::string rel;
  std::string upload_id;
  uint64_t number = 0;
  uint64_t part_size = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::shared_ptr<std::atomic<bool>> interrupt;
  PartProgress progress;
  // Set when the stream gave up: a part that still reaches the server is no longer counted.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

asio::awaitable<zunt::Status> send_part(PartJob job) {
  // Checked once, before a buffer is taken: after an interrupt, parts not yet begun fail here
  // while those already reading or sending run on.
  if (job.interrupt && job.interrupt->load()) co_return std::unexpected(interrupted());
  // Every part of a session takes a buffer of the session's part size, so the buffers fit any
  // of its parts and are reused from one to the next.
  Result<std::shared_ptr<PartBuffer>> buffer = part_buffers().take(job.part_size);
  if (!buffer) co_return std::unexpected(std::move(buffer.error()));
  // The closure copies the path and shares the buffer, so the worker thread never touches the
  // coroutine's frame and the memory stays valid for as long as the read runs.
  auto read = [root = job.root, rel = job.rel, offset = job.offset, length = job.length, buffer = *buffer] {
    return read_part(root, rel, offset, length, buffer->data());
  };
  zunt::Status read_done = co_await rt::offload(*job.blocking, std::move(read));
  if (!read_done) co_return read_done;
  // Only the part's own length is sent, since the last part may fill just the front of its buffer.
  api::SharedBytes bytes{.owner = *buffer, .bytes = std::string_view((*buffer)->data(), job.length)};
  buffer->reset();
  zunt::Status sent = co_await api::upload_part(job.api, job.upload_id, job.number, std::move(bytes));
  if (!sent) co_return sent;
  if (!job.abandoned->load() && job.progress) job.progress(job.length);
  co_return zunt::Status{};
}

}  // namespace

Result<FileStamp> read_stamp(const fs::path& root, std::string_view rel) {
  Result<localfs::ItemStat> st = localfs::stat_item(root, rel);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!st->is_file) return std::unexpected(io_error(EINVAL, fmt::format("{}: not a regular file", rel)));
  return FileStamp{.size = st->size, .mtime = st->mtime};
}

// Sorts a copy because the binary search needs order. Duplicates do no harm, and received numbers
// at or above the part count are never looked up. With 4 parts and {2, 0} received, the result is
// {1, 3}.
std::vector<uint64_t> missing_part_numbers(const api::UploadSession& session) {
  std::vector<uint64_t> received = session.received_parts;
  std::sort(received.begin(), received.end());
  std::vector<uint64_t> missing;
  for (uint64_t n = 0; n < session.part_count; ++n) {
    if (!std::binary_search(received.begin(), received.end(), n)) missing.push_back(n);
  }
  return missing;
}

zunt::Status check_session(const api::UploadSession& session, uint64_t size) {
  if (session.part_size == 0 || session.part_size > kMaxPartSize) {
    return fail(
        fmt::format("the server's upload session has an unusable part size ({} bytes)", session.part_size));
  }
  const uint64_t needed = parts_needed(size, session.part_size);
  // Requiring the exact count keeps every later offset inside the file: in a non-empty file, each
  // part number below the count starts before the end.
  if (session.part_count != needed) {
    return fail(fmt::format("the server's upload session has {} parts where a file of {} bytes needs {}",
                            session.part_count, size, needed));
  }
  return {};
}

asio::awaitable<zunt::Status> upload_parts(api::ApiClient api, asio::thread_pool& blocking, fs::path root,
                                           std::string rel, api::UploadSession session, uint64_t size,
                                           std::shared_ptr<std::atomic<bool>> interrupt,
                                           PartProgress progress) {
  zunt::Status fits = check_session(session, size);
  if (!fits) co_return fits;
  const std::vector<uint64_t> missing = missing_part_numbers(session);
  if (missing.empty()) co_return zunt::Status{};

  // Each part runs on a strand of its own, where it can be stopped.
  rt::Executor ex = co_await asio::this_coro::executor;
  rt::JoinSet<zunt::Status> parts(ex, "a part upload stopped unexpectedly: ");
  // Shared and not a plain local, because a part may still be running when this coroutine has
  // returned.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  size_t next = 0;
  for (;;) {
    while (parts.size() < kPartsInFlight && next < missing.size()) {
      const uint64_t n = missing[next++];
      // A file of 10 bytes in parts of 4 gives part 2 the offset 8 and the length min(4, 10 - 8) =
      // 2. An empty file gives part 0 the offset 0 and the length 0.
      const uint64_t offset = n * session.part_size;
      PartJob job{.api = api,
                  .blocking = &blocking,
                  .root = root,
                  .rel = rel,
                  .upload_id = session.id,
                  .number = n,
                  .part_size = session.part_size,
                  .offset = offset,
                  .length = std::min(session.part_size, size - offset),
                  .interrupt = interrupt,
                  .progress = progress,
                  .abandoned = abandoned};
      parts.spawn(send_part(std::move(job)));
    }
    // Waits for whichever part ends first, and the loop above then fills its place. The answer is
    // empty only when no part is running, which the refill allows only once the missing list is
    // used up.
    std::optional<zunt::Status> result = co_await parts.next();
    if (!result) co_return zunt::Status{};  // every part reached the server
    if (!*result) {
      // Abandon the parts still running: their requests are dropped where the client allows it.
      abandoned->store(true);
      parts.cancel_all();
      co_return std::move(*result);
    }
  }
}

asio::awaitable<Result<OpenedSession>> open_session(api::ApiClient api, std::optional<std::string> stored_id,
                                                    api::UploadMeta meta) {
  if (stored_id) {
    // Any failure here (the session is gone, the server can't be asked) just starts a new session.
    Result<api::UploadSession> known = co_await api::upload_status(api, *stored_id);
    if (known && check_session(*known, meta.size)) co_return OpenedSession(std::move(*known));
  }
  Result<api::UploadSession> begun = co_await api::begin_upload(api, meta);
  if (!begun) {
    if (api::http_status(begun.error()) == 404) {
      co_return OpenedSession(outcomes::Problem{ProblemReason::FolderMissing});
    }
    co_return std::unexpected(std::move(begun.error()));
  }
  zunt::Status fits = check_session(*begun, meta.size);
  // A new session that doesn't fit is cancelled so that it isn't left open on the server. The
  // cancel's own result is dropped, since the misfit is the error to report.
  if (!fits) {
    (void)co_await api::cancel_upload(api, begun->id);
    co_return std::unexpected(std::move(fits.error()));
  }
  co_return OpenedSession(std::move(*begun));
}

asio::awaitable<Result<UploadFileResult>> upload_file(PairSync& sync, std::string rel,
                                                      std::string on_conflict,
                                                      std::optional<std::string> if_match,
                                                      std::optional<std::string> hash) {
  const fs::path root = sync.pair.local_path;
  // Taken before the hashing below, so a change during hashing or sending shows when the stamp is
  // read again at the end.
  Result<FileStamp> before = read_stamp(root, rel);
  if (!before) co_return std::unexpected(std::move(before.error()));

  std::string content_hash;
  if (hash) {
    content_hash = std::move(*hash);
  } else {
    localfs::HashJob job = localfs::hash_file_job(root, rel);
    Result<std::string> hashed = co_await rt::offload(sync.runtime->blocking(), std::move(job));
    if (!hashed) co_return std::unexpected(std::move(hashed.error()));
    content_hash = std::move(*hashed);
  }

  Result<std::optional<model::UploadRow>> row = state::get_upload(sync.db, sync.pair.id, rel);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::optional<std::string> stored_id;
  // Resuming for other content would mix its parts with those already on the server. The sign is
  // tested before the cast, which would turn a negative stored size into a huge one.
  if (*row && (*row)->hash == content_hash && (*row)->size >= 0 &&
      static_cast<uint64_t>((*row)->size) == before->size) {
    stored_id = (*row)->upload_id;
  }
  api::UploadMeta meta{.parent_path = model::server_path(sync.pair.remote_path, model::parent_rel(rel)),
                       .name = model::file_name(rel),
                       .size = before->size,
                       .mtime = before->mtime,
                       .on_conflict = std::move(on_conflict),
                       .if_match = std::move(if_match),
                       .sha256 = content_hash};
  Result<OpenedSession> opened = co_await open_session(sync.api, std::move(stored_id), std::move(meta));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (auto* problem = std::get_if<outcomes::Problem>(&*opened))
    co_return UploadFileResult(std::move(*problem));
  api::UploadSession session = std::get<api::UploadSession>(std::move(*opened));

  // Stored before any part is sent, so an upload that fails or is interrupted midway leaves a row
  // from which the next one can resume.
  zunt::Status stored = state::put_upload(sync.db, sync.pair.id, rel, session.id, content_hash,
                                          static_cast<int64_t>(before->size));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  std::shared_ptr<UploadProgress> registration = publish_upload_progress(
      sync.pair.id, rel, session, before->size, sync.pass_progress_tx, sync.transfer_progress_tx);
  // Holds its own reference to the registration, since the part tasks copy this callback and may
  // outlast the reset below.
  PartProgress step = [registration](uint64_t bytes) { advance_upload_progress(*registration, bytes); };
  zunt::Status parts = co_await upload_parts(sync.api, sync.runtime->blocking(), root, rel, session,
                                             before->size, sync.interrupt, std::move(step));
  // The progress entries are closed before the result is looked at, so a failed upload doesn't
  // leave them behind. The pass gets the bytes really counted, not the file's size.
  if (sync.transfer_progress_tx) progress_clear_item(*sync.transfer_progress_tx, *registration);
  if (sync.pass_progress_tx)
    progress_sub_done(*sync.pass_progress_tx, *registration, registration->counted.load());
  registration.reset();
  if (!parts) co_return std::unexpected(std::move(parts.error()));

  Result<FileStamp> after = read_stamp(root, rel);
  if (!after) co_return std::unexpected(std::move(after.error()));
  // Size and time must both match. Otherwise the session may hold a mix of old and new content, so
  // it is cancelled and its row dropped, or a later upload could resume it.
  if (*after == *before) {
    co_return UploadFileResult(SentSession{
        .upload_id = session.id, .hash = content_hash, .size = before->size, .mtime = before->mtime});
  }
  (void)co_await api::cancel_upload(sync.api, session.id);
  zunt::Status dropped = state::drop_upload(sync.db, sync.pair.id, rel);
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  co_return UploadFileResult(outcomes::Problem{ProblemReason::ChangedWhileUploading});
}

asio::awaitable<ActionOutcome> complete_upload(PairSync& sync, std::string rel, SentSession sent,
                                               int64_t mtime, std::optional<std::string> item_id,
                                               const LocalComparison& comparison) {
  Result<model::Entry> done = co_await api::complete_upload(sync.api, sent.upload_id);
  if (done) {
    TransferOutcome::Uploaded uploaded{
        .entry = std::move(*done), .hash = sent.hash, .size = sent.size, .mtime = mtime, .copied = false};
    zunt::Status recorded = record_upload(sync, rel, item_id.has_value(), uploaded);
    if (!recorded) co_return ActionOutcome::Failed{std::move(recorded.error())};
    co_return ActionOutcome::Done{};
  }
  const uint16_t status = api::http_status(done.error());
  // The session is neither cancelled nor dropped here, as its id goes on to the conflict report.
  if (status == 412) {
    co_return co_await report_conflict(sync, rel, item_id.value_or(""), sent.upload_id, comparison);
  }
  // The row goes in all three cases, or the next upload of this content would ask for the same
  // session again. After a 404 there is nothing left to cancel.
  if (status == 409 || status == 422 || status == 404) {
    if (status != 404) (void)co_await api::cancel_upload(sync.api, sent.upload_id);
    zunt::Status dropped = state::drop_upload(sync.db, sync.pair.id, rel);
    if (!dropped) co_return ActionOutcome::Failed{std::move(dropped.error())};
    if (status != 404) sync.pull_changes = true;
    // A status came with the answer, so the chain holds the server's error.
    co_return ActionOutcome::Problem{.told = api::error_to_string(*done.error().find<api::ApiError>())};
  }
  // With the row kept, a retry for the same content can find no part missing and only has to
  // complete the session.
  co_return ActionOutcome::Failed{std::move(done.error())};
}

}  // namespace zunt::engine
