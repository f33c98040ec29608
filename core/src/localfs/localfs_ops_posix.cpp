#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "localfs/localfs.hpp"
#include "localfs/localfs_posix.hpp"

namespace zunt::localfs {

using internal::Fd;
using internal::rename_noreplace;
using internal::usable_rel;

namespace {

Error already_exists(std::string_view rel) {
  return Error::with(IoError{EEXIST}, fmt::format("{} already exists", rel));
}

// True when both names answer (links followed) and are the same file.
bool same_file(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::fstatat(dir_a, a.c_str(), &sa, 0) == 0 && ::fstatat(dir_b, b.c_str(), &sb, 0) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool answers(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

// Second half of a case-only rename: ".{name}.zunt-rename" → the target, undone on failure.
Status finish_case_rename(int from_dir, const std::string& from_name, int to_dir, const std::string& step,
                          const std::string& to_name, std::string_view to) {
  int err = rename_noreplace(to_dir, step, to_dir, to_name);
  if (err == 0) return {};
  // Both names were links to one file: the target name already holds it, so the step name goes.
  if (err == EEXIST && same_file(to_dir, step, to_dir, to_name) && ::unlinkat(to_dir, step.c_str(), 0) == 0)
    return {};
  (void)rename_noreplace(to_dir, step, from_dir, from_name);
  if (err == EEXIST) return std::unexpected(already_exists(to));
  return std::unexpected(io_error(err, std::string(to)));
}

}  // namespace

Status move_local(const std::filesystem::path& root, std::string_view from, std::string_view to) {
  if (!usable_rel(from)) return std::unexpected(internal::unclean_rel(from));
  if (!usable_rel(to)) return std::unexpected(internal::unclean_rel(to));
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  // Folders created for the target stay even when the move then fails.
  Result<Fd> to_dir = internal::make_dirs_beneath(root_fd->get(), model::parent_rel(to));
  if (!to_dir) return fail(std::move(to_dir.error()), fmt::format("making the folder for {}", to));
  Result<Fd> from_dir = internal::open_dir_beneath(root_fd->get(), model::parent_rel(from), O_PATH);
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  const std::string from_name = model::file_name(from);
  const std::string to_name = model::file_name(to);
  const int fd_from = from_dir->get();
  const int fd_to = to_dir->get();

  bool case_only = false;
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
    const int err = rename_noreplace(fd_from, from_name, fd_to, to_name);
    if (err == EEXIST) return std::unexpected(already_exists(to));
    if (err != 0) return std::unexpected(io_error(err, fmt::format("moving {} to {}", from, to)));
    return {};
  }

  // A folder that tells letter case apart may hold both names as different items.
  if (exists_exact_case(root, to) && !same_file(fd_from, from_name, fd_to, to_name)) {
    return std::unexpected(already_exists(to));
  }
  const std::string step = fmt::format(".{}.zunt-rename", to_name);
  const int err = rename_noreplace(fd_from, from_name, fd_to, step);
  if (err == EEXIST) {
    const std::string parent = model::parent_rel(to);
    return std::unexpected(already_exists(parent.empty() ? step : parent + "/" + step));
  }
  if (err != 0) return std::unexpected(io_error(err, fmt::format("moving {} to {}", from, to)));
  return finish_case_rename(fd_from, from_name, fd_to, step, to_name, to);
}

namespace {

// Opens `name` in the folder `dir` as a regular file, never following a link there.
Result<Fd> open_regular(int dir, const std::string& name, int flags, std::string_view rel) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; it is taken off again for a regular file.
  int raw;
  do {
    raw = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP) return std::unexpected(Error::with(IoError{ELOOP}, fmt::format("{}: a link", rel)));
    return std::unexpected(io_error(errno, std::string(rel)));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno, std::string(rel)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error::with(IoError{EINVAL}, fmt::format("{}: not a regular file", rel)));
  }
  if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0)
    return std::unexpected(io_error(errno, std::string(rel)));
  return fd;
}

}  // namespace

Result<Fd> open_file(const std::filesystem::path& root, std::string_view rel, int flags) {
  if (!usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  Result<Fd> dir = internal::open_dir_beneath(root_fd->get(), model::parent_rel(rel), O_PATH);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return open_regular(dir->get(), model::file_name(rel), flags, rel);
}

Result<size_t> read_file_at(const std::filesystem::path& root, std::string_view rel, uint64_t offset,
                            std::span<char> buffer) {
  Result<Fd> fd = open_file(root, rel, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n =
        ::pread(fd->get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

namespace {

// Sets only the last-write time of the open file `fd`.
int stamp(int fd, int64_t ms) {
  if (ms < 0) ms = 0;
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

}  // namespace

Status set_mtime(const std::filesystem::path& path, int64_t ms) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_error(errno, path.string()));
  const Fd fd(raw);
  if (int err = stamp(fd.get(), ms); err != 0) return std::unexpected(io_error(err, path.string()));
  return {};
}

Result<ItemStat> set_mtime(const std::filesystem::path& root, std::string_view rel, int64_t ms) {
  // The time is set and read back through one descriptor opened beneath the pair's folder: a
  // folder on the way replaced by a link since the path was last looked at makes this fail rather
  // than stamp a file elsewhere.
  Result<Fd> fd = open_file(root, rel, O_WRONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (int err = stamp(fd->get(), ms); err != 0) return std::unexpected(io_error(err, std::string(rel)));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error(errno, std::string(rel)));
  return internal::item_stat(st);
}

namespace {

// A temporary file of its own beside `name` in `dir`, created exclusively; its name matches the
// partial files' ignore pattern, so that a scan never reports one left behind.
std::optional<std::pair<Fd, std::string>> create_temporary(int dir, const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = fmt::format(".{}.{:x}-{:x}.zunt-part", name, static_cast<uint64_t>(::getpid()),
                                         counter.fetch_add(1, std::memory_order_relaxed));
    const int raw = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw >= 0) return std::make_pair(Fd(raw), temp);
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_verified_file(std::filesystem::path root, std::string target,
                                               std::filesystem::path source_root, std::string source,
                                               std::string expected_hash) {
  if (!usable_rel(target) || !usable_rel(source)) return std::nullopt;
  Result<Fd> source_dir = internal::open_root(source_root, O_PATH);
  if (!source_dir) return std::nullopt;
  Result<Fd> in = internal::open_beneath(source_dir->get(), source, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!in || ::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::nullopt;
  Result<Fd> dir = internal::make_dirs_beneath(root_fd->get(), model::parent_rel(target));
  if (!dir) return std::nullopt;
  const std::string name = model::file_name(target);
  std::optional<std::pair<Fd, std::string>> temp = create_temporary(dir->get(), name);
  if (!temp) return std::nullopt;
  const int out = temp->first.get();
  Result<std::string> hash = std::unexpected(Error("not copied"));
  if (internal::copy_data(in->get(), out) && ::fsync(out) == 0 && ::lseek(out, 0, SEEK_SET) == 0) {
    hash = internal::hash_fd(out, source);
  }
  // Only checked content replaces the target; anything else leaves it as it was.
  if (hash && *hash == expected_hash &&
      ::renameat(dir->get(), temp->second.c_str(), dir->get(), name.c_str()) == 0) {
    return std::move(*hash);
  }
  ::unlinkat(dir->get(), temp->second.c_str(), 0);
  return std::nullopt;
}

}  // namespace zunt::localfs
