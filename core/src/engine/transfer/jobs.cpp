/*
 * Carries one transfer job from its request to a TransferOutcome. transfer_task creates the byte
 * counter, and run_transfer_job moves the context and the job into the coroutine for its kind.
 * Expected obstacles come back as Problem values, while other failures travel in the error side of
 * the Result or through start_error_outcome. Uploads compare the file's size and time with the
 * planned ones around their work, because the file can be edited at any moment. Downloads and
 * comparisons write to a partial file and hash it from disk. Bulk reading and hashing run on the
 * blocking pool.
 */
#include "engine/transfer/jobs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/sha256.hpp"
#include "engine/act/record.hpp"
#include "engine/overloaded.hpp"
#include "engine/report/progress.hpp"
#include "engine/transfer/upload_session.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"

namespace zunt::engine {

namespace {

namespace fs = std::filesystem;

// A time before the epoch is sent as 0, so an mtime of -5 goes out as 0, while the outcomes still
// report -5. The hash is the planned one, so a caller sending bytes must first know that they
// match it.
api::UploadMeta upload_meta(const UploadFields& f) {
  return api::UploadMeta{.parent_path = f.parent_path,
                         .name = f.name,
                         .size = f.size,
                         .mtime = f.mtime < 0 ? 0 : f.mtime,
                         .on_conflict = f.on_conflict,
                         .if_match = f.if_match,
                         .sha256 = f.content_hash};
}

// The whole file, read beneath the pair's folder; more than `limit` bytes is reported as limit + 1
// bytes, so a file that grew never costs more memory than the size it was planned with.
Result<std::string> read_whole(const fs::path& root, const std::string& rel, uint64_t limit) {
  // With a limit of 10 the buffer holds 11 bytes. A file that has grown to 500 bytes then yields
  // 11, which the caller sees is not 10.
  std::string bytes(limit + 1, '\0');
  Result<size_t> got = localfs::read_file_at(root, rel, 0, bytes);
  if (!got) return std::unexpected(std::move(got.error()));
  // Cuts off the zero bytes the read did not fill, which would otherwise count towards the size
  // and the hash.
  bytes.resize(*got);
  return bytes;
}

}  // namespace

asio::awaitable<std::optional<Result<TransferOutcome>>> try_copy(const api::ApiClient& api,
                                                                 const UploadFields& f) {
  api::UploadMeta meta = upload_meta(f);
  Result<std::optional<model::Entry>> copied = co_await api::copy_upload(api, meta);
  // Two layers are tested here: the outer one says whether the request worked, the inner one
  // whether it produced an entry.
  if (copied && *copied) {
    co_return Result<TransferOutcome>(TransferOutcome::Uploaded{.entry = std::move(**copied),
                                                                .hash = f.content_hash,
                                                                .size = f.size,
                                                                .mtime = f.mtime,
                                                                .copied = true});
  }
  if (copied) co_return std::nullopt;  // the server does not hold the content after all
  if (api::http_status(copied.error()) == 412) co_return std::nullopt;
  co_return start_error_outcome(copied.error());
}

namespace {

// Pass true for `pull` when the server's state turned out different from the planned one, so that
// its changes are read before another attempt.
TransferOutcome problem(ProblemReason reason, bool pull = false) {
  return TransferOutcome::Problem{.problem = {reason}, .pull = pull};
}

// Why the file planned with `size` and `mtime` can't go now: gone, changed since the comparison,
// or busy (in that order); none when it may go.
std::optional<ProblemReason> upload_blocker(const fs::path& root, const std::string& rel, uint64_t size,
                                            int64_t mtime) {
  const Result<FileStamp> now = read_stamp(root, rel);
  // Any failure to read the stamp counts as vanished, not only a missing file.
  if (!now) return ProblemReason::Vanished;
  // The test is for equality, not for newer: a file of the same size whose time went back from
  // 5000 to 4000 has changed too.
  if (now->size != size || now->mtime != mtime) return ProblemReason::ChangedWhileSyncing;
  if (std::optional<localfs::BusyKind> busy = localfs::busy_reason(root, rel, mtime))
    return busy_problem(*busy);
  return std::nullopt;
}

// The bytes a simple upload sends and their hash, or what keeps the file from going now. One step
// on the blocking pool, so that the file's checks cost the main task nothing.
struct UploadRead {
  // When `problem` is set, the bytes and the hash stay empty, so it must be looked at first.
  std::string bytes;
  std::string hash;
  std::optional<ProblemReason> problem;
};

// Reads the content first and the stamp afterwards. An edit that lands during the read then shows
// in the stamp; with the stamp taken first it would go unnoticed.
UploadRead read_for_upload(const fs::path& root, const std::string& rel, uint64_t size, int64_t mtime) {
  Result<std::string> bytes = read_whole(root, rel, size);
  if (!bytes) return UploadRead{.problem = ProblemReason::Vanished};
  const Result<FileStamp> now = read_stamp(root, rel);
  // The last test catches a read that does not fit the stamp, such as 7 bytes read from a file
  // that now reports 10.
  if (!now || now->size != size || now->mtime != mtime || bytes->size() != now->size) {
    return UploadRead{.problem = ProblemReason::ChangedWhileSyncing};
  }
  if (std::optional<localfs::BusyKind> busy = localfs::busy_reason(root, rel, mtime)) {
    return UploadRead{.problem = busy_problem(*busy)};
  }
  // The hash sent is that of the bytes sent: content that changed since it was hashed, with the
  // same size and time, is never stored under the old hash.
  Result<std::string> hash = base::sha256_hex(*bytes);
  // A hash that can't be computed is handed on as an empty string without a problem, so the
  // caller's comparison with the planned hash decides.
  return UploadRead{.bytes = std::move(*bytes), .hash = hash ? std::move(*hash) : std::string{}};
}

asio::awaitable<Result<TransferOutcome>> simple_upload(JobContext context, TransferJob::SimpleUpload job) {
  // The copy reads nothing from the local file, so the file is checked on its own first. Without
  // this, a file that was deleted or edited since the comparison would be reported as uploaded.
  if (job.server_has_content) {
    // The root and the rel are captured as copies because the check runs on a pool thread and
    // should own what it reads.
    auto check = [root = context.place.root, rel = context.place.rel, size = job.size, mtime = job.mtime] {
      return upload_blocker(root, rel, size, mtime);
    };
    if (std::optional<ProblemReason> blocker = co_await rt::offload(*context.blocking, std::move(check))) {
      co_return problem(*blocker);
    }
    // An empty result falls through to sending the content. The file is then read and checked
    // again, as it may have changed during the copy request.
    std::optional<Result<TransferOutcome>> copied = co_await try_copy(context.api, job);
    if (copied) co_return std::move(*copied);
  }
  auto read = [root = context.place.root, rel = context.place.rel, size = job.size, mtime = job.mtime] {
    return read_for_upload(root, rel, size, mtime);
  };
  UploadRead got = co_await rt::offload(*context.blocking, std::move(read));
  if (got.problem) co_return problem(*got.problem);
  // The metadata below carries the planned hash, so bytes with another hash have to stop here,
  // before any request is made.
  if (got.hash != job.content_hash) co_return problem(ProblemReason::ChangedWhileSyncing);
  api::UploadMeta meta = upload_meta(job);
  Result<model::Entry> entry = co_await api::simple_upload(context.api, meta, std::move(got.bytes));
  if (!entry) co_return start_error_outcome(entry.error());
  co_return TransferOutcome::Uploaded{.entry = std::move(*entry),
                                      .hash = job.content_hash,
                                      .size = job.size,
                                      .mtime = job.mtime,
                                      .copied = false};
}

// Tries the copy, opens a session, sends the parts and checks the file once more. It ends with the
// parts sent, not with an uploaded entry: finishing the session is left to whoever receives
// PartsSent.
asio::awaitable<Result<TransferOutcome>> session_upload(JobContext context, TransferJob::SessionUpload job,
                                                        std::shared_ptr<std::atomic<uint64_t>> counted) {
  if (job.server_has_content) {
    std::optional<Result<TransferOutcome>> copied = co_await try_copy(context.api, job);
    if (copied) co_return std::move(*copied);
  }
  api::UploadMeta meta = upload_meta(job);
  Result<OpenedSession> opened = co_await open_session(context.api, job.stored_upload_id, std::move(meta));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Opening can succeed as a call and still yield a problem instead of a session. That problem
  // asks for the server's changes.
  if (auto* p = std::get_if<outcomes::Problem>(&*opened)) {
    co_return TransferOutcome::Problem{.problem = std::move(*p), .pull = true};
  }
  api::UploadSession session = std::get<api::UploadSession>(std::move(*opened));
  // Reported before the first part goes out, so the id is already known if the upload is
  // interrupted later.
  if (job.on_session) job.on_session(session.id);

  std::shared_ptr<UploadProgress> registration = publish_upload_progress(
      job.pair_id, job.rel, session, job.size, job.pass_progress_tx, job.transfer_progress_tx);
  // The callback holds its own shares of the registration and the counter, so both live as long as
  // it does. What is counted is the amount advance_upload_progress returns, not the raw byte count
  // passed in.
  PartProgress step = [registration, counted](uint64_t bytes) {
    counted->fetch_add(advance_upload_progress(*registration, bytes));
  };
  zunt::Status parts =
      co_await upload_parts(context.api, *context.blocking, context.place.root, context.place.rel, session,
                            job.size, job.interrupt, std::move(step));
  // Runs before the result of the parts is examined, so the item leaves the progress display after
  // a failure as well.
  if (job.transfer_progress_tx) progress_clear_item(*job.transfer_progress_tx, *registration);
  // Built from the planned values and ahead of the error check, since both the interrupted and the
  // completed outcome carry it.
  SentSession sent{.upload_id = session.id, .hash = job.content_hash, .size = job.size, .mtime = job.mtime};
  if (!parts) {
    co_return TransferOutcome::UploadInterrupted{.session = std::move(sent),
                                                 .error = std::move(parts.error())};
  }
  // The parts are read from the file over a span of time, so an edit in between could mix old and
  // new content. Only an unchanged size and time after the last part lets the session go on.
  Result<FileStamp> now = read_stamp(context.place.root, context.place.rel);
  if (now && now->size == job.size && now->mtime == job.mtime) {
    co_return TransferOutcome::PartsSent{.session = std::move(sent)};
  }
  (void)co_await api::cancel_upload(context.api, session.id);
  // A file that can't be stamped any more ends here too. The result of the cancel is ignored
  // because the outcome is the same either way.
  co_return problem(ProblemReason::ChangedWhileUploading);
}

asio::awaitable<Result<TransferOutcome>> create_folder(JobContext context, TransferJob::CreateFolder job) {
  Result<model::Entry> made = co_await api::make_folder(context.api, job.parent_path, job.name);
  if (made) co_return TransferOutcome::FolderCreated{.entry = std::move(*made)};
  const uint16_t status = api::http_status(made.error());
  if (status == 404) co_return problem(ProblemReason::ParentFolderMissing);
  // Only 409, the name being taken, goes on to look at what is there; other statuses are returned
  // as errors.
  if (status != 409) co_return std::unexpected(std::move(made.error()));
  Result<std::optional<model::Entry>> found = co_await api::stat_path(context.api, job.folder_path);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A folder that already exists counts as created and yields its current entry, so repeating the
  // job after a lost answer still succeeds.
  if (*found && (*found)->is_dir()) co_return TransferOutcome::FolderCreated{.entry = std::move(**found)};
  co_return problem(ProblemReason::NameTakenByFile);
}

asio::awaitable<Result<TransferOutcome>> download(JobContext context, TransferJob::Download job) {
  // A successful local copy ends the job without any download request, and the planned etag is
  // reported as it stands. Without a hash the normal download follows.
  if (job.local_copy) {
    std::optional<std::string> hash =
        co_await copy_local_candidate(*context.blocking, context.place, *job.local_copy);
    if (hash) {
      co_return TransferOutcome::Downloaded{
          .etag = job.etag, .hash = std::move(*hash), .copied_from = job.local_copy->label};
    }
  }
  // Does nothing by default, so download_to_part gets a callable even when nobody listens; one
  // progress channel is enough to replace it.
  api::DownloadProgress step = [](uint64_t) {};
  std::shared_ptr<DownloadProgressState> shown;
  if (job.pass_progress_tx || job.transfer_progress_tx) {
    shown = start_download_progress(job.pair_id, context.place.rel, job.size, job.pass_progress_tx,
                                    job.transfer_progress_tx);
    step = [shown](uint64_t written) { publish_progress(*shown, written); };
  }
  Result<TransferOutcome> got = co_await download_to_part(context.api, *context.blocking, context.place,
                                                          job.item_id, job.etag, job.size, std::move(step));
  // Closes the progress entry before the result is returned, whether the download worked or not.
  if (shown) end_download_progress(*shown);
  co_return got;
}

}  // namespace

// Only adds the suffix: "docs/a.txt" becomes "docs/a.txt.compare". Callers pass that through
// localfs::part_rel to get the file on disk. The separate name keeps a comparison from overwriting
// the partial file of a download of the same rel.
std::string compare_rel(std::string_view rel) { return std::string(rel) + ".compare"; }

std::optional<std::string> part_owner_rel(const TransferJob& job, std::string_view rel) {
  using J = TransferJob;
  // There is no catch-all branch, so a new job kind does not compile until it is decided here
  // whether it owns a partial file.
  return std::visit(Overloaded{
                        [&](const J::Download&) -> std::optional<std::string> { return std::string(rel); },
                        [&](const J::Compare&) -> std::optional<std::string> { return compare_rel(rel); },
                        // Uploads read the file itself; a folder has no partial file.
                        [](const OneOf<J::SimpleUpload, J::SessionUpload, J::CreateFolder> auto&)
                            -> std::optional<std::string> { return std::nullopt; },
                    },
                    as_variant(job));
}

// The target is the same partial file that download_to_part writes, so the caller can report
// either result as Downloaded.
asio::awaitable<std::optional<std::string>> copy_local_candidate(asio::thread_pool& blocking, JobPlace place,
                                                                 LocalCopy copy) {
  auto job = [root = place.root, target = localfs::part_rel(place.rel), copy] {
    return localfs::place_verified_file(root, target, copy.source_root, copy.source, copy.hash);
  };
  try {
    co_return co_await rt::offload(blocking, std::move(job));
  } catch (...) {
    co_return std::nullopt;  // the copy is only a shortcut: the download follows
  }
}

asio::awaitable<Result<TransferOutcome>> download_to_part(api::ApiClient api, asio::thread_pool& blocking,
                                                          JobPlace place, std::string item_id,
                                                          std::optional<std::string> etag, uint64_t size,
                                                          api::DownloadProgress progress) {
  zunt::Status folder = localfs::make_folders(place.root, model::parent_rel(place.rel));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const std::string part = localfs::part_rel(place.rel);
  api::DownloadOptions options;
  // Caps the body at the listed size; going over it surfaces below as LongerThanListed.
  options.max_size = size;
  Result<std::string> got = co_await api::download(api, std::move(item_id), place.root, part, std::move(etag),
                                                   std::move(progress), options);
  if (!got) {
    if (api::http_status(got.error()) == 404) {
      (void)localfs::drop_part(place.root, place.rel);
      co_return problem(ProblemReason::DeletedMeanwhile, true);
    }
    // More than the listed file came: the listing may be out of date, so the server's changes are
    // read before the next attempt.
    if (got.error().find<api::LongerThanListed>() != nullptr) {
      (void)localfs::drop_part(place.root, place.rel);
      co_return problem(ProblemReason::SizeMismatch, true);
    }
    // Unlike the two cases above, other errors leave the partial file where it is.
    co_return std::unexpected(std::move(got.error()));
  }
  localfs::HashJob hash_job = localfs::hash_file_job(place.root, part);
  Result<std::string> hash = co_await rt::offload(blocking, std::move(hash_job));
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  // On success `got` holds the etag the download returned, which is reported instead of the one
  // passed in.
  co_return TransferOutcome::Downloaded{.etag = std::move(*got), .hash = std::move(*hash), .copied_from = {}};
}

asio::awaitable<Result<TransferOutcome>> fetch_for_compare(api::ApiClient api, asio::thread_pool& blocking,
                                                           JobPlace place, std::string item_id,
                                                           bool quick_transfers) {
  // Starts as a success without an entry only because it needs a value; both branches below
  // overwrite it.
  Result<std::optional<model::Entry>> item = std::optional<model::Entry>();
  if (quick_transfers) {
    item = co_await api::item_hash(api, item_id);
  } else {
    item = co_await api::get_item(api, item_id);
  }
  if (!item) {
    // 409 has this meaning only for the hash request, hence the test for quick transfers.
    if (quick_transfers && api::http_status(item.error()) == 409)
      co_return problem(ProblemReason::ChangingOnServer);
    co_return std::unexpected(std::move(item.error()));
  }
  if (!*item) co_return problem(ProblemReason::DeletedMeanwhile, true);
  model::Entry entry = std::move(**item);
  if (entry.hash) {
    // Copied before the entry is moved into the outcome, which would take its hash along.
    std::string hash = *entry.hash;
    co_return TransferOutcome::Compared{.entry = std::move(entry), .hash = std::move(hash)};
  }
  const std::string compare = compare_rel(place.rel);
  const std::string part = localfs::part_rel(compare);
  api::DownloadProgress nothing = [](uint64_t) {};
  api::DownloadOptions options;
  // The limit comes from the entry just fetched, not from an earlier listing.
  options.max_size = entry.size;
  Result<std::string> got =
      co_await api::download(api, item_id, place.root, part, std::nullopt, std::move(nothing), options);
  if (!got) {
    (void)localfs::drop_part(place.root, compare);  // never resumed: it is fetched without a version
    co_return std::unexpected(std::move(got.error()));
  }
  localfs::HashJob hash_job = localfs::hash_file_job(place.root, part);
  Result<std::string> hash = co_await rt::offload(blocking, std::move(hash_job));
  (void)localfs::drop_part(place.root, compare);
  // The compare file has been removed by now, so a failed hash does not leave it behind.
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  co_return TransferOutcome::Compared{.entry = std::move(entry), .hash = std::move(*hash)};
}

asio::awaitable<Result<TransferOutcome>> run_transfer_job(JobContext context, TransferJob job,
                                                          std::shared_ptr<std::atomic<uint64_t>> counted) {
  // The lambdas refer to this coroutine's parameters and move out of them. That holds because the
  // frame stays alive until the awaited job ends, and because just one of them runs. Only the
  // session upload receives the counter, so it stays 0 for the other kinds.
  auto run = Overloaded{
      [&](TransferJob::SimpleUpload& j) { return simple_upload(std::move(context), std::move(j)); },
      [&](TransferJob::SessionUpload& j) {
        return session_upload(std::move(context), std::move(j), std::move(counted));
      },
      [&](TransferJob::CreateFolder& j) { return create_folder(std::move(context), std::move(j)); },
      [&](TransferJob::Download& j) { return download(std::move(context), std::move(j)); },
      [&](TransferJob::Compare& j) {
        // Refers to the pool itself, not to the context, whose other members are moved away in the
        // call below.
        asio::thread_pool& blocking = *context.blocking;
        return fetch_for_compare(std::move(context.api), blocking, std::move(context.place),
                                 std::move(j.item_id), j.quick_transfers);
      },
  };
  co_return co_await std::visit(run, as_variant(job));
}

// The index passes through untouched, so the receiver can match the result to its job. The counter
// is read only after the job has ended, and it is returned with failures too, since an interrupted
// upload may already have added bytes to the pass progress.
asio::awaitable<JobResult> transfer_task(JobContext context, TransferJob job, size_t index) {
  auto counted = std::make_shared<std::atomic<uint64_t>>(0);
  Result<TransferOutcome> outcome = co_await run_transfer_job(std::move(context), std::move(job), counted);
  co_return JobResult{.index = index, .counted = counted->load(), .outcome = std::move(outcome)};
}

}  // namespace zunt::engine
