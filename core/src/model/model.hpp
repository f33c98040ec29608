// Plain records shared by every module, and the pair-relative path helpers.
//
// Everything here is a value type without behaviour beyond small pure functions; safe to share
// between threads as any const value is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zunt::model {

// How a pair syncs. The first value is the default.
enum class Mode { TwoWay, Backup };
// What a two-way pair does with a file found on both sides with different content and no base.
enum class FirstSync { Merge, ComputerWins, ServerWins };
// The order in which a pass runs its transfers.
enum class TransferOrder { Path, Newest, Smallest };

// The kind of a server item or base row; stored and sent as "file" or "dir".
enum class EntryKind { File, Dir };

// One item on the server, as the interface returns it and as the store hands stored rows back
// (the store leaves `parent_id` empty and sets `name` to the last path component).
struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string path;  // full server path, "/" for the root
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;  // milliseconds since 1970-01-01 UTC
  std::string etag;
  std::optional<std::string> hash;  // SHA-256, 64 lower-case hex digits

  bool is_dir() const { return kind == EntryKind::Dir; }
  bool operator==(const Entry&) const = default;
};

// The last synced state of one item of a pair (table `base`); the pair id is the key with `rel`.
struct BaseRow {
  std::string rel;
  EntryKind kind = EntryKind::File;
  std::string item_id;
  std::string etag;
  std::optional<std::string> hash;
  uint64_t size = 0;
  int64_t mtime = 0;  // milliseconds
  std::optional<std::string> file_id;
  std::optional<std::string> conflict_id;  // present while the item has an open conflict
  bool local_only = false;                 // the local file holds content that the server's version lacks

  bool is_dir() const { return kind == EntryKind::Dir; }
  bool operator==(const BaseRow&) const = default;
};

// One server item of a pair's scope, as change detection hands it to the planners.
struct RemoteRow {
  std::string rel;
  std::string id;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string etag;
  std::optional<std::string> hash;

  bool is_dir() const { return kind == EntryKind::Dir; }
  bool operator==(const RemoteRow&) const = default;
};

// One local file or folder found by a scan.
struct LocalEntry {
  std::string rel;
  std::optional<std::string> file_id;  // filled by change detection when needed
  std::optional<std::string> hash;     // filled by change detection when needed
  uint64_t size = 0;                   // 0 for folders
  int64_t mtime = 0;                   // milliseconds, 0 for folders
  bool is_dir = false;

  bool operator==(const LocalEntry&) const = default;
};

// A row of table `uploads`: an upload session kept open for (pair, rel).
struct UploadRow {
  std::string upload_id;
  std::string hash;  // the content hash the session was started for
  int64_t size = 0;  // the file size it was started for
  bool operator==(const UploadRow&) const = default;
};

// A row of table `problems`.
struct ProblemRow {
  std::string pair;
  std::string rel;
  std::string reason;
  int64_t at = 0;  // milliseconds
  bool operator==(const ProblemRow&) const = default;
};

// An open conflict: a base row with a conflict id.
struct ConflictRow {
  std::string pair;
  std::string rel;
  std::string conflict_id;
  bool operator==(const ConflictRow&) const = default;
};

// A local file whose content has a given hash, a candidate for a local copy.
struct CopyCandidate {
  std::string pair;
  std::string rel;
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const CopyCandidate&) const = default;
};

// A queued path of a pair.
struct PendingPath {
  std::string rel;     // "" stands for the whole pair
  bool exact = false;  // set: only this file's content changed; clear: the path and all under it
  bool operator==(const PendingPath&) const = default;
};

// The Unicode lower-case form of the whole text, used wherever paths are compared without regard to
// letter case: full case mappings (İ gives "i" and a combining dot), capital sigma as final sigma
// after a cased letter that no cased letter follows (case-ignorable characters between are passed
// over), and no language's own rules. The same table on every platform. Pure ASCII takes a fast
// path; text that is not valid UTF-8 has its ASCII letters lowered and every other byte kept.
std::string lower_case(std::string_view text);

// "file" or "dir".
std::string_view kind_word(EntryKind kind);
// The kind of a stored or sent word; none for any other text.
std::optional<EntryKind> kind_from_word(std::string_view word);

// Pair-relative paths ("rels"): components joined with "/", the empty text for the pair's root.
// Server paths begin with "/" ("/" alone is the server's top). Every comparison below is byte for
// byte, letter case included.

// The text before the last "/" of `rel`; empty when it holds none.
std::string parent_rel(std::string_view rel);
// The text after the last "/" of `rel`; the whole rel when it holds none.
std::string file_name(std::string_view rel);

// The server path of `rel` inside the pair's server `folder` (trailing "/" of the folder ignored):
// folder "/" or "" gives "/" for the root and "/" + rel otherwise; any other folder gives the folder
// itself for the root and folder + "/" + rel otherwise.
std::string server_path(std::string_view folder, std::string_view rel);
// The rel of server path `path` inside `folder`, or none when the path does not lie in it. The
// folder "/" takes every path (leading "/" removed); otherwise the path must equal the folder or
// continue it with "/": folder "/Docs" and path "/Docs2/a" give none. The inverse of server_path
// for every clean rel.
std::optional<std::string> rel_of_server_path(std::string_view folder, std::string_view path);
// The same, as a view into `path`.
std::optional<std::string_view> rel_view_of_server_path(std::string_view folder, std::string_view path);

// The local path of `rel` below the pair's folder `root`: each "/"-separated component appended as
// one name; the empty rel gives `root` itself. A rel that is not clean (an empty component, ".",
// "..", a control character, see `is_clean_rel`) is refused with IoError{EINVAL}, never rewritten
// into another path. On Linux "/" is the only separator, so "\" and ":" are ordinary name
// characters; on Windows a rel holding either is refused too, as Windows reads "\" as a separator
// and ":" as a drive or a stream. Touches no disk.
[[nodiscard]] Result<std::filesystem::path> local_path(const std::filesystem::path& root,
                                                       std::string_view rel);

// True when `path` lies strictly below `folder`: it continues `folder` with "/", or `folder` ends
// in "/" (as the top "/" does) and `path` is longer. Byte for byte; "a/b" is under "a", "ab" and
// "a" are not.
bool is_under(std::string_view path, std::string_view folder);

// Why Windows can't hold a file or folder named `name`, or none when it can. The answer is one of
// the static texts "not a valid name", "contains characters Windows doesn't allow", "ends with a
// space or a dot, which Windows doesn't allow" and "is a name Windows reserves", tested in that
// order. Machines running Windows share the server, so the rules hold on every platform.
std::optional<std::string_view> windows_name_problem(std::string_view name);

// True when `name` can be one component of a rel: not empty, not "." or "..", and free of "/",
// NUL and control characters (below U+0020, and DEL). Every name that comes from the server or a
// scan is checked with this before it can name anything on disk.
bool is_clean_name(std::string_view name);
// True when every component of `rel` is a clean name, so the rel can't leave the pair's folder
// and names exactly one item: "..", "a/../b", "/etc/passwd", "a//b" and "a/" are refused. The
// empty rel (the pair's root) is clean; operations that change files refuse it on their own.
bool is_clean_rel(std::string_view rel);

}  // namespace zunt::model
