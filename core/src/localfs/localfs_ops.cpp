/*
 * Moves items inside a pair folder and puts checked copies and write times on files, using POSIX
 * calls. A move opens the root first and reaches both parent folders from its descriptor, then
 * renames by bare name within those folders, so the full path isn't walked again for the rename.
 * Renames refuse to replace an item, and a change of letter case alone takes two of them through a
 * step name in the target's folder. The time and copy functions take full paths instead and share
 * no state with the move.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"

namespace zunt::localfs {

using internal::Fd;
using internal::rename_noreplace;

namespace {

Error already_exists(std::string_view rel) {
  return Error::with(IoError{EEXIST}, fmt::format("{} already exists", rel));
}

// True when both names answer (links followed) and are the same file.
bool same_file(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  struct stat sa {
  }, sb{};
  // An inode number is unique only within one file system, so the device must match too.
  return ::fstatat(dir_a, a.c_str(), &sa, 0) == 0 && ::fstatat(dir_b, b.c_str(), &sb, 0) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A link whose target is missing, or any other stat failure, counts as no answer; the no-replace
// rename that follows has the final word.
bool answers(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

bool usable_rel(std::string_view rel) { return !rel.empty() && model::is_clean_rel(rel); }

// Second half of a case-only rename: ".{name}.zunt-rename" → the target, undone on failure.
Status finish_case_rename(int from_dir, const std::string& from_name, int to_dir, const std::string& step,
                          const std::string& to_name, std::string_view to) {
  int err = rename_noreplace(to_dir, step, to_dir, to_name);
  if (err == 0) return {};
  // Both names were links to one file: the target name already holds it, so the step name goes.
  if (err == EEXIST && same_file(to_dir, step, to_dir, to_name) && ::unlinkat(to_dir, step.c_str(), 0) == 0)
    return {};
  (void)rename_noreplace(to_dir, step, from_dir, from_name);
  // The error comes from the failed second rename, whatever the attempt to restore the old name
  // gave.
  if (err == EEXIST) return std::unexpected(already_exists(to));
  return std::unexpected(io_error(err, std::string(to)));
}

}  // namespace

Status move_local(const std::filesystem::path& root, std::string_view from, std::string_view to) {
  if (!usable_rel(from)) return std::unexpected(internal::unclean_rel(from));
  if (!usable_rel(to)) return std::unexpected(internal::unclean_rel(to));
  // O_PATH is enough here: the descriptor only serves as the starting point for opening folders
  // beneath it.
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  // Folders created for the target stay even when the move then fails.
  Result<Fd> to_dir = internal::make_dirs_beneath(root_fd->get(), model::parent_rel(to));
  if (!to_dir) return fail(std::move(to_dir.error()), fmt::format("making the folder for {}", to));
  Result<Fd> from_dir = internal::open_dir_beneath(root_fd->get(), model::parent_rel(from), O_PATH);
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  const std::string from_name = model::file_name(from);
  const std::string to_name = model::file_name(to);
  // Borrowed numbers: from_dir and to_dir own the descriptors and must outlive each use below.
  const int fd_from = from_dir->get();
  const int fd_to = to_dir->get();

  bool case_only = false;
  // Equal rels skip the case handling, so moving an existing item onto itself ends as "already
  // exists".
  if (from != to) {
    if (model::lower_case(from) == model::lower_case(to)) {
      case_only = true;
    } else if (answers(fd_to, to_name) && !exists_exact_case(root, to)) {
      // Something answers only under another letter case: the source itself, or another item.
      case_only = same_file(fd_from, from_name, fd_to, to_name);
    }
  }

  if (!case_only) {
    if (answers(fd_to, to_name)) return std::unexpected(already_exists(to));
    // An item may have appeared since the check above; the rename itself refuses to replace it,
    // which shows as EEXIST.
    const int err = rename_noreplace(fd_from, from_name, fd_to, to_name);
    if (err == EEXIST) return std::unexpected(already_exists(to));
    if (err != 0) return std::unexpected(io_error(err, fmt::format("moving {} to {}", from, to)));
    return {};
  }

  // A folder that tells letter case apart may hold both names as different items.
  if (exists_exact_case(root, to) && !same_file(fd_from, from_name, fd_to, to_name)) {
    return std::unexpected(already_exists(to));
  }
  // Where letter case is ignored, the target name already answers with the source, so "Note.txt"
  // becomes "note.txt" by way of ".note.txt.zunt-rename".
  const std::string step = fmt::format(".{}.zunt-rename", to_name);
  const int err = rename_noreplace(fd_from, from_name, fd_to, step);
  // Here the step name is what's taken, so the error names that item and not the target.
  if (err == EEXIST) {
    const std::string parent = model::parent_rel(to);
    return std::unexpected(already_exists(parent.empty() ? step : parent + "/" + step));
  }
  if (err != 0) return std::unexpected(io_error(err, fmt::format("moving {} to {}", from, to)));
  return finish_case_rename(fd_from, from_name, fd_to, step, to_name, to);
}

// The partial file sits beside its target: "a/b.txt" gives "a/.b.txt.zunt-part", and "b.txt" gives
// ".b.txt.zunt-part" with no leading slash.
std::filesystem::path part_path(const std::filesystem::path& root, std::string_view rel) {
  const std::string parent = model::parent_rel(rel);
  const std::string part = fmt::format(".{}.zunt-part", model::file_name(rel));
  return local_path(root, parent.empty() ? part : parent + "/" + part);
}

Status set_mtime(const std::filesystem::path& path, int64_t ms) {
  // Times before 1970 become 0; a negative remainder would be an invalid nanosecond count below.
  if (ms < 0) ms = 0;
  int raw;
  do {
    // A link as the last name fails the open, and O_NONBLOCK keeps a FIFO without a reader from
    // blocking it.
    raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_error(errno, path.string()));
  const Fd fd(raw);
  // The access time is left alone. 1234567 ms splits into 1234 s and 567000000 ns.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
  if (::futimens(fd.get(), times) != 0) return std::unexpected(io_error(errno, path.string()));
  return {};
}

std::optional<std::string> place_verified_file(std::filesystem::path target, std::filesystem::path source,
                                               std::string expected_hash) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::nullopt;
  {
    const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    // The check is made on the open descriptor, so it holds for the very file that is read.
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const Fd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    struct stat out_st {};
    if (!out || ::fstat(out.get(), &out_st) != 0 || !S_ISREG(out_st.st_mode)) return std::nullopt;
    if (!internal::copy_data(in.get(), out.get())) {
      ::unlink(target.c_str());
      return std::nullopt;
    }
  }
  // Both descriptors are closed by now; the hash is taken by reading the target back, so it covers
  // what was written.
  Result<std::string> hash = hash_file(target);
  if (!hash || *hash != expected_hash) {
    ::unlink(target.c_str());
    return std::nullopt;
  }
  return std::move(*hash);
}

}  // namespace zunt::localfs
