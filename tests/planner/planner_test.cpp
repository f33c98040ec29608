/*
 * Checks a sync planner by describing a scope as three lists of rows (last synced base, local
 * files, server items), planning it, and comparing the result with one line of text. Row builders
 * fill in defaults that agree with each other, so a case spells out just what differs, and a
 * chained scene gathers the rows and pair settings into the planner's input. Pair plans, move
 * plans and the helpers that sort or filter them are each tested apart. Since a plan is compared
 * as joined text, the order of its actions is tested along with their content. The last part plans
 * a scene with all its rows, then with its unchanged paths handed over in short form, and requires
 * equal plans.
 */
#include "planner/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zunt::planner {
namespace {

using model::BaseRow;
using model::EntryKind;
using model::FirstSync;
using model::LocalEntry;
using model::Mode;
using model::RemoteRow;

// Default delete limit of a scene. A hold needs a count above the limit, and no count exceeds the
// largest uint64_t, so cases that aren't about the hold never meet one.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// One action as a short line; a plan as its lines joined by "; ".
std::string render(const Action& action) {
  // An action holds one alternative at a time, so at most one of these tests matches and their
  // order doesn't matter.
  if (auto* a = std::get_if<Action::MoveLocal>(&action)) return "move-local " + a->from + "->" + a->to;
  if (auto* a = std::get_if<Action::MoveRemote>(&action)) {
    return "move-remote " + a->item_id + " " + a->from + "->" + a->to;
  }
  if (auto* a = std::get_if<Action::CreateRemoteFolder>(&action)) return "mkdir-remote " + a->rel;
  if (auto* a = std::get_if<Action::CreateLocalFolder>(&action)) {
    return "mkdir-local " + a->rel + " " + a->item_id;
  }
  if (auto* a = std::get_if<Action::Upload>(&action)) {
    // A missing item id prints as "new", for an upload that creates an item. The etag is printed
    // just when the action carries one, which lets a case tell "upload f i-f@e1", tied to a known
    // server version, from "upload f i-f", which isn't.
    return "upload " + a->rel + " " + a->item_id.value_or("new") + (a->etag ? "@" + *a->etag : "");
  }
  if (auto* a = std::get_if<Action::Download>(&action)) {
    // The suffix shows that the local file being replaced goes to the trash first. A plain
    // download has no suffix, so a case fails if the flag is set or missing unexpectedly.
    return "download " + a->rel + " " + a->item_id + (a->trash_old ? " trash-old" : "");
  }
  if (auto* a = std::get_if<Action::Adopt>(&action)) return "adopt " + a->rel + " " + a->item_id;
  if (auto* a = std::get_if<Action::Compare>(&action)) return "compare " + a->rel + " " + a->item_id;
  if (auto* a = std::get_if<Action::ConflictCopy>(&action)) {
    return "conflict-copy " + a->rel + " " + a->item_id;
  }
  if (auto* a = std::get_if<Action::DeleteRemote>(&action)) {
    return "delete-remote " + a->rel + " " + a->item_id;
  }
  if (auto* a = std::get_if<Action::TrashLocal>(&action)) return "trash-local " + a->rel;
  if (auto* a = std::get_if<Action::Forget>(&action)) return "forget " + a->rel;
  if (auto* a = std::get_if<Action::Problem>(&action)) return "problem " + a->rel + ": " + a->reason;
  if (auto* a = std::get_if<Action::HoldDeletes>(&action)) return "hold " + std::to_string(a->count);
  // Reached by an alternative with no branch above. The "?" matches no expected text, so a new
  // kind of action shows up as a failing case instead of vanishing from the plan.
  return "?";
}

std::string render(const std::vector<Action>& plan) {
  std::string out;
  // Each action renders to some text, so `out` is empty before the first one alone and no
  // separator leads the line. An empty plan gives "", which is how cases say that nothing is to be
  // done.
  for (const Action& action : plan) out += (out.empty() ? "" : "; ") + render(action);
  return out;
}

// Rows of the three views. Base files default to item i-<rel>, etag e1, hash h1, 10 bytes, time 100.
BaseRow base_file(std::string rel, std::string id = "", std::optional<std::string> file_id = {}) {
  // `rel` is copied, not moved, because the item id on the next line is still built from it. An
  // empty `id` stands for the default: "f" gets item "i-f", the same id that remote_file derives,
  // so both rows refer to one item unless a case says otherwise.
  BaseRow row{.rel = rel,
              .item_id = id.empty() ? "i-" + rel : id,
              .etag = "e1",
              .hash = "h1",
              .size = 10,
              .mtime = 100,
              .file_id = std::move(file_id)};
  return row;
}
BaseRow base_dir(std::string rel, std::string id = "", std::optional<std::string> file_id = {}) {
  // A folder has no hash, size or time here. Its etag "d" is the one remote_dir uses, so a folder
  // on both sides counts as unchanged.
  return BaseRow{.rel = rel,
                 .kind = EntryKind::Dir,
                 .item_id = id.empty() ? "i-" + rel : id,
                 .etag = "d",
                 .file_id = std::move(file_id)};
}
// The default hash, size and time equal those of base_file, so local_file("f") beside
// base_file("f") is an unchanged file. A hash of nullopt stands for a file not hashed yet. No file
// identity is set by default, so a case about a move made here must pass the same identity to both
// rows.
LocalEntry local_file(std::string rel, std::optional<std::string> hash = "h1", uint64_t size = 10,
                      int64_t mtime = 100, std::optional<std::string> file_id = {}) {
  return LocalEntry{.rel = std::move(rel),
                    .file_id = std::move(file_id),
                    .hash = std::move(hash),
                    .size = size,
                    .mtime = mtime};
}
LocalEntry local_dir(std::string rel, std::optional<std::string> file_id = {}) {
  return LocalEntry{.rel = std::move(rel), .file_id = std::move(file_id), .is_dir = true};
}
// Size 20 and time 300 differ from the base row's 10 and 100 on purpose of the comparison: with
// etag e1 the file must still count as unchanged, so a planner that judged the server side by size
// or time would fail the "same" cells.
RemoteRow remote_file(std::string rel, std::string id = "", std::string etag = "e1",
                      std::optional<std::string> hash = "h1") {
  // The id is worked out before `rel` is moved into the row below; the other way round it would be
  // built from a moved-from string.
  std::string item = id.empty() ? "i-" + rel : id;
  return RemoteRow{.rel = std::move(rel),
                   .id = std::move(item),
                   .size = 20,
                   .mtime = 300,
                   .etag = std::move(etag),
                   .hash = std::move(hash)};
}
RemoteRow remote_dir(std::string rel, std::string id = "") {
  // As in remote_file, the default id must be taken from `rel` before the move.
  std::string item = id.empty() ? "i-" + rel : id;
  return RemoteRow{.rel = std::move(rel), .id = std::move(item), .kind = EntryKind::Dir, .etag = "d"};
}

// The three views of a scope and the pair's settings, built up one call at a time.
struct Scene {
  // Rows stay in the order they were added. That matters where one list names a path twice, since
  // the later row is then the one planned, and where a case reaches into base[0] or base[1] to set
  // a flag.
  std::vector<BaseRow> base;
  std::vector<LocalEntry> local;
  std::vector<RemoteRow> remote;
  uint64_t limit = kNoLimit;
  FirstSync first_sync = FirstSync::Merge;
  Mode mode = Mode::TwoWay;
  bool restore = false;
  // On by default, so two names that differ in letter case clash as they would on a
  // case-insensitive file system.
  bool case_fold = true;

  // Returns the scene itself so that rows chain in one expression. A table entry then copies the
  // finished scene, which leaves no reference to the temporary it was built from.
  Scene& b(BaseRow row) {
    base.push_back(std::move(row));
    return *this;
  }
  Scene& l(LocalEntry entry) {
    local.push_back(std::move(entry));
    return *this;
  }
  Scene& r(RemoteRow row) {
    remote.push_back(std::move(row));
    return *this;
  }
  Scene& backup() {
    mode = Mode::Backup;
    return *this;
  }
  // Turns a local absence from a deletion into something to bring back: a file gone here and
  // unchanged on the server is downloaded instead of deleted there. The same holds in backup mode.
  Scene& restoring() {
    restore = true;
    return *this;
  }
  // Decides between two different files at a path with no base row. Equal content is adopted
  // whatever the policy, and backup mode uploads even under ServerWins.
  Scene& policy(FirstSync p) {
    first_sync = p;
    return *this;
  }
  // The highest number of files that may be deleted on the server without a hold. With two
  // deletions, limit 2 lets both through while limit 1 replaces both with "hold 2". Files trashed
  // locally don't count, which the case with limit 0 checks.
  Scene& delete_limit(uint64_t n) {
    limit = n;
    return *this;
  }
  Scene& no_case_fold() {
    case_fold = false;
    return *this;
  }

  PlanInput input() const {
    // The quiet paths are left at their default here; QuietScene::Reduced::input adds them to the
    // result.
    return PlanInput{.base = base,
                     .local = local,
                     .remote = remote,
                     .delete_limit = limit,
                     .first_sync = first_sync,
                     .mode = mode,
                     .case_fold = case_fold,
                     .restore = restore};
  }
};

// One cell of the file tables: base file f (item i-f, etag e1, hash h1) with each side as asked.
// A changed local file has hash h2; a changed server file etag e2 and hash h3.
Scene cell(SideChange l, SideChange r) {
  // The base row is always present, so a cell tells what happened since the last sync. A side that
  // is Gone adds no row, which also makes such a cell a starting point for cases that append their
  // own row for that side.
  Scene s;
  s.b(base_file("f"));
  switch (l) {
    case SideChange::Same:
      s.l(local_file("f"));
      break;
    case SideChange::SameContent:
      // Only the time moves, from 100 to 200. Hash h1 and size 10 still match the base, so the
      // file was touched but its content wasn't altered.
      s.l(local_file("f", "h1", 10, 200));
      break;
    case SideChange::Changed:
      // Hash, size and time all differ from the base. The hash h2 also differs from the server's
      // h3, so a file changed on both sides has two different contents.
      s.l(local_file("f", "h2", 11, 200));
      break;
    // Gone ends here and adds nothing, as does the default branch for the server side below.
    default:
      break;
  }
  switch (r) {
    case SideChange::Same:
      s.r(remote_file("f"));
      break;
    case SideChange::SameContent:
      // A new etag with the old hash: the server counts a new version while the content is still
      // h1. An upload over it must name e2, not the e1 of the base, as the changed/same-content
      // case expects.
      s.r(remote_file("f", "", "e2", "h1"));
      break;
    case SideChange::Changed:
      // The etag and the hash are both new. Cases that need equal changes on both sides, or a
      // server row without a hash, start from a Gone server side and add that row themselves.
      s.r(remote_file("f", "", "e2", "h3"));
      break;
    default:
      break;
  }
  return s;
}

// A folder d with `files` unchanged files recorded under it, deleted here, still on the server.
Scene folder_deleted_here(int files) {
  Scene s;
  // The folder gets a base row and a server row but no local one, and so do its files. Deleting it
  // is one action on d, yet the hold counts the files: 30 files give "hold 30", with d itself left
  // out of the count.
  s.b(base_dir("d")).r(remote_dir("d"));
  for (int i = 0; i < files; ++i) {
    const std::string rel = "d/f" + std::to_string(i);
    s.b(base_file(rel)).r(remote_file(rel));
  }
  return s;
}

// Two files deleted here and one new local file.
Scene two_deleted_one_new() {
  Scene s;
  // x and y are known and still on the server but missing here, so each is a server deletion. The
  // new file n shows that a hold stops the deletions alone and leaves the upload in the plan.
  s.b(base_file("x")).r(remote_file("x")).b(base_file("y")).r(remote_file("y"));
  s.l(local_file("n"));
  return s;
}

using SC = SideChange;

TEST(PairPlannerTest, Plans) {
  // Scenes are held by value, so each entry owns its rows. `want` is a string because some
  // expectations are put together from shared text at run time.
  struct Case {
    const char* name;
    Scene scene;
    std::string want;
  };
  // Used when neither side has a base row for the path. A path that was synced before and then
  // turned from file to folder, or back, gets a different message.
  const std::string kSameName = "a file and a folder have the same name here and on the server";
  // In two-way mode a change outweighs a deletion: changed/gone uploads the file as new and
  // gone/changed downloads it, while an unchanged file follows the deletion. In backup mode the
  // local side decides: a server-side change alone is left as it is, gone/changed still deletes on
  // the server, and uploads carry no etag. A folder gone on one side is removed as one action
  // unless something inside must survive. It is then created again before its contents, as in
  // "mkdir-remote d; upload d/new new".
  const Case kCases[] = {
      // Two-way file table, row by row (L \ R: gone, same, same content, changed).
      {"2w same/gone", cell(SC::Same, SC::Gone), "trash-local f"},
      {"2w same/same", cell(SC::Same, SC::Same), ""},
      {"2w same/same-content", cell(SC::Same, SC::SameContent), "adopt f i-f"},
      {"2w same/changed", cell(SC::Same, SC::Changed), "download f i-f"},
      {"2w same-content/gone", cell(SC::SameContent, SC::Gone), "trash-local f"},
      {"2w same-content/same", cell(SC::SameContent, SC::Same), "adopt f i-f"},
      {"2w same-content/same-content", cell(SC::SameContent, SC::SameContent), "adopt f i-f"},
      {"2w same-content/changed", cell(SC::SameContent, SC::Changed), "download f i-f"},
      {"2w changed/gone", cell(SC::Changed, SC::Gone), "upload f new"},
      {"2w changed/same", cell(SC::Changed, SC::Same), "upload f i-f@e1"},
      {"2w changed/same-content", cell(SC::Changed, SC::SameContent), "upload f i-f@e2"},
      {"2w changed/changed, different", cell(SC::Changed, SC::Changed), "conflict-copy f i-f"},
      {"2w changed/changed, equal content", cell(SC::Changed, SC::Gone).r(remote_file("f", "", "e2", "h2")),
       "adopt f i-f"},
      {"2w changed/changed, no server hash",
       cell(SC::Changed, SC::Gone).r(remote_file("f", "", "e2", std::nullopt)), "compare f i-f"},
      {"2w gone/gone", cell(SC::Gone, SC::Gone), "forget f"},
      {"2w gone/same", cell(SC::Gone, SC::Same), "delete-remote f i-f"},
      {"2w gone/same-content", cell(SC::Gone, SC::SameContent), "delete-remote f i-f"},
      {"2w gone/changed", cell(SC::Gone, SC::Changed), "download f i-f"},
      {"2w gone/same, restoring", cell(SC::Gone, SC::Same).restoring(), "download f i-f"},
      {"2w gone/same-content, restoring", cell(SC::Gone, SC::SameContent).restoring(), "download f i-f"},
      {"2w same/changed, local-only base",
       [] {
         // Starts with no local file so that an unchanged one can be added after the base row is
         // marked. The cell same/changed gives a plain download; local_only on the base row is
         // what adds "trash-old", so the local content isn't replaced without a copy in the trash.
         Scene s = cell(SC::Gone, SC::Changed);
         s.base[0].local_only = true;
         return s.l(local_file("f"));
       }(),
       "download f i-f trash-old"},
      {"a different item at the path with the base content",
       cell(SC::Same, SC::Gone).r(remote_file("f", "other")), "adopt f other"},
      {"file became a folder here", cell(SC::Gone, SC::Same).l(local_dir("f")),
       "problem f: changed between a file and a folder"},
      {"file became a folder on the server", cell(SC::Same, SC::Gone).r(remote_dir("f", "i-f")),
       "problem f: changed between a file and a folder"},
      {"open conflict, both changed",
       [] {
         Scene s = cell(SC::Changed, SC::Changed);
         // Without this id the same cell gives "conflict-copy f i-f". The id marks the conflict as
         // already open, so planning again must not make a second copy.
         s.base[0].conflict_id = "c1";
         return s;
       }(),
       ""},

      // Backup file table.
      {"bk same/gone", cell(SC::Same, SC::Gone).backup(), "upload f new"},
      {"bk same/same", cell(SC::Same, SC::Same).backup(), ""},
      {"bk same/same-content", cell(SC::Same, SC::SameContent).backup(), "adopt f i-f"},
      {"bk same/changed", cell(SC::Same, SC::Changed).backup(), ""},
      {"bk same-content/gone", cell(SC::SameContent, SC::Gone).backup(), "upload f new"},
      {"bk same-content/same", cell(SC::SameContent, SC::Same).backup(), "adopt f i-f"},
      {"bk same-content/same-content", cell(SC::SameContent, SC::SameContent).backup(), "adopt f i-f"},
      {"bk same-content/changed", cell(SC::SameContent, SC::Changed).backup(), "adopt f i-f"},
      {"bk changed/gone", cell(SC::Changed, SC::Gone).backup(), "upload f new"},
      {"bk changed/same", cell(SC::Changed, SC::Same).backup(), "upload f i-f"},
      {"bk changed/same-content", cell(SC::Changed, SC::SameContent).backup(), "upload f i-f"},
      {"bk changed/changed", cell(SC::Changed, SC::Changed).backup(), "upload f i-f"},
      {"bk changed/changed, equal content",
       cell(SC::Changed, SC::Gone).r(remote_file("f", "", "e2", "h2")).backup(), "adopt f i-f"},
      {"bk changed without a local hash",
       cell(SC::Gone, SC::Changed).l(local_file("f", std::nullopt, 11, 200)).backup(), "upload f i-f"},
      {"bk gone/gone", cell(SC::Gone, SC::Gone).backup(), "forget f"},
      {"bk gone/same", cell(SC::Gone, SC::Same).backup(), "delete-remote f i-f"},
      {"bk gone/same-content", cell(SC::Gone, SC::SameContent).backup(), "delete-remote f i-f"},
      {"bk gone/changed", cell(SC::Gone, SC::Changed).backup(), "delete-remote f i-f"},
      {"bk gone/changed, restoring", cell(SC::Gone, SC::Changed).backup().restoring(), "download f i-f"},

      // Folders.
      {"folder on both sides", Scene().b(base_dir("d")).l(local_dir("d")).r(remote_dir("d")), ""},
      {"folder gone on the server, nothing inside", Scene().b(base_dir("d")).l(local_dir("d")),
       "trash-local d"},
      {"folder gone on the server, unchanged file inside collapses into it",
       Scene().b(base_dir("d")).l(local_dir("d")).b(base_file("d/a")).l(local_file("d/a")), "trash-local d"},
      {"folder gone on the server, new file inside survives",
       Scene().b(base_dir("d")).l(local_dir("d")).l(local_file("d/new")), "mkdir-remote d; upload d/new new"},
      {"folder gone on the server, child in open conflict survives",
       [] {
         Scene s = Scene().b(base_dir("d")).l(local_dir("d")).b(base_file("d/c")).l(local_file("d/c"));
         // base[1] is d/c, since the row for d was added first. An unchanged file would go to the
         // trash together with d, as two cases above. The open conflict keeps d/c, so d has to be
         // created on the server again, while d/c itself gets no action.
         s.base[1].conflict_id = "c1";
         return s;
       }(),
       "mkdir-remote d"},
      {"folder gone on the server, child problem survives",
       Scene().b(base_dir("d")).l(local_dir("d")).b(base_file("d/k")).l(local_dir("d/k")),
       "mkdir-remote d; problem d/k: changed between a file and a folder"},
      {"folder gone on the server, survivor deep down",
       Scene()
           .b(base_dir("d"))
           .l(local_dir("d"))
           .b(base_dir("d/e"))
           .l(local_dir("d/e"))
           .l(local_file("d/e/new")),
       "mkdir-remote d; mkdir-remote d/e; upload d/e/new new"},
      {"a sibling path sorting inside the range is no survivor",
       Scene().b(base_dir("d")).l(local_dir("d")).l(local_file("d!x")), "trash-local d; upload d!x new"},
      {"bk folder gone on the server", Scene().b(base_dir("d")).l(local_dir("d")).backup(), "mkdir-remote d"},
      {"folder deleted here with its file",
       Scene().b(base_dir("d")).r(remote_dir("d")).b(base_file("d/a")).r(remote_file("d/a")),
       "delete-remote d i-d"},
      {"folder deleted here, new server file inside survives",
       Scene().b(base_dir("d")).r(remote_dir("d")).r(remote_file("d/s")),
       "mkdir-local d i-d; download d/s i-d/s"},
      {"folder deleted here, restoring", Scene().b(base_dir("d")).r(remote_dir("d")).restoring(),
       "mkdir-local d i-d"},
      {"bk folder deleted here, restoring", Scene().b(base_dir("d")).r(remote_dir("d")).backup().restoring(),
       "mkdir-local d i-d"},
      {"bk folder deleted here, new server file inside does not survive",
       Scene().b(base_dir("d")).r(remote_dir("d")).r(remote_file("d/s")).backup(), "delete-remote d i-d"},
      {"folder gone on both sides", Scene().b(base_dir("d")), "forget d"},
      {"folder became a file here", Scene().b(base_dir("d")).l(local_file("d")).r(remote_dir("d")),
       "problem d: changed between a file and a folder"},

      // No base row.
      {"new folder on both sides", Scene().l(local_dir("d")).r(remote_dir("d")), "adopt d i-d"},
      {"new file on both sides, same content", Scene().l(local_file("f")).r(remote_file("f")), "adopt f i-f"},
      {"same content, server-wins",
       Scene().l(local_file("f")).r(remote_file("f")).policy(FirstSync::ServerWins), "adopt f i-f"},
      {"same content, backup", Scene().l(local_file("f")).r(remote_file("f")).backup(), "adopt f i-f"},
      {"different content, merge", Scene().l(local_file("f", "h2")).r(remote_file("f")),
       "conflict-copy f i-f"},
      {"different content, merge, no server hash",
       Scene().l(local_file("f", "h2")).r(remote_file("f", "", "e1", std::nullopt)), "compare f i-f"},
      {"different content, computer-wins",
       Scene().l(local_file("f", "h2")).r(remote_file("f")).policy(FirstSync::ComputerWins),
       "upload f i-f@e1"},
      {"different content, server-wins",
       Scene().l(local_file("f", "h2")).r(remote_file("f")).policy(FirstSync::ServerWins),
       "download f i-f trash-old"},
      {"different content, backup",
       Scene().l(local_file("f", "h2")).r(remote_file("f")).backup().policy(FirstSync::ServerWins),
       "upload f i-f"},
      {"no local hash yet, merge", Scene().l(local_file("f", std::nullopt)).r(remote_file("f")),
       "conflict-copy f i-f"},
      {"folder here, file there", Scene().l(local_dir("x")).r(remote_file("x")), "problem x: " + kSameName},
      {"file here, folder there", Scene().l(local_file("x")).r(remote_dir("x")), "problem x: " + kSameName},
      {"new local folder", Scene().l(local_dir("d")), "mkdir-remote d"},
      {"new local file", Scene().l(local_file("f")), "upload f new"},
      {"new server folder", Scene().r(remote_dir("d")), "mkdir-local d i-d"},
      {"new server file", Scene().r(remote_file("f")), "download f i-f"},
      {"bk new server file", Scene().r(remote_file("f")).backup(), ""},
      {"server name Windows reserves", Scene().r(remote_file("d/aux.txt")),
       "problem d/aux.txt: the name is a name Windows reserves"},
      {"server name with a forbidden character", Scene().r(remote_file("a:b")),
       "problem a:b: the name contains characters Windows doesn't allow"},
      {"bk server name Windows reserves", Scene().r(remote_file("aux.txt")).backup(), ""},
      {"the pair's root is never planned", Scene().l(local_dir("")).r(remote_dir("", "root")), ""},

      // Case clashes.
      {"new name differs in case from a synced one",
       Scene()
           .b(base_file("Report.txt"))
           .l(local_file("Report.txt"))
           .r(remote_file("Report.txt"))
           .l(local_file("report.txt")),
       "problem report.txt: differs only in upper/lower case from \"Report.txt\""},
      {"two new server names differing in case: the first is kept",
       Scene().r(remote_file("A.txt")).r(remote_file("a.txt")),
       "download A.txt i-A.txt; problem a.txt: differs only in upper/lower case from \"A.txt\""},
      {"the name found here is kept before a server one",
       Scene().r(remote_file("b/X.txt")).l(local_file("b/x.txt")),
       "upload b/x.txt new; problem b/X.txt: differs only in upper/lower case from \"x.txt\""},
      {"letters outside ASCII fold too",
       Scene().r(remote_file("\xC3\x84.txt")).r(remote_file("\xC3\xA4.txt")),
       "download \xC3\x84.txt i-\xC3\x84.txt; problem \xC3\xA4.txt: differs only in upper/lower "
       "case from \"\xC3\x84.txt\""},
      {"without case folding both are planned",
       Scene().r(remote_file("A.txt")).r(remote_file("a.txt")).no_case_fold(),
       "download A.txt i-A.txt; download a.txt i-a.txt"},

      // Mass-delete hold.
      {"30 files in a deleted folder, limit 29", folder_deleted_here(30).delete_limit(29), "hold 30"},
      {"30 files in a deleted folder, limit 30", folder_deleted_here(30).delete_limit(30),
       "delete-remote d i-d"},
      {"two deleted files, limit 1: upload kept beside the hold", two_deleted_one_new().delete_limit(1),
       "upload n new; hold 2"},
      {"two deleted files, limit 2", two_deleted_one_new().delete_limit(2),
       "delete-remote y i-y; delete-remote x i-x; upload n new"},
      {"two deleted files, limit 3", two_deleted_one_new().delete_limit(3),
       "delete-remote y i-y; delete-remote x i-x; upload n new"},
      {"local trashing is not counted", cell(SC::Same, SC::Gone).delete_limit(0), "trash-local f"},
      {"the hold goes before problems", two_deleted_one_new().delete_limit(1).r(remote_file("aux")),
       "upload n new; hold 2; problem aux: the name is a name Windows reserves"},

      // Order of a mixed plan: folder creations, deletions deepest first, transfers,
      // bookkeeping, problems.
      {"mixed plan",
       Scene()
           .r(remote_file("con"))
           .b(base_file("dead"))
           .l(local_file("both"))
           .r(remote_file("both"))
           .r(remote_file("srv"))
           .b(base_file("a/old"))
           .l(local_file("a/old"))
           .b(base_dir("a"))
           .l(local_dir("a"))
           .r(remote_dir("a"))
           .b(base_file("gone"))
           .r(remote_file("gone"))
           .l(local_file("new/f"))
           .l(local_dir("new")),
       "mkdir-remote new; delete-remote gone i-gone; trash-local a/old; upload new/f new; "
       "download srv i-srv; adopt both i-both; forget dead; "
       "problem con: the name is a name Windows reserves"},
  };
  for (const Case& c : kCases) {
    // Adds the case's name to a failure, as all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, render(plan_pair(c.scene.input())));
  }
}

TEST(PairPlannerTest, LaterRowOfOneListWins) {
  Scene s;
  // Two server items sit at one path with nothing known here. The plan has one action for f, and
  // it names the item of the row added last.
  s.r(remote_file("f", "old")).r(remote_file("f", "new"));
  EXPECT_EQ("download f new", render(plan_pair(s.input())));
}

TEST(PairPlannerTest, TheBaseItemAmongSeveralServerRowsAtItsPathIsTheOneCompared) {
  // The later row at f is another item; the base's own item, unchanged, is still there.
  Scene s = cell(SC::Same, SC::Same).r(remote_file("f", "other", "e9", "h9"));
  // Were the later row compared, its hash h9 against h1 would make f look changed and give a
  // download. The row with the base's own id i-f still has etag e1, so there is nothing to do.
  EXPECT_EQ("", render(plan_pair(s.input())));
  // Its item moved away, so the later row at f is what the server holds there.
  Scene moved = cell(SC::Same, SC::Gone)
                    .r(remote_file("g", "i-f"))
                    .r(remote_file("f", "a", "e9", "h9"))
                    .r(remote_file("f", "b", "e9", "h9"));
  // At f the last of the two remaining rows counts, item b, and its h9 differs from h1, so it is
  // downloaded. At g there is neither a base row nor a local file, so i-f is treated as new there.
  // plan_pair works path by path and doesn't join the two ends of a move; plan_moves does that.
  EXPECT_EQ("download f b; download g i-f", render(plan_pair(moved.input())));
}

TEST(PairPlannerTest, DeletionsGoDeepestFirstAndTheHoldBeforeProblems) {
  // Starts out of order, with deletions on both sides and at three depths, so the comparison has
  // to sort by kind of action first and by path within a kind.
  std::vector<Action> plan = {
      Action::Problem{"b", "x"},   Action::DeleteRemote{"a", "1"},      Action::TrashLocal{"a/b"},
      Action::HoldDeletes{3},      Action::DeleteRemote{"a/b/c", "2"},  Action::Upload{.rel = "z"},
      Action::MoveLocal{"q", "p"}, Action::CreateLocalFolder{"y", "3"},
  };
  // Server and local deletions form one group: a/b/c comes before a/b and a/b before a, whichever
  // side each is on. A folder is thus reached after what lies in it.
  std::stable_sort(plan.begin(), plan.end(), action_order);
  EXPECT_EQ(
      "move-local q->p; mkdir-local y 3; delete-remote a/b/c 2; trash-local a/b; "
      "delete-remote a 1; upload z new; hold 3; problem b: x",
      render(plan));
}

TEST(PairPlannerTest, AMixedScopeComesInActionOrderWithEveryDecisionOnce) {
  // Paths whose kinds alternate in path order, so that putting the plan in action order moves
  // most actions and no action stays where path order left it.
  Scene s;
  for (int i = 0; i < 12; ++i) {
    // Starting at 10 keeps all numbers at two digits, so path order equals number order: p10 to
    // p21. With p9 and p10 the text order would turn round.
    const std::string rel = "p" + std::to_string(10 + i);
    // Twelve paths over four kinds give three of each: uploads at p10, p14 and p18, server
    // deletions at p11, p15 and p19, downloads at p12, p16 and p20, and adoptions at p13, p17 and
    // p21.
    switch (i % 4) {
      case 0:
        s.l(local_file(rel));
        break;
      case 1:
        s.b(base_file(rel)).r(remote_file(rel));
        break;
      case 2:
        s.r(remote_file(rel));
        break;
      default:
        s.l(local_dir(rel)).r(remote_dir(rel));
        break;
    }
  }
  // Deletions run in reverse path order, p19 to p11, while other groups run forwards. Uploads and
  // downloads share one group and alternate by path: upload p10, download p12, upload p14.
  EXPECT_EQ(
      "delete-remote p19 i-p19; delete-remote p15 i-p15; delete-remote p11 i-p11; upload p10 new; "
      "download p12 i-p12; upload p14 new; download p16 i-p16; upload p18 new; download p20 i-p20; "
      "adopt p13 i-p13; adopt p17 i-p17; adopt p21 i-p21",
      render(plan_pair(s.input())));
}

TEST(PairPlannerTest, DropRemoteDeletesKeepsTheRestInOrder) {
  std::vector<Action> plan = {Action::DeleteRemote{"a", "1"}, Action::TrashLocal{"b"},
                              Action::DeleteRemote{"c", "2"}, Action::Forget{"d"}};
  // Edits the plan in place. Deletions on the server go, but the local trash action stays although
  // it is a deletion too, and the remaining actions keep their order.
  drop_remote_deletes(plan);
  EXPECT_EQ("trash-local b; forget d", render(plan));
}

TEST(MovePlannerTest, Plans) {
  struct Case {
    const char* name;
    Scene scene;
    const char* want;
  };
  // A server move is found when a base row's item id turns up at another path, and a local move
  // when its file identity does. The identity alone isn't enough: new.txt has F1 but hash h9, size
  // 20 and time 500, so it is a new file. A taken target, even in other letter case, gives no
  // move. If both sides moved the file apart, the server's place wins and the move starts where
  // the file is now: z.txt->y.txt.
  const Case kCases[] = {
      {"moved on the server",
       Scene().b(base_file("a/x.txt", "X", "F1")).l(local_file("a/x.txt")).r(remote_file("a/y.txt", "X")),
       "move-local a/x.txt->a/y.txt"},
      {"the same move on both sides",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .l(local_file("y.txt", "h1", 10, 100, "F1"))
           .r(remote_file("y.txt", "X")),
       ""},
      {"moved here, found by file identity",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .l(local_file("y.txt", "h1", 10, 100, "F1"))
           .r(remote_file("x.txt", "X")),
       "move-remote X x.txt->y.txt"},
      {"moved here onto a path the server holds for another item",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .l(local_file("y.txt", "h1", 10, 100, "F1"))
           .r(remote_file("x.txt", "X"))
           .r(remote_file("Y.TXT", "Z")),
       ""},
      {"moved on the server onto a path taken here",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .l(local_file("x.txt"))
           .l(local_file("Y.txt"))
           .r(remote_file("y.txt", "X")),
       ""},
      {"moved here onto a path the base records",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .b(base_file("y.txt", "Y", "F2"))
           .l(local_file("y.txt", "h1", 10, 100, "F1"))
           .r(remote_file("x.txt", "X"))
           .r(remote_file("y.txt", "Y")),
       ""},
      {"letter case changed here",
       Scene()
           .b(base_file("Report.txt", "R", "F1"))
           .l(local_file("report.txt", "h1", 10, 100, "F1"))
           .r(remote_file("Report.txt", "R")),
       "move-remote R Report.txt->report.txt"},
      {"moved on both sides to different places",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .l(local_file("z.txt", "h1", 10, 100, "F1"))
           .r(remote_file("y.txt", "X")),
       "move-local z.txt->y.txt"},
      {"deleted here, moved on the server",
       Scene().b(base_file("x.txt", "X", "F1")).r(remote_file("y.txt", "X")), ""},
      {"folder moved on the server with its contents",
       Scene()
           .b(base_dir("f", "D"))
           .b(base_file("f/a", "A"))
           .b(base_file("f/b", "B"))
           .l(local_dir("f"))
           .l(local_file("f/a"))
           .l(local_file("f/b"))
           .r(remote_dir("g", "D"))
           .r(remote_file("g/a", "A"))
           .r(remote_file("g/b", "B")),
       "move-local f->g"},
      {"folder moved here with its contents",
       Scene()
           .b(base_dir("f", "D", "FD"))
           .b(base_file("f/a", "A", "FA"))
           .l(local_dir("g", "FD"))
           .l(local_file("g/a", "h1", 10, 100, "FA"))
           .r(remote_dir("f", "D"))
           .r(remote_file("f/a", "A")),
       "move-remote D f->g"},
      {"two folders swapped on the server: their files move one by one",
       Scene()
           .b(base_dir("a", "A"))
           .b(base_file("a/x", "X"))
           .b(base_dir("b", "B"))
           .b(base_file("b/y", "Y"))
           .l(local_dir("a"))
           .l(local_file("a/x"))
           .l(local_dir("b"))
           .l(local_file("b/y"))
           .r(remote_dir("b", "A"))
           .r(remote_file("b/x", "X"))
           .r(remote_dir("a", "B"))
           .r(remote_file("a/y", "Y")),
       "move-local a/x->b/x; move-local b/y->a/y"},
      {"the item became a folder on the server",
       Scene().b(base_file("x.txt", "X")).l(local_file("x.txt")).r(remote_dir("y", "X")), ""},
      {"open conflict",
       [] {
         Scene s = Scene().b(base_file("x.txt", "X")).l(local_file("x.txt")).r(remote_file("y.txt", "X"));
         // The server row at y.txt has the item of x.txt and would give a local move. An open
         // conflict pins the file to its path until it is settled.
         s.base[0].conflict_id = "c1";
         return s;
       }(),
       ""},
      {"a new file got a deleted file's identity",
       Scene()
           .b(base_file("x.txt", "X", "F1"))
           .l(local_file("new.txt", "h9", 20, 500, "F1"))
           .r(remote_file("x.txt", "X")),
       ""},
      {"moves come in base path order",
       Scene()
           .b(base_file("b", "B"))
           .l(local_file("b"))
           .r(remote_file("z", "B"))
           .b(base_file("a", "A"))
           .l(local_file("a"))
           .r(remote_file("y", "A")),
       "move-local a->y; move-local b->z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // plan_moves runs on the same kind of input as plan_pair but returns moves alone, so "" means
    // that no move applies, not that the paths are in step.
    EXPECT_EQ(c.want, render(plan_moves(c.scene.input())));
  }
}

TEST(MovePlannerTest, NestedFolderMovesKeepOnlyTheOutermost) {
  auto candidate = [](std::string from, std::string to, bool dir) {
    // The source path goes in twice, once inside the action and once beside it, and `dir` tells
    // whether the move takes whole contents along.
    return MoveCandidate{Action::MoveLocal{from, to}, from, dir};
  };
  std::vector<MoveCandidate> candidates = {
      candidate("f", "g", true),
      candidate("f/sub", "g/sub", true),
      candidate("f/sub/x", "g/sub/x", false),
      candidate("h/x", "f2/x", false),
      candidate("k", "g/k", false),
      candidate("m", "n", false),
  };
  // Works in place. f->g is a folder move, so f/sub->g/sub and f/sub/x->g/sub/x happen with it,
  // and planning them again would look for paths that are no longer there.
  drop_covered_moves(candidates);
  std::vector<Action> kept;
  // The surviving moves are copied into a plain list of actions so that the plan renderer can
  // print them, in the order the candidates came.
  for (const MoveCandidate& c : candidates) kept.push_back(c.move);
  // "h/x" moves to "f2", which is no path under "f"; "k" moves into "g" and goes with it.
  EXPECT_EQ("move-local f->g; move-local h/x->f2/x; move-local m->n", render(kept));
}

// Paths the same on all three sides, added to a scene as their rows and later handed on as quiet
// paths instead, as change detection does.
struct QuietScene {
  // Holds the rows of every path, the quiet ones included, so planning it directly gives the
  // reference that the reduced forms are compared with.
  Scene scene;
  std::vector<std::string> quiet;

  QuietScene& file(std::string rel) {
    // The three rows agree in item, etag, hash and local time, which is what makes the path quiet.
    // `rel` is copied into them and moved away in the next statement, once nothing else needs it.
    scene.b(base_file(rel)).l(local_file(rel)).r(remote_file(rel, "", "e1"));
    quiet.push_back(std::move(rel));
    return *this;
  }
  QuietScene& dir(std::string rel) {
    // Folder counterpart of file(): the same item and etag on both sides, so the folder itself
    // calls for no action.
    scene.b(base_dir(rel)).l(local_dir(rel)).r(remote_dir(rel));
    quiet.push_back(std::move(rel));
    return *this;
  }

  // The scene without the quiet paths' rows; with `hand_on`, the paths go in as quiet paths.
  struct Reduced {
    Scene scene;
    std::vector<QuietPath> quiet;
    PlanInput input() const {
      // Takes the input of the remaining rows and adds the quiet paths. With an empty list this
      // equals the plain input, which is the case where they are dropped altogether.
      PlanInput in = scene.input();
      in.quiet = quiet;
      return in;
    }
  };
  Reduced reduced(bool hand_on) const {
    // Matches by exact path, so "Ab" isn't taken for a quiet "ab". The cases on letter case depend
    // on that.
    auto is_quiet = [this](const std::string& rel) {
      return std::find(quiet.begin(), quiet.end(), rel) != quiet.end();
    };
    // Works on a copy and leaves the full scene as it is, so one scene can be reduced both ways
    // and still serve as the reference. The pair's settings, such as mode and delete limit, come
    // along with it.
    Reduced out{.scene = scene};
    // A quiet path has to lose its row in all three lists. Left in one of them, it would look like
    // a path that is new or gone on some side.
    std::erase_if(out.scene.base, [&](const BaseRow& row) { return is_quiet(row.rel); });
    std::erase_if(out.scene.local, [&](const LocalEntry& entry) { return is_quiet(entry.rel); });
    std::erase_if(out.scene.remote, [&](const RemoteRow& row) { return is_quiet(row.rel); });
    if (hand_on) {
      // Reads the full scene, because the reduced one has just lost these entries. The local entry
      // also tells whether the path is a folder.
      for (const LocalEntry& entry : scene.local) {
        if (is_quiet(entry.rel)) out.quiet.push_back(QuietPath{entry.rel, entry.is_dir});
      }
      // Rows come in the order a case added them, which need not be path order. The comparison
      // goes byte by byte, so "d.txt" sorts before "d/a" and "d/a" before "d0/x": paths inside d
      // lie together, with its neighbours on either side.
      std::sort(out.quiet.begin(), out.quiet.end(),
                [](const QuietPath& a, const QuietPath& b) { return a.rel < b.rel; });
    }
    return out;
  }
};

TEST(QuietPathTest, PlansAsIfTheirRowsWereThere) {
  struct Case {
    const char* name;
    QuietScene scene;
    // The same text has to come from the full rows and from the rows with quiet paths handed on.
    // `want_moves` holds the matching result of plan_moves.
    std::string want_pair;
    std::string want_moves;
    bool matters;  // leaving the quiet paths out altogether changes a plan
  };
  // Wraps a scene with no quiet paths yet, so that file() and dir() can be chained onto it. Rows
  // given inside the scene stay as rows in the reduced forms.
  auto scene = [](Scene s) { return QuietScene{.scene = std::move(s)}; };
  // Quiet paths need no action but still affect others. In the backup case d/c, d/a and d/s/b make
  // three deleted files against a limit of 2, hence "hold 3"; without the quiet ones there would
  // be one. In the case-clash pair, "Ab" sorts before "ab" and so owns the name. If "Ab" is the
  // quiet one, dropping it changes which name the problem quotes. If "ab" is, the message stays
  // the same and `matters` is false.
  const Case kCases[] = {
      {"folder gone on the server keeps its quiet contents",
       scene(Scene().b(base_dir("d")).l(local_dir("d")).b(base_dir("d/e")).l(local_dir("d/e")))
           .file("d/e/f")
           .file("z"),
       "mkdir-remote d; mkdir-remote d/e", "", true},
      {"folder gone here keeps its quiet contents",
       scene(Scene().b(base_dir("d")).r(remote_dir("d"))).dir("d/s"), "mkdir-local d i-d", "", true},
      {"quiet paths beside a deleted folder are not in it",
       scene(Scene().b(base_dir("d")).r(remote_dir("d"))).file("d.txt").file("d0/x").file("dd"),
       "delete-remote d i-d", "", false},
      {"backup: a folder deleted here counts its quiet files for the hold",
       scene(Scene()
                 .backup()
                 .delete_limit(2)
                 .b(base_dir("d"))
                 .r(remote_dir("d"))
                 .b(base_file("d/c"))
                 .r(remote_file("d/c")))
           .file("d/a")
           .dir("d/s")
           .file("d/s/b"),
       "hold 3", "", true},
      {"a new path differing in case from a quiet one", scene(Scene().l(local_file("Readme"))).file("README"),
       "problem Readme: differs only in upper/lower case from \"README\"", "", true},
      {"a quiet path keeps its name before a later path with a base row",
       scene(Scene()
                 .b(base_file("ab"))
                 .l(local_file("ab", "h2", 11, 200))
                 .r(remote_file("ab"))
                 .l(local_file("AB")))
           .file("Ab"),
       "upload ab i-ab@e1; problem AB: differs only in upper/lower case from \"Ab\"", "", true},
      {"an earlier path with a base row keeps its name before a quiet one",
       scene(Scene()
                 .b(base_file("Ab"))
                 .l(local_file("Ab", "h2", 11, 200))
                 .r(remote_file("Ab"))
                 .l(local_file("AB")))
           .file("ab"),
       "upload Ab i-Ab@e1; problem AB: differs only in upper/lower case from \"Ab\"", "", false},
      {"a new path differing in case from a quiet one beyond ASCII",
       scene(Scene().r(remote_file("dir/\xc3\xa4pfel"))).dir("dir").file("dir/\xc3\x84pfel"),
       "problem dir/\xc3\xa4pfel: differs only in upper/lower case from \"\xc3\x84pfel\"", "", true},
      {"a new path whose lower-case form a quiet one has in more bytes",
       scene(Scene().r(remote_file("k.txt"))).file("\xe2\x84\xaa.txt"),  // the Kelvin sign
       "problem k.txt: differs only in upper/lower case from \"\xe2\x84\xaa.txt\"", "", true},
      {"moved on the server onto a name a quiet path takes here in other case",
       scene(Scene().b(base_file("x.txt", "X", "F1")).l(local_file("x.txt")).r(remote_file("Y.txt", "X")))
           .file("y.txt"),
       "trash-local x.txt; problem Y.txt: differs only in upper/lower case from \"y.txt\"", "", true},
      {"moved here onto a name a quiet path takes on the server in other case",
       scene(Scene()
                 .b(base_file("x.txt", "X", "F1"))
                 .l(local_file("Y.txt", "h1", 10, 100, "F1"))
                 .r(remote_file("x.txt", "X")))
           .file("y.txt"),
       "delete-remote x.txt X; problem Y.txt: differs only in upper/lower case from \"y.txt\"", "", true},
      {"moves beside quiet paths",
       scene(Scene()
                 .b(base_file("a/x.txt", "X", "F1"))
                 .l(local_file("a/x.txt"))
                 .r(remote_file("a/y.txt", "X"))
                 .b(base_file("b", "B", "F2"))
                 .l(local_file("c", "h1", 10, 100, "F2"))
                 .r(remote_file("b", "B")))
           .dir("a")
           .file("a/w.txt")
           .file("a/z.txt"),
       "delete-remote b B; trash-local a/x.txt; download a/y.txt X; upload c new",
       "move-local a/x.txt->a/y.txt; move-remote B b->c", false},
      {"only quiet paths", scene(Scene().delete_limit(0)).dir("d").file("d/f").file("g"), "", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Plans made from the full rows, checked against the written expectation first, so that the
    // reduced plans below aren't merely equal to a wrong result.
    const std::string pair = render(plan_pair(c.scene.scene.input()));
    const std::string moves = render(plan_moves(c.scene.scene.input()));
    EXPECT_EQ(c.want_pair, pair);
    EXPECT_EQ(c.want_moves, moves);
    const QuietScene::Reduced quiet = c.scene.reduced(/*hand_on=*/true);
    // The main claim: with rows replaced by quiet paths, pair plan and move plan come out the
    // same, text and order alike.
    EXPECT_EQ(pair, render(plan_pair(quiet.input())));
    EXPECT_EQ(moves, render(plan_moves(quiet.input())));
    const QuietScene::Reduced dropped = c.scene.reduced(/*hand_on=*/false);
    // Guards the table itself. Where `matters` is true, at least one of the two plans must change
    // once the quiet paths are left out, which proves that the case depends on them; where it is
    // false, both must stay as they were. In the first case, d would have nothing left worth
    // keeping and would be trashed instead of created again.
    EXPECT_EQ(c.matters,
              pair != render(plan_pair(dropped.input())) || moves != render(plan_moves(dropped.input())));
  }
}

}  // namespace
}  // namespace zunt::planner
