/*
 * Maps engine values to what people see or what the engine files results under: a problem reason
 * to its words, a busy kind to a problem reason, a planned action to the path its outcome
 * concerns. The functions keep no state and depend on no call order. They chain: the reason
 * busy_problem picks for a busy file can go to problem_text for its words.
 */
#include "engine/act/outcome.hpp"

#include "engine/overloaded.hpp"
#include "localfs/localfs.hpp"

namespace zunt::engine {

std::string_view problem_text(ProblemReason reason) {
  switch (reason) {
    // A told problem carries its own words, which Problem::text() returns without calling this
    // function.
    case ProblemReason::Told:
      return "";
    case ProblemReason::StillBeingWritten:
      return "still being written";
    case ProblemReason::OpenInOffice:
      return "open in Office";
    case ProblemReason::Vanished:
      return "vanished";
    case ProblemReason::ChangedWhileSyncing:
      return "changed while syncing";
    case ProblemReason::ChangedWhileUploading:
      return "changed while uploading";
    case ProblemReason::ChangedWhileDownloading:
      return "changed here while downloading";
    case ProblemReason::DeletedWhileDownloading:
      return "deleted here while downloading";
    case ProblemReason::CreatedWhileDownloading:
      return "created here while downloading";
    case ProblemReason::ChecksumMismatch:
      return "the download didn't match the server's checksum";
    case ProblemReason::SizeMismatch:
      return "the download didn't match the file's size on the server";
    case ProblemReason::NameTakenByFile:
      return "a file with this name exists on the server";
    case ProblemReason::DeletedMeanwhile:
      return "deleted on the server meanwhile";
    case ProblemReason::ChangingOnServer:
      return "the file is changing on the server";
    case ProblemReason::ChangedOnServer:
      return "changed on the server meanwhile";
    case ProblemReason::FolderMissing:
      return "the folder is missing on the server";
    case ProblemReason::ParentFolderMissing:
      return "the parent folder is missing on the server";
  }
  // The switch has no default label, so a compiler can warn about a reason left out; this line
  // only serves a value outside the enum.
  return "";
}

ProblemReason busy_problem(localfs::BusyKind kind) {
  switch (kind) {
    case localfs::BusyKind::StillBeingWritten:
      return ProblemReason::StillBeingWritten;
    case localfs::BusyKind::OpenInOffice:
      return ProblemReason::OpenInOffice;
  }
  // A kind outside the list counts as still being written, the reason that is retried after a
  // fixed delay instead of the growing one.
  return ProblemReason::StillBeingWritten;
}

std::string action_path(const planner::Action& action) {
  using A = planner::Action;
  // Each action kind is named and there is no catch-all, so a new kind doesn't compile until its
  // path is chosen here. A move from "a.txt" to "b/a.txt" yields "b/a.txt".
  return std::visit(Overloaded{
                        [](const OneOf<A::MoveLocal, A::MoveRemote> auto& a) { return a.to; },
                        [](const A::HoldDeletes&) { return std::string(); },
                        [](const OneOf<A::CreateRemoteFolder, A::CreateLocalFolder, A::Upload, A::Download,
                                       A::Adopt, A::Compare, A::ConflictCopy, A::DeleteRemote, A::TrashLocal,
                                       A::Forget, A::Problem> auto& a) { return a.rel; },
                    },
                    as_variant(action));
}

}  // namespace zunt::engine
