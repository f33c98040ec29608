// Transfer jobs: the server requests and local file work of one upload, folder creation, download
// or comparison, run as a task on the worker threads. A job never touches the engine or the store:
// everything it learns goes back in its outcome, which the pair's sync finishes on the main task.
//
// Private to the engine module.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api.hpp"
#include "base/error.hpp"
#include "engine/act/outcome.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

// Where a job's local file lies: the pair's folder and the action's rel. Every local file a job
// reads or writes is opened beneath `root`, never through a link.
struct JobPlace {
  std::filesystem::path root;
  std::string rel;
};

// The compare file's rel for `rel`: the partial-file rel of the rel with ".compare" appended.
std::string compare_rel(std::string_view rel);
// The rel whose partial file a download or comparison job writes (its partial file or its compare
// file), or none for other jobs.
std::optional<std::string> part_owner_rel(const TransferJob& job, std::string_view rel);

// The server-side copy that both upload kinds try first when the server holds the content: the
// uploaded entry; none to send the content after all (the server does not hold it, or the copy was
// refused as out of date: the content sent then meets the same condition, and a refusal of it
// becomes a conflict with this computer's content kept); else start_error_outcome of the failure.
asio::awaitable<std::optional<Result<TransferOutcome>>> try_copy(const api::ApiClient& api,
                                                                 const UploadFields& f);

// What a job's task needs besides the job.
struct JobContext {
  api::ApiClient api;
  asio::thread_pool* blocking = nullptr;  // hashing, copies and file reads
  JobPlace place;
};

// The task body: runs the job to its end and hands back its index, its counted bytes and its outcome.
asio::awaitable<JobResult> transfer_task(JobContext context, TransferJob job, size_t index);

// Dispatches on the job's kind. `counted` collects the bytes a session upload's parts added to
// the pair's pass progress.
asio::awaitable<Result<TransferOutcome>> run_transfer_job(JobContext context, TransferJob job,
                                                          std::shared_ptr<std::atomic<uint64_t>> counted);

// A verified copy of the local candidate onto the partial file of `place.rel`; its hash, or none.
asio::awaitable<std::optional<std::string>> copy_local_candidate(asio::thread_pool& blocking, JobPlace place,
                                                                 LocalCopy copy);

// Downloads item `item_id`, listed with `size` bytes, into the partial file of `place.rel` (its
// folder created first) and hashes it. 404 drops the partial file and is the problem "deleted on
// the server meanwhile"; a body longer than `size` is never written past it, drops the partial file
// and is the problem "the download didn't match the file's size on the server"; both ask for the
// server's changes.
asio::awaitable<Result<TransferOutcome>> download_to_part(api::ApiClient api, asio::thread_pool& blocking,
                                                          JobPlace place, std::string item_id,
                                                          std::optional<std::string> etag, uint64_t size,
                                                          api::DownloadProgress progress);

// The server's content hash of item `item_id`: asked of the server, or, when the item has none,
// computed from its content fetched into the compare file of `place.rel`, which is removed again.
asio::awaitable<Result<TransferOutcome>> fetch_for_compare(api::ApiClient api, asio::thread_pool& blocking,
                                                           JobPlace place, std::string item_id,
                                                           bool quick_transfers);

}  // namespace zunt::engine
