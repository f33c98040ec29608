// The records that pass between the steps that carry out a planned action: the outcome of one
// action, the choice between running it inline and as a transfer job, the job itself, what a job
// hands back, and a local file that can stand in for a download. Plain records; the steps that
// make and use them give them their meaning.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "engine/report/progress.hpp"
#include "model/model.hpp"
#include "planner/planner.hpp"

namespace zunt::localfs {
enum class BusyKind : uint8_t;
}  // namespace zunt::localfs

namespace zunt::engine {

// ---- ActionOutcome ----

// Why a path can't be synced right now: a reason of the engine's own, whose text problem_text
// gives, or `Told`, a text from elsewhere (the server's message for a refused request).
enum class ProblemReason : uint8_t {
  Told,
  StillBeingWritten,
  OpenInOffice,
  Vanished,
  ChangedWhileSyncing,
  ChangedWhileUploading,
  ChangedWhileDownloading,
  DeletedWhileDownloading,
  CreatedWhileDownloading,
  ChecksumMismatch,
  SizeMismatch,
  NameTakenByFile,
  DeletedMeanwhile,
  ChangingOnServer,
  ChangedOnServer,
  FolderMissing,
  ParentFolderMissing,
};

// The text people see for `reason` ("still being written"); empty for `Told`.
std::string_view problem_text(ProblemReason reason);

// The problem of a file that localfs::busy_reason found busy for `kind`.
ProblemReason busy_problem(localfs::BusyKind kind);

namespace outcomes {
// The action was carried out and its state recorded.
struct Done {};
// The action was not carried out; the error keeps its whole chain of causes.
struct Failed {
  Error error;
};
// The path can't be synced right now. Not an error: it never ends a pair's sync.
struct Problem {
  ProblemReason reason = ProblemReason::Told;
  std::string told;  // the text of a `Told` problem
  // What people see: the reason's text, or the text told.
  std::string text() const {
    return reason == ProblemReason::Told ? told : std::string(problem_text(reason));
  }
  bool operator==(const Problem&) const = default;
};
}  // namespace outcomes

struct ActionOutcome : std::variant<outcomes::Done, outcomes::Failed, outcomes::Problem> {
  using Done = outcomes::Done;
  using Failed = outcomes::Failed;
  using Problem = outcomes::Problem;
  using variant::variant;
};

// ---- LocalCopy ----

// A local file with the wanted content, copied instead of downloading.
struct LocalCopy {
  std::filesystem::path source_root;  // the folder of the pair that holds the file to copy
  std::string source;                 // its rel there
  std::string label;                  // how the note names the source
  std::string hash;                   // the content hash the copy must have: the server row's
  bool operator==(const LocalCopy&) const = default;
};

// ---- TransferJob ----

// What a job needs to send a local file; the same for both upload kinds.
struct UploadFields {
  std::filesystem::path local_path;
  std::string parent_path;  // server path of the rel's parent
  std::string name;         // the rel's last component
  uint64_t size = 0;        // from the re-check just before the job
  int64_t mtime = 0;        // milliseconds, from the same re-check
  std::string on_conflict;  // "overwrite" for a backup pair, "fail" for a two-way pair
  std::optional<std::string> if_match;
  std::string content_hash;         // sent as the upload's sha256
  bool server_has_content = false;  // the server already holds this content: try a copy first
};

namespace jobs {
struct SimpleUpload : UploadFields {};
struct SessionUpload : UploadFields {
  // The upload session stored for this file, kept only when its hash and size equal the file's.
  std::optional<std::string> stored_upload_id;
  std::string pair_id;
  std::string rel;
  PassProgressTx pass_progress_tx;
  TransferProgressTx transfer_progress_tx;
  std::shared_ptr<std::atomic<bool>> interrupt;
  // Called with the session's id once the server has given it, before the first part is sent: the
  // main task stores it then, so a run stopped in the middle (even killed) resumes the session
  // instead of sending every part again. Safe to call from any thread.
  std::function<void(std::string upload_id)> on_session;
};
struct CreateFolder {
  std::string rel;
  std::string parent_path;  // server path of the parent folder
  std::string name;
  std::string folder_path;  // server path of the folder itself
};
struct Download {
  std::string item_id;
  std::filesystem::path part_path;  // the partial file beside the target
  std::string etag;                 // of the item's server row
  std::optional<LocalCopy> local_copy;
  uint64_t size = 0;  // the server row's size
  // Set for a download that runs alone on the main task, whose bytes show in the progress as they
  // come (`pair_id` names its pair); the small downloads that share the pool show none.
  std::string pair_id;
  PassProgressTx pass_progress_tx;
  TransferProgressTx transfer_progress_tx;
};
struct Compare {
  std::string item_id;
  std::filesystem::path part_path;  // the partial-file path of the rel with ".compare" appended
  bool quick_transfers = false;     // the engine's flag when the job was prepared
};
}  // namespace jobs

struct TransferJob : std::variant<jobs::SimpleUpload, jobs::SessionUpload, jobs::CreateFolder, jobs::Download,
                                  jobs::Compare> {
  using SimpleUpload = jobs::SimpleUpload;
  using SessionUpload = jobs::SessionUpload;
  using CreateFolder = jobs::CreateFolder;
  using Download = jobs::Download;
  using Compare = jobs::Compare;
  using variant::variant;
};

// ---- PreparedAction ----

namespace prepared {
// Run it on the pool; the job is large, so it is kept on the heap.
struct Job {
  std::unique_ptr<TransferJob> job;
};
// Run its transfer job on the main task once no other job runs, awaited there and finished as a
// pooled job's result is: a download too large to share the pool, an upload whose content hash is
// still to be taken, a transfer whose job can't be made here (the main task's preparation says why).
struct InlineJob {};
// Run the action on the main task: it is no transfer.
struct Inline {};
// The outcome is already known: settle it at once.
struct Ready {
  ActionOutcome outcome;
};
}  // namespace prepared

struct PreparedAction : std::variant<prepared::Job, prepared::InlineJob, prepared::Inline, prepared::Ready> {
  using Job = prepared::Job;
  using InlineJob = prepared::InlineJob;
  using Inline = prepared::Inline;
  using Ready = prepared::Ready;
  using variant::variant;
};

// ---- TransferOutcome ----

// An upload session whose parts went up, or some of them.
struct SentSession {
  std::string upload_id;
  std::string hash;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const SentSession&) const = default;
};

namespace transfer_outcomes {
struct Uploaded {
  model::Entry entry;  // the server item made
  std::string hash;    // the content hash sent
  uint64_t size = 0;   // the local file as sent
  int64_t mtime = 0;
  bool copied = false;  // the server made the file from content it already held
};
// Every part is on the server; the session still has to be completed.
struct PartsSent {
  SentSession session;
};
struct UploadInterrupted {
  SentSession session;
  Error error;
};
struct FolderCreated {
  model::Entry entry;  // created or found
};
struct Downloaded {
  std::string etag;
  std::string hash;                        // of the partial file
  std::optional<std::string> copied_from;  // the local copy's label
};
struct Compared {
  model::Entry entry;  // the server's view of the item
  std::string hash;    // the server's content hash
};
struct Problem {
  outcomes::Problem problem;
  bool pull = false;  // read the server's change feed in the next pass
};
// The server refused a simple upload's content as out of date (412): the action runs again on the
// main task, through a session, whose completion turns the server's change into a conflict.
struct RunInline {};
}  // namespace transfer_outcomes

struct TransferOutcome : std::variant<transfer_outcomes::Uploaded, transfer_outcomes::PartsSent,
                                      transfer_outcomes::UploadInterrupted, transfer_outcomes::FolderCreated,
                                      transfer_outcomes::Downloaded, transfer_outcomes::Compared,
                                      transfer_outcomes::Problem, transfer_outcomes::RunInline> {
  using Uploaded = transfer_outcomes::Uploaded;
  using PartsSent = transfer_outcomes::PartsSent;
  using UploadInterrupted = transfer_outcomes::UploadInterrupted;
  using FolderCreated = transfer_outcomes::FolderCreated;
  using Downloaded = transfer_outcomes::Downloaded;
  using Compared = transfer_outcomes::Compared;
  using Problem = transfer_outcomes::Problem;
  using RunInline = transfer_outcomes::RunInline;
  using variant::variant;
};

// What a job's task yields: the action index it was started with, the bytes it counted into the
// pair's progress (a session upload's parts), and its outcome or error.
struct JobResult {
  size_t index = 0;
  uint64_t counted = 0;
  Result<TransferOutcome> outcome;
};

// ---- helpers ----

// The path an action's outcome concerns: the target of a move, the empty text for the hold, the
// rel of every other kind.
std::string action_path(const planner::Action& action);

}  // namespace zunt::engine
