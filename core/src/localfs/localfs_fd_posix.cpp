#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <memory>

#include "base/utf8.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_posix.hpp"

namespace zunt::localfs::internal {

namespace {

// Opens one component below `dir` without following it; ENOTDIR when it is a link or a file.
int open_component(int dir, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `rel` below `dir` in one call that refuses links anywhere on the way, the last component
// included, and anything that would leave `dir`; repeats the call when a signal or a concurrent
// rename interrupts it. The descriptor, or -1 with errno set.
int open_resolved_beneath(int dir, std::string_view rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(rel);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// True for the errors of a kernel without openat2, or of a sandbox that blocks it: the component
// walk does the work instead.
bool openat2_missing(int err) { return err == ENOSYS || err == EPERM || err == E2BIG; }

// The component walk: each step opened without following links.
Result<Fd> walk_beneath(int root_fd, std::string_view rel, int flags, bool create) {
  Fd cur(::openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return std::unexpected(io_error(errno, "opening the folder"));
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::unexpected(beneath_error(EXDEV, rel));
    int fd = open_component(cur.get(), name, O_PATH);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(io_error(errno, fmt::format("creating the folder {}", rel)));
      }
      fd = open_component(cur.get(), name, O_PATH);
    }
    if (fd < 0) return std::unexpected(beneath_error(errno, rel));
    cur = Fd(fd);
  }
  if (flags != O_PATH) {
    Fd reopened(::openat(cur.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
    if (!reopened) return std::unexpected(beneath_error(errno, rel));
    return reopened;
  }
  return cur;
}

}  // namespace

Error beneath_error(int err, std::string_view rel) {
  if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
    return Error::with(IoError{err}, fmt::format("{}: a link or a file is in the way", rel));
  }
  return io_error(err, std::string(rel));
}

Result<Fd> open_root(const std::filesystem::path& root, int flags) {
  int fd;
  do {
    fd = ::open(root.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error(errno, root.string()));
  return Fd(fd);
}

Result<Fd> open_dir_beneath(int root_fd, std::string_view rel, int flags) {
  if (rel.empty()) {
    Fd fd(::openat(root_fd, ".", flags | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error(errno, "opening the folder"));
    return fd;
  }
  // One call resolves the whole rel, refusing links and anything that leaves the folder.
  const int fd = open_resolved_beneath(root_fd, rel, flags | O_DIRECTORY);
  if (fd >= 0) return Fd(fd);
  // Kernels without openat2 (or sandboxes that block it) get the component walk.
  if (openat2_missing(errno)) return walk_beneath(root_fd, rel, flags, false);
  return std::unexpected(beneath_error(errno, rel));
}

Result<Fd> make_dirs_beneath(int root_fd, std::string_view rel) {
  return walk_beneath(root_fd, rel, O_PATH, true);
}

Result<Fd> open_beneath(int root_fd, std::string_view rel, int flags) {
  if (rel.empty()) return std::unexpected(beneath_error(EINVAL, rel));
  // One call resolves the whole rel, the item's own name included, refusing every link.
  const int fd = open_resolved_beneath(root_fd, rel, flags);
  if (fd >= 0) return Fd(fd);
  if (!openat2_missing(errno)) return std::unexpected(beneath_error(errno, rel));
  Result<Fd> dir = walk_beneath(root_fd, model::parent_rel(rel), O_PATH, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = model::file_name(rel);
  int raw;
  do {
    raw = ::openat(dir->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(beneath_error(errno, rel));
  return Fd(raw);
}

Status copy_data(int in, int out) {
  // The kernel copies without a round trip through user space where it can.
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return std::unexpected(io_error(errno, "copying"));
  }
  constexpr size_t kBuffer = size_t{1} << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno, "reading"));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(io_error(errno, "writing"));
      done += w;
    }
  }
}

int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  int r;
  do {
    r = ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace zunt::localfs::internal

namespace zunt::localfs {

std::optional<std::string> rel_under_root(const std::filesystem::path& root,
                                          const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(r, root.end());
    skip_empty(p, path.end());
    if (r == root.end()) break;
    if (p == path.end() || *r != *p) return std::nullopt;
    ++r;
    ++p;
  }
  std::string rel;
  for (; p != path.end(); ++p) {
    const std::string& name = p->native();
    if (name.empty()) continue;
    if (name == "." || name == ".." || !base::is_utf8(name)) return std::nullopt;
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
  }
  return rel;
}

PathKind path_kind(const std::filesystem::path& path) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return PathKind::Gone;
  struct stat own {};
  if (!S_ISDIR(followed.st_mode) || ::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) {
    return PathKind::Other;
  }
  return PathKind::Folder;
}

}  // namespace zunt::localfs
