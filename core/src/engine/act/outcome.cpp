#include "engine/act/outcome.hpp"

#include <type_traits>

#include "localfs/localfs.hpp"

namespace zunt::engine {

std::string_view problem_text(ProblemReason reason) {
  switch (reason) {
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
  return "";
}

ProblemReason busy_problem(localfs::BusyKind kind) {
  switch (kind) {
    case localfs::BusyKind::StillBeingWritten:
      return ProblemReason::StillBeingWritten;
    case localfs::BusyKind::OpenInOffice:
      return ProblemReason::OpenInOffice;
  }
  return ProblemReason::StillBeingWritten;
}

std::string action_path(const planner::Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, planner::Action::MoveLocal> ||
                      std::is_same_v<A, planner::Action::MoveRemote>) {
          return a.to;
        } else if constexpr (std::is_same_v<A, planner::Action::HoldDeletes>) {
          return std::string();
        } else {
          return a.rel;
        }
      },
      static_cast<const planner::actions::Variant&>(action));
}

}  // namespace zunt::engine
