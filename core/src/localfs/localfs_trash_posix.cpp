#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/utf8.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_posix.hpp"
#include "localfs/localfs_trash.hpp"

namespace zunt::localfs {

std::function<void(const std::filesystem::path&)> after_trash_copy;

using internal::Fd;
using internal::rename_noreplace;

namespace {

// The item to move: its folder (open) and its name there, and its absolute path for messages
// and the trash's record of where it came from.
struct Item {
  Fd dir;
  std::string name;
  std::filesystem::path path;
};

bool name_taken(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, 0) == 0 ||
         ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// True when `a` and `b` are the same file with the same size and modification time.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies the file `item` to `name` in the trash folder and then removes the original; the
// original goes only once its copy is complete and on disk, and only when its name still holds
// the file that was copied, unchanged. EEXIST when `name` is taken.
Status copy_then_remove(const Item& item, int trash_dir, const std::string& name, bool& taken) {
  taken = false;
  const Fd in(::openat(item.dir.get(), item.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return std::unexpected(io_error(errno, item.path.string()));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error(errno, item.path.string()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Error::with(IoError{EINVAL}, fmt::format("{}: not a regular file", item.path.string())));
  }
  const Fd out(::openat(trash_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        st.st_mode & 07777));
  if (!out) {
    taken = errno == EEXIST;
    return std::unexpected(io_error(errno, name));
  }
  Status copied = internal::copy_data(in.get(), out.get());
  if (copied) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) {
      copied = std::unexpected(io_error(errno, "setting the time of the copy"));
    } else if (::fsync(out.get()) != 0) {
      copied = std::unexpected(io_error(errno, "writing the copy"));
    }
  }
  if (!copied) {
    ::unlinkat(trash_dir, name.c_str(), 0);
    return fail(copied.error(), fmt::format("copying {} to the trash folder", item.path.string()));
  }
  if (after_trash_copy) after_trash_copy(item.path);
  // The name may now hold another file (a save that replaced it) or changed content (a write in
  // place): removing it would lose what the copy does not hold. The stale copy goes; the item
  // stays for a later try.
  struct stat now {};
  if (::fstatat(item.dir.get(), item.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_version(st, now)) {
    ::unlinkat(trash_dir, name.c_str(), 0);
    return fail(fmt::format("{} changed while it was copied to the trash folder", item.path.string()));
  }
  if (::unlinkat(item.dir.get(), item.name.c_str(), 0) != 0) {
    return std::unexpected(io_error(errno, fmt::format("removing {}", item.path.string())));
  }
  return {};
}

Status move_to_trash_dir(const std::filesystem::path& trash_dir, const Item& item) {
  std::error_code ec;
  std::filesystem::create_directories(trash_dir, ec);
  if (ec)
    return std::unexpected(
        io_error(ec.value(), fmt::format("creating the trash folder {}", trash_dir.string())));
  Result<Fd> trash = internal::open_root(trash_dir, O_PATH);
  if (!trash) return std::unexpected(std::move(trash.error()));
  const std::string base = base::lossy_utf8(item.name);
  for (uint64_t counter = 0;; ++counter) {
    const std::string name = counter == 0 ? base : fmt::format("{}.{}", base, counter);
    if (name_taken(trash->get(), name)) continue;
    const int err = rename_noreplace(item.dir.get(), item.name, trash->get(), name);
    if (err == 0) return {};
    if (err == EEXIST) continue;
    if (err != EXDEV) {
      return std::unexpected(io_error(err, fmt::format("moving {} to the trash folder", item.path.string())));
    }
    struct stat st {};
    if (::fstatat(item.dir.get(), item.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      return fail("can't move a folder to the trash folder across volumes");
    }
    bool taken = false;
    Status copied = copy_then_remove(item, trash->get(), name, taken);
    if (taken) continue;
    return copied;
  }
}

// ---- The user's trash (freedesktop.org layout) ---------------------------------------------

std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return {};
  return std::filesystem::path(home) / ".local" / "share";
}

// The device of `path`, or of its nearest ancestor that exists.
std::optional<dev_t> device_of(std::filesystem::path path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

// The top folder of the file system that holds `folder` (a canonical path on device `dev`).
std::filesystem::path mount_top(std::filesystem::path folder, dev_t dev) {
  while (folder.has_relative_path()) {
    const std::filesystem::path up = folder.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    folder = up;
  }
  return folder;
}

// A folder at `path` made by or for this user: created 0700 when missing, and then a real
// folder (not a link) owned by the user.
bool own_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

std::string percent_encode(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Error trash_error(const Item& item, std::string why) {
  return Error(fmt::format("can't move {} to the trash: {}", item.path.string(), why));
}

}  // namespace

std::filesystem::path topdir_trash(const std::filesystem::path& topdir, uid_t uid) {
  const std::filesystem::path shared = topdir / ".Trash";
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    return shared / std::to_string(uid);
  }
  return topdir / fmt::format(".Trash-{}", uid);
}

namespace {

struct TrashPlace {
  std::filesystem::path dir;     // holds files/ and info/
  std::filesystem::path origin;  // what the recorded path is relative to; empty: absolute
};

Result<TrashPlace> choose_trash(const Item& item, dev_t dev) {
  const std::filesystem::path home = data_home();
  if (!home.empty()) {
    const std::filesystem::path home_trash = home / "Trash";
    const std::optional<dev_t> home_dev = device_of(home_trash);
    if (home_dev && *home_dev == dev) {
      std::error_code ec;
      std::filesystem::create_directories(home_trash, ec);
      if (!ec && own_folder(home_trash)) return TrashPlace{home_trash, {}};
    }
  }
  const std::filesystem::path top = mount_top(item.path.parent_path(), dev);
  std::filesystem::path dir = topdir_trash(top, ::getuid());
  if (own_folder(dir)) return TrashPlace{dir, top};
  // A shared ".Trash" whose user folder can't be used falls back to the user's own.
  dir = top / fmt::format(".Trash-{}", ::getuid());
  if (own_folder(dir)) return TrashPlace{dir, top};
  return std::unexpected(trash_error(item, fmt::format("no usable trash folder on {}", top.string())));
}

Status move_to_user_trash(const Item& item) {
  struct stat st {};
  if (::fstatat(item.dir.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error(errno, item.path.string()));
  }
  Result<TrashPlace> place = choose_trash(item, st.st_dev);
  if (!place) return std::unexpected(std::move(place.error()));
  const std::filesystem::path files = place->dir / "files";
  const std::filesystem::path info = place->dir / "info";
  if (!own_folder(files) || !own_folder(info)) {
    return std::unexpected(trash_error(item, fmt::format("can't use {}", place->dir.string())));
  }
  Result<Fd> files_fd = internal::open_root(files, O_PATH);
  Result<Fd> info_fd = internal::open_root(info, O_PATH);
  if (!files_fd || !info_fd)
    return std::unexpected(trash_error(item, fmt::format("can't use {}", place->dir.string())));

  const std::string recorded =
      place->origin.empty() ? item.path.string() : item.path.lexically_relative(place->origin).string();
  const std::string record =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encode(recorded), deletion_date());
  for (uint64_t counter = 0;; ++counter) {
    const std::string name = counter == 0 ? item.name : fmt::format("{}.{}", item.name, counter);
    const std::string info_name = name + ".trashinfo";
    // The record is made first, with O_EXCL, so that two deletions never claim one name.
    const Fd record_fd(::openat(info_fd->get(), info_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!record_fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno, (info / info_name).string()));
    }
    if (!write_all(record_fd.get(), record)) {
      const int err = errno;
      ::unlinkat(info_fd->get(), info_name.c_str(), 0);
      return std::unexpected(io_error(err, (info / info_name).string()));
    }
    const int err = rename_noreplace(item.dir.get(), item.name, files_fd->get(), name);
    if (err == 0) return {};
    ::unlinkat(info_fd->get(), info_name.c_str(), 0);
    if (err == EEXIST) continue;  // a file without its record: leave it, take the next name
    return std::unexpected(io_error(err, fmt::format("moving {} to the trash", item.path.string())));
  }
}

Status move_item(const std::optional<std::filesystem::path>& trash_dir, const Item& item) {
  return trash_dir ? move_to_trash_dir(*trash_dir, item) : move_to_user_trash(item);
}

}  // namespace

Status move_to_trash(const std::optional<std::filesystem::path>& trash_dir,
                     const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(io_error(ec.value(), path.string()));
  Item item;
  item.name = absolute.filename().string();
  if (item.name.empty() || item.name == "." || item.name == "..") {
    return std::unexpected(
        Error::with(IoError{EINVAL}, fmt::format("{}: not an item that can be moved", path.string())));
  }
  const std::filesystem::path parent = absolute.parent_path();
  // The recorded origin names the real folder, so that a restore finds it again.
  const std::filesystem::path real_parent = std::filesystem::canonical(parent, ec);
  item.path = (ec ? parent : real_parent) / item.name;
  Result<Fd> dir = internal::open_root(parent, O_PATH);
  if (!dir) return std::unexpected(std::move(dir.error()));
  item.dir = std::move(*dir);
  return move_item(trash_dir, item);
}

Status move_to_trash(const std::optional<std::filesystem::path>& trash_dir, const std::filesystem::path& root,
                     std::string_view rel) {
  if (rel.empty() || !model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  Result<Fd> dir = internal::open_dir_beneath(root_fd->get(), model::parent_rel(rel), O_PATH);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  const std::filesystem::path real_root = std::filesystem::canonical(absolute, ec);
  Item item{std::move(*dir), model::file_name(rel), *local_path(ec ? absolute : real_root, rel)};
  return move_item(trash_dir, item);
}

}  // namespace zunt::localfs
