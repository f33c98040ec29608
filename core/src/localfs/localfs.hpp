// Reads and changes of a pair's local folder: the scan, single look-ups, the busy test, content
// hashes, file identities, and the few operations that change local files (rename and move, the
// partial file of a download, modification times, the trash, a verified local copy).
//
// Every function is a blocking call without shared state and may run on any thread. Items are
// regular files and folders only: symbolic links, FIFOs, sockets and devices are never reported,
// followed or written through. Operations that change files take rels that must be clean
// (`model::is_clean_rel`, not empty) and never pass through a symbolic link below the pair's folder.
// Reads of a pair's items (hashes, metadata, identities) take the pair's folder and a rel and never
// pass through a link below it either, so nothing outside a pair is read in its name; the forms
// that take a full path are for files that lie in no pair.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "ignore/ignore.hpp"
#include "model/model.hpp"

namespace zunt::localfs {

// ---- Paths ------------------------------------------------------------------------------------

using model::local_path;

// The rel of `path` below `root`, compared component by component and letter case included
// ("/Sync" does not hold "/Syncer/a"); `path` equal to `root` gives the empty rel. None when `path`
// does not lie under `root`, or when a remaining component is not valid UTF-8 or is "." or "..".
std::optional<std::string> rel_under_root(const std::filesystem::path& root,
                                          const std::filesystem::path& path);

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership: the caller closes the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// ---- Reading ----------------------------------------------------------------------------------

// What a scan found.
struct ScanResult {
  // Every item at and under the start rel that is neither ignored nor a link or special file, in
  // rel order (as `std::string_view` compares whole rels), so each folder comes before its
  // contents. The pair's folder itself has no entry.
  std::vector<model::LocalEntry> entries;
  // Folders whose content could not be read completely (access denied, vanished or replaced
  // while listed). Each also has its entry; what was read of its content may be incomplete, so
  // callers must leave everything under it alone rather than take missing items as deleted.
  std::vector<std::string> unreadable;
  // The rels of the partial files (`is_part_name`) met in the folders listed, which are never
  // entries, so that the caller can tell those a download still needs from leftovers.
  std::vector<std::string> parts;
};

// Scans the pair folder `root` from `start` ("" for the whole pair) without following links,
// reading names, kinds, sizes and times from the folder listings (no file is opened). A start rel
// that does not exist gives an empty result; a start rel that is a file gives its entry alone.
// Fails only when the pair's folder itself can't be listed (whole-pair scan).
[[nodiscard]] Result<ScanResult> scan(const std::filesystem::path& root, std::string_view start,
                                      const ignore::IgnoreRules& rules);

// One item of a compact scan; its rel lies in the scan's `rels` text.
struct ScanItem {
  size_t rel_at = 0;  // where the rel starts in CompactScan::rels
  uint32_t rel_size = 0;
  bool is_dir = false;
  uint64_t size = 0;  // 0 for folders
  int64_t mtime = 0;  // milliseconds, 0 for folders
};

// What scans found, held with every rel side by side in one text instead of a string per item: a
// fixed record of 32 bytes per item, the rel's bytes, and no allocation per item while scanning.
struct CompactScan {
  std::string rels;
  std::vector<ScanItem> items;          // as ScanResult::entries
  std::vector<std::string> unreadable;  // as ScanResult::unreadable
  std::vector<std::string> parts;       // as ScanResult::parts

  std::string_view rel(const ScanItem& item) const { return {rels.data() + item.rel_at, item.rel_size}; }
  model::LocalEntry entry(const ScanItem& item) const;
};

// Scans as `scan` does and appends what it finds to `out`, so that several scans can share one;
// the items of each call are in rel order, those of several calls are not merged. Room reserved
// in `out.items` and `out.rels` beforehand saves the copies of their growth. On failure `out` keeps
// what the earlier scans added, and possibly part of this one.
[[nodiscard]] Status scan_into(const std::filesystem::path& root, std::string_view start,
                               const ignore::IgnoreRules& rules, CompactScan& out);

// The entry of exactly `rel`, or none when it is missing, ignored, a link or special file, lies
// behind a link below `root`, or exists only under another letter case.
std::optional<model::LocalEntry> stat_entry(const std::filesystem::path& root, std::string_view rel,
                                            const ignore::IgnoreRules& rules);

// True when every component of `rel` exists under exactly that name, byte for byte (the empty rel
// is true). Any error answers false.
bool exists_exact_case(const std::filesystem::path& root, std::string_view rel);

// Why a file should not be read now. The texts people see are the engine's.
enum class BusyKind : uint8_t { StillBeingWritten, OpenInOffice };

// Why the file at `rel` should not be read now, or none: StillBeingWritten when its modification
// time `mtime_ms` lies less than 1,500 ms before `now` (or after it), or another program keeps it
// from being read; OpenInOffice when an owner file "~$" + name, or "~$" + name without its first
// two characters, lies beside it.
std::optional<BusyKind> busy_reason(const std::filesystem::path& root, std::string_view rel, int64_t mtime_ms,
                                    int64_t now);
std::optional<BusyKind> busy_reason(const std::filesystem::path& root, std::string_view rel,
                                    int64_t mtime_ms);

// A pair's folder held open, so that many reads beneath it share one descriptor. Copies share it.
class RootDir {
 public:
  // Opens the folder `root` itself (a link there is followed: the user chose that path).
  [[nodiscard]] static Result<RootDir> open(const std::filesystem::path& root);
  int fd() const { return fd_->get(); }

 private:
  explicit RootDir(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const Fd> fd_;
};

// The SHA-256 of the regular file at `path` as 64 lower-case hex digits, read through one 1 MiB
// buffer; a read interrupted by a signal is repeated. Fails on an open or read error, and for a
// link or anything that is not a regular file. For a file that lies in no pair.
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& path);
// The same for the file at `rel` of a pair's folder, opened beneath it: a link anywhere on the
// way, the file itself included, makes it fail, as does an unclean or empty rel.
[[nodiscard]] Result<std::string> hash_file(const RootDir& root, std::string_view rel);
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& root, std::string_view rel);

// `hash_file` of a pair's file packaged as a job that owns its paths, for the pool of blocking work.
struct HashJob {
  std::filesystem::path root;
  std::string rel;
  Result<std::string> operator()() const { return hash_file(root, rel); }
};
inline HashJob hash_file_job(std::filesystem::path root, std::string rel) {
  return HashJob{std::move(root), std::move(rel)};
}

// What one look at an item of a pair gives.
struct ItemStat {
  bool is_file = false;  // a regular file
  bool is_dir = false;   // a folder; with neither set, a link, FIFO, socket or device
  uint64_t size = 0;
  int64_t mtime = 0;     // milliseconds since 1970, 0 before
  std::string identity;  // as file_identity gives it
};

// The metadata of the item at `rel` of the pair folder `root` itself (a link there is not
// followed), looked up beneath `root` without passing through a link on the way; the empty rel is
// the folder itself. Fails when it can't be read, and for an unclean rel.
[[nodiscard]] Result<ItemStat> stat_item(const std::filesystem::path& root, std::string_view rel);

// What the item at `path` is, for an item that may lie in no pair: a folder that is not itself a
// link, something else (a file, a link, a device), or gone (nothing can be read there, links
// followed, so a link that leads nowhere is gone too).
enum class PathKind { Folder, Other, Gone };
PathKind path_kind(const std::filesystem::path& path);

// "i{:x}:{:x}" of the device and inode of the item at `path` (links followed), stable while the
// item is renamed within its file system; none when it can't be read. For an item in no pair.
std::optional<std::string> file_identity(const std::filesystem::path& path);
// The identity of the file or folder at `rel` of the pair folder `root`, looked up as `stat_item`
// does; none when it can't be read or is neither a file nor a folder.
std::optional<std::string> file_identity(const std::filesystem::path& root, std::string_view rel);
// The identity file_identity gives an item of this device and inode number.
std::string file_identity_of(uint64_t device, uint64_t inode);

// The wall-clock time in milliseconds since 1970-01-01 UTC (0 before 1970).
int64_t now_ms();

// ---- Changing ---------------------------------------------------------------------------------

// Moves the item at rel `from` to rel `to`, creating the folders that will hold it. Never replaces
// anything: a target that exists (under any letter case, unless it is the source itself) fails
// with "{to} already exists" carrying IoError{EEXIST}, as does `from` equal to `to`. A rename that
// changes only letter case goes through ".{name}.zunt-rename" beside the target and is undone
// when its second step fails. Unclean rels are refused.
[[nodiscard]] Status move_local(const std::filesystem::path& root, std::string_view from,
                                std::string_view to);

// The rel of the partial file of a download of `rel`: ".{name}.zunt-part" beside it.
std::string part_rel(std::string_view rel);
// Its local path; an unclean rel is refused as by `local_path`.
[[nodiscard]] Result<std::filesystem::path> part_path(const std::filesystem::path& root,
                                                      std::string_view rel);
// True when `name` has the form of a partial file's name, ".{name}.zunt-part" for a name that is
// neither empty nor "." nor "..".
bool is_part_name(std::string_view name);
// The rel whose partial file lies at `part`, or none when `part`'s name is not a partial file's.
std::optional<std::string> part_owner(std::string_view part);

// Opens the file at `rel` of the pair folder `root` without passing through a link: neither a
// folder on the way nor the file itself may be a symbolic link. `flags` is O_RDONLY, or O_WRONLY
// or O_RDWR with any of O_CREAT (mode 0666 less the umask), O_EXCL, O_TRUNC and O_APPEND. Fails for
// an unclean or empty rel, a missing folder on the way (none is created), and anything that is not
// a regular file (never waiting on a FIFO). Errors carry IoError with the errno.
[[nodiscard]] Result<Fd> open_file(const std::filesystem::path& root, std::string_view rel, int flags);

// Reads the regular file at `rel` of the pair folder `root`, opened as `open_file` opens it, from
// byte `offset` into `buffer` until the buffer is full or the file ends, and answers how many bytes
// it read: fewer than the buffer holds only at the end of the file. Errors carry IoError.
[[nodiscard]] Result<size_t> read_file_at(const std::filesystem::path& root, std::string_view rel,
                                          uint64_t offset, std::span<char> buffer);

// Renames the partial file of `rel` onto `rel` below the pair folder `root`, replacing a regular
// file there (never a folder or a link), without passing through a link. The partial file's data
// and metadata are flushed to disk first, so that a crash never leaves an empty or short file in
// place of the old one. Unclean rels are refused.
[[nodiscard]] Status place_part(const std::filesystem::path& root, std::string_view rel);
// Removes the partial file of `rel` below `root`; a missing one is no error.
[[nodiscard]] Status drop_part(const std::filesystem::path& root, std::string_view rel);

// A download's partial file at `rel` of a pair's folder, with the mark of the version its bytes were
// begun for, so that only a download of that version goes on from them. Opened as `open_file`
// opens files: beneath the pair's folder, never through a link, no folder created. The mark stays
// with the file until removed, also through a rename: on Linux an extended attribute
// ("user.zunt-sync.etag"); on Windows a small hidden file beside it, ".zunt-mark-{name}.etag"
// (which the built-in ignore rules leave out), naming the partial file's identity, so that it never
// marks another file of that name. Where no mark can be kept, `set_mark` fails and the download
// starts over the next time. `drop_part` takes the mark away with the file. Blocking; one thread at
// a time.
class PartialFile {
 public:
  enum class Mode {
    Read,    // its length and mark
    Append,  // written at its end; it must exist
    Create,  // created when missing, emptied
  };
  [[nodiscard]] static Result<PartialFile> open(const std::filesystem::path& root, std::string_view rel,
                                                Mode mode);

  // Its length in bytes.
  [[nodiscard]] Result<uint64_t> length() const;
  // The version it was begun for; none when it has no mark, or the mark can't be read.
  std::optional<std::string> mark() const;
  // Marks it as begun for `version`, which must not be empty or hold a line break.
  [[nodiscard]] Status set_mark(std::string_view version);
  // Takes its mark away; a file without one is fine.
  void remove_mark();
  // Empties it (not in Read mode).
  [[nodiscard]] Status truncate();
  // Writes `bytes` at its end (not in Read mode).
  [[nodiscard]] Status append(std::string_view bytes);
  // Flushes its data and metadata to disk.
  [[nodiscard]] Status sync();
  // Closes it, telling a failure of the last writes that only closing reveals; nothing else may be
  // called after. Destroying it closes it too, silently.
  [[nodiscard]] Status close();

 private:
  PartialFile(Fd fd, std::filesystem::path root, std::string rel)
      : fd_(std::move(fd)), root_(std::move(root)), rel_(std::move(rel)) {}
  Fd fd_;
  std::filesystem::path root_;
  std::string rel_;
};

// Creates the folder at `rel` below `root` with every missing folder on the way, never through a
// link; existing folders are fine, the empty rel is the pair's folder itself. Unclean rels are refused.
[[nodiscard]] Status make_folders(const std::filesystem::path& root, std::string_view rel);

// Sets only the last-write time of the file at `path` (not followed if a link) to `ms`
// milliseconds since 1970; values at or below 0 give 1970-01-01. For a file that lies in no pair.
[[nodiscard]] Status set_mtime(const std::filesystem::path& path, int64_t ms);
// The same for the regular file at `rel` of the pair folder `root`, opened beneath it as
// `open_file` opens it; answers the file's metadata as it left it, from the same descriptor.
[[nodiscard]] Result<ItemStat> set_mtime(const std::filesystem::path& root, std::string_view rel, int64_t ms);

// Moves the item at `path` into `trash_dir` (created when missing) under its name, or "{name}.{n}"
// for the first free n from 1. Across file systems a file is copied and then removed (never
// removed unless the copy succeeded); a folder fails with "can't move a folder to the trash folder
// across volumes". Without `trash_dir`, moves the item to the user's trash (the freedesktop.org
// trash: the home trash for items on its file system, else the file system's own); never a
// permanent delete.
[[nodiscard]] Status move_to_trash(const std::optional<std::filesystem::path>& trash_dir,
                                   const std::filesystem::path& path);
// The same for the item at `rel` of the pair folder `root`, refusing an unclean rel and an item
// that lies behind a link below `root`. Callers that move a pair's items use this form.
[[nodiscard]] Status move_to_trash(const std::optional<std::filesystem::path>& trash_dir,
                                   const std::filesystem::path& root, std::string_view rel);

// Fills the file at rel `target` of the pair folder `root` from the file at rel `source` of the
// pair folder `source_root` (read beneath it, never through a link), checked against
// `expected_hash`: the copy is made in a temporary file of its own beside the target (creating the
// target's folders, never through a link), synced and hashed, and only when the hash equals
// `expected_hash` renamed onto the target, replacing a file there. Answers that hash; any failure
// or a mismatch answers none and leaves the target as it was. The source is never changed.
// Blocking: meant for the pool.
std::optional<std::string> place_verified_file(std::filesystem::path root, std::string target,
                                               std::filesystem::path source_root, std::string source,
                                               std::string expected_hash);

// ---- Watching ---------------------------------------------------------------------------------
// Recursive change notification on local folder trees, merged into batches.
//
// A Watcher reads the kernel's change notifications (inotify, one watch per folder) on a thread of
// its own and hands debounced batches to a handler on a second thread. The handler may block (the
// engine's blocking send into its bounded queue): delivery then waits and the reading thread keeps
// collecting, so a slow consumer slows delivery but loses nothing. `watch` may be called from any
// thread; destroying the Watcher stops both threads.

// What happened to the paths of one event.
enum class WatchEventKind {
  Any,             // something changed; the kind is not known
  Access,          // a file opened for writing was closed
  Create,          // a file or folder appeared (also moved in from outside the watched trees)
  ModifyData,      // a file's content changed
  ModifyMetadata,  // permissions, times or other attributes changed
  ModifyName,      // renamed within the watched trees: paths hold the old path, then the new one
  Remove,          // a file or folder went away (also moved out of the watched trees)
  Other,
};

struct WatchAttrs {
  // The path is a folder whose content was not watched before (created or moved in): everything
  // under it must be looked at, not just the path itself.
  bool rescan = false;
  bool operator==(const WatchAttrs&) const = default;
};

// One change, as seen by the watcher.
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::filesystem::path> paths;  // absolute; both paths of a paired rename
  WatchAttrs attrs;
  std::chrono::steady_clock::time_point seen;  // when the notification was read
};

// Something the watcher could not do or see; the receiver should compare everything in full.
struct WatchError {
  std::string text;
  std::vector<std::filesystem::path> paths;  // the folders it concerns; empty when unknown
};

// One delivery: either the changes of one debounce period, in the order they were seen, or the
// errors met since the last delivery.
struct WatchEvents {
  std::vector<WatchEvent> events;
};
struct WatchErrors {
  std::vector<WatchError> errors;
};
using WatchBatch = std::variant<WatchEvents, WatchErrors>;

// Called on the watcher's delivery thread, one batch at a time. May block.
using WatchHandler = std::function<void(WatchBatch)>;

struct WatcherOptions {
  // A batch is delivered once no change has been seen for this long...
  std::chrono::milliseconds debounce{400};
  // ...or once its oldest change is this old, so files written non-stop are still reported.
  std::chrono::milliseconds max_delay{2000};
  // How long the first half of a rename waits for its second half before it counts as a move out
  // of the watched trees.
  std::chrono::milliseconds rename_wait{50};
};

class Watcher {
 public:
  // Starts the reading and delivery threads; nothing is watched yet. Fails when the kernel's
  // notification instance or the threads can't be made.
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> create(WatchHandler handler,
                                                               WatcherOptions options = {});

  // Stops both threads promptly and drops changes not yet delivered. A handler call in progress
  // is waited for, so the handler must return once its consumer is gone.
  ~Watcher();

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder `root` and every folder below it (symbolic links below the root are not
  // followed); folders created later are watched as they appear. Fails with the reason when the
  // root itself can't be watched; a folder below it that can't be watched is reported as an error
  // batch. When the root itself is deleted or moved away, a Remove event for the root is delivered
  // and the root is no longer watched.
  [[nodiscard]] Status watch(const std::filesystem::path& root);

  class Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A short name of the kind, for logs and tests ("create", "modify-data", ...).
std::string_view watch_kind_name(WatchEventKind kind);

}  // namespace zunt::localfs
