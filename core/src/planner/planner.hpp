// Pure planning of one pair's scope: the move planner and the three-way pair planner.
//
// Both planners compare the base (the state both sides last agreed on), the local entries and the
// server rows of one scope and return a list of actions. They read nothing but their input, write
// nothing, keep no state and cannot fail: equal inputs give equal plans. Every function here may be
// called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model/model.hpp"

namespace zunt::planner {

// What both planners take. A read-only view: the caller keeps the rows alive for the call.
// A path of the scope that is the same here, on the server and in its base row: a file or folder
// of the same kind on all three sides, the file with the base's size and time here and the base's
// item and version on the server, one server row at the path, no open conflict, nothing held only
// here. Nothing can be planned for it, so change detection hands on only its path instead of its
// three rows; it still counts where other paths' decisions look at their neighbours (what is left
// in a folder, which of two names that differ in case keeps its name, how many files a deleted
// folder holds).
struct QuietPath {
  std::string_view rel;
  bool is_dir = false;
  bool operator==(const QuietPath&) const = default;
};

struct PlanInput {
  std::span<const model::BaseRow> base;      // the scope's base rows, in no particular order
  std::span<const model::LocalEntry> local;  // the scope's items on this computer now
  std::span<const model::RemoteRow> remote;  // the scope's items on the server, with their rels
  // The scope's quiet paths, ascending in byte order; none of them is in `base`, `local` or
  // `remote`.
  std::span<const QuietPath> quiet = {};
  // The most files the plan may delete on the server before deletions are held back; the largest
  // value while the user allows deletions. Zero by default, so a caller that forgets to set it
  // holds deletions back rather than losing files.
  uint64_t delete_limit = 0;
  model::FirstSync first_sync = model::FirstSync::Merge;
  model::Mode mode = model::Mode::TwoWay;
  bool case_fold = true;  // compare paths without regard to letter case
  bool restore = false;   // bring back here what is gone here but still on the server
};

// How one side of a path differs from the path's base row. The order matters to callers that
// compare values.
enum class SideChange {
  Gone,  // the side has no item there
  Same,
  SameContent,  // metadata differ, both content hashes are known and equal
  Changed,
  KindChanged,  // a file became a folder or the reverse
};

// The kinds of a planned step. Use them by their `Action::` names (Action::Upload, ...).
namespace actions {
// Moves the local item at `from` to `to`, following a move made on the server.
struct MoveLocal {
  std::string from;
  std::string to;
  bool operator==(const MoveLocal&) const = default;
};
// Moves the server item `item_id`, recorded at `from`, to `to`, following a move made here.
struct MoveRemote {
  std::string item_id;
  std::string from;
  std::string to;
  bool operator==(const MoveRemote&) const = default;
};
struct CreateRemoteFolder {
  std::string rel;
  bool operator==(const CreateRemoteFolder&) const = default;
};
struct CreateLocalFolder {
  std::string rel;
  std::string item_id;
  bool operator==(const CreateLocalFolder&) const = default;
};
// Sends the local file. Without `item_id` it creates a new server item at `rel`; with it, it
// replaces that item's content, and with `etag` as well only while the server still holds that
// version.
struct Upload {
  std::optional<std::string> item_id;
  std::optional<std::string> etag;
  std::string rel;
  bool operator==(const Upload&) const = default;
};
struct Download {
  std::string rel;
  std::string item_id;
  bool trash_old = false;  // move the existing local file to the trash before replacing it
  bool operator==(const Download&) const = default;
};
// Both sides already hold the same item: record it in the base without moving content.
struct Adopt {
  std::string rel;
  std::string item_id;
  bool operator==(const Adopt&) const = default;
};
// Both sides changed and the server holds no hash: find out whether the contents differ.
struct Compare {
  std::string rel;
  std::string item_id;
  bool operator==(const Compare&) const = default;
};
// Both sides changed to different contents: upload this computer's version as a conflict copy.
struct ConflictCopy {
  std::string rel;
  std::string item_id;
  bool operator==(const ConflictCopy&) const = default;
};
struct DeleteRemote {
  std::string rel;
  std::string item_id;
  bool operator==(const DeleteRemote&) const = default;
};
struct TrashLocal {
  std::string rel;
  bool operator==(const TrashLocal&) const = default;
};
// Drops the base rows at and under `rel` without touching any file.
struct Forget {
  std::string rel;
  bool operator==(const Forget&) const = default;
};
// Nothing is done to the path; `reason` tells people why it can't sync.
struct Problem {
  std::string rel;
  std::string reason;
  bool operator==(const Problem&) const = default;
};
// Puts the pair on hold: the plan would have deleted `count` files on the server.
struct HoldDeletes {
  uint64_t count = 0;
  bool operator==(const HoldDeletes&) const = default;
};

// The alternatives in kind-number order: the number (the variant index) chooses the phase.
using Variant =
    std::variant<MoveLocal, MoveRemote, CreateRemoteFolder, CreateLocalFolder, Upload, Download, Adopt,
                 Compare, ConflictCopy, DeleteRemote, TrashLocal, Forget, Problem, HoldDeletes>;
}  // namespace actions

// One planned step of a pair. It is the variant itself, so std::visit, std::get_if and
// std::holds_alternative work on it directly; index() is the kind number.
struct Action : actions::Variant {
  using MoveLocal = actions::MoveLocal;
  using MoveRemote = actions::MoveRemote;
  using CreateRemoteFolder = actions::CreateRemoteFolder;
  using CreateLocalFolder = actions::CreateLocalFolder;
  using Upload = actions::Upload;
  using Download = actions::Download;
  using Adopt = actions::Adopt;
  using Compare = actions::Compare;
  using ConflictCopy = actions::ConflictCopy;
  using DeleteRemote = actions::DeleteRemote;
  using TrashLocal = actions::TrashLocal;
  using Forget = actions::Forget;
  using Problem = actions::Problem;
  using HoldDeletes = actions::HoldDeletes;

  using actions::Variant::Variant;
  bool operator==(const Action& other) const {
    return static_cast<const actions::Variant&>(*this) == static_cast<const actions::Variant&>(other);
  }
};

// The phase of an action's kind: 0 moves, 1 folder creations, 2 deletions here and on the server,
// 3 transfers, 4 bookkeeping (adopt, forget), 5 problems and the hold.
int phase(const Action& action);
// The path an action sorts by within its phase: `to` for moves, the empty path for the hold,
// `rel` for every other kind.
std::string_view ordering_path(const Action& action);
// True when `a` goes before `b` in a plan: by phase, then by ordering path in byte order, except
// that deletions go deepest path first so that a folder's contents go before the folder.
bool action_order(const Action& a, const Action& b);

// The local side of a path against its base row.
SideChange compare_local(const model::BaseRow& base, const model::LocalEntry* local);
// The server side of a path against its base row.
SideChange compare_remote(const model::BaseRow& base, const model::RemoteRow* remote);
// True only when both are present, both carry a content hash and the hashes are equal.
bool same_content(const model::LocalEntry* local, const model::RemoteRow* remote);

// Removes every Action::DeleteRemote from `plan`, keeping the order of the rest.
void drop_remote_deletes(std::vector<Action>& plan);

// Plans what must happen so that this computer and the server agree again on every path of the
// scope (never the pair's root), sorted by action_order. Paths whose views contradict each other
// become Action::Problem; when the plan would delete more files on the server than
// `input.delete_limit`, it holds no Action::DeleteRemote and ends its problems phase with one
// Action::HoldDeletes carrying that count instead.
std::vector<Action> plan_pair(const PlanInput& input);

// A move the move planner found, before nested moves are dropped.
struct MoveCandidate {
  Action move;           // Action::MoveLocal or Action::MoveRemote
  std::string base_rel;  // the base path the move started from
  bool base_is_dir = false;
};

// The base rows a move can start from: no open conflict, not the pair's root; sorted by rel.
std::vector<const model::BaseRow*> conflict_free_base_rows(std::span<const model::BaseRow> base);
// The local entries keyed by their rel, lower-cased when `case_fold` is set; a later entry wins.
std::unordered_map<std::string, const model::LocalEntry*> index_by_folded_rel(
    std::span<const model::LocalEntry> local, bool case_fold);
// The (base path, target) pairs of the candidates that move a folder.
std::vector<std::pair<std::string, std::string>> folder_moves(std::span<const MoveCandidate> candidates);
// Drops every candidate whose base path, source or target is, or lies under, the base path or the
// target of another folder move; so only the outermost moves stay and a folder carries its contents.
void drop_covered_moves(std::vector<MoveCandidate>& candidates);

// Finds the items moved or renamed on one side since the base and plans the same move on the
// other: Action::MoveLocal and Action::MoveRemote only, in ascending order of the base path they
// started from. A file recognised by its file identity counts as moved only while its size and
// modification time still equal its base row's, since file systems reuse identities.
std::vector<Action> plan_moves(const PlanInput& input);

}  // namespace zunt::planner
