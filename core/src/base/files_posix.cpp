// Whole-file reads and writes with the flushes that make a replaced file survive a crash: Linux.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace zunt::base {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open leaves -1 here, and close_checked sets -1 too, so neither leads to a close.
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a delayed write may only show here.
  Status close_checked() {
    const int fd = fd_;
    // Cleared before the close, so the destructor can't close the same number again after another
    // thread has been given it.
    fd_ = -1;
    // Linux has released the descriptor even when close reports EINTR, so that counts as closed; a
    // retry could hit another thread's file.
    if (close(fd) != 0 && errno != EINTR) return std::unexpected(io_error(errno));
    return {};
  }

 private:
  int fd_;
};

// May write less than asked; write_all loops over the rest. Only an interrupted call is retried
// here.
Result<size_t> write_some(NativeFile file, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
}

Status flush_file(NativeFile file, const fs::path&) {
  if (::fsync(static_cast<int>(file)) != 0) return std::unexpected(io_error(errno));
  return {};
}

// The switch is atomic within one file system: a reader opening `to` gets the old file or the new
// one, not a mixture.
Status rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Goes through the file_calls table, so a function swapped in there also serves this loop.
    // After a short write, say 4096 of 10000 bytes, the view shrinks to the remaining 5904.
    Result<size_t> n = file_calls().write(fd, data);
    if (!n) return std::unexpected(std::move(n.error()));
    data.remove_prefix(*n);
  }
  return {};
}

// Writes, flushes (when `flush`) and closes `fd`, the file at `path`.
Status finish_file(Fd& fd, const fs::path& path, std::string_view data, bool flush = true) {
  if (Status s = write_all(fd.get(), data); !s) return s;
  if (flush) {
    if (Status s = file_calls().flush(fd.get(), path); !s) return s;
  }
  return fd.close_checked();
}

}  // namespace

// Returns a mutable reference to the one table of the process: changing an entry changes later
// writes, flushes and renames made through it.
FileCalls& file_calls() {
  static FileCalls calls{write_some, flush_file, rename_file};
  return calls;
}

Result<std::string> read_file(const fs::path& path, bool follow_links) {
  // Without follow_links, a symbolic link as the last component makes open fail with ELOOP; links
  // in earlier folders are still followed.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // Reads up to end of file instead of trusting a size taken beforehand, so a file that grows or
    // shrinks meanwhile does no harm to the loop.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  // O_EXCL makes an existing name fail with EEXIST. That return comes before the unlink below,
  // which therefore removes only a file created here.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (Status s = finish_file(fd, path, data); !s) {
    unlink(path.c_str());
    return s;
  }
  return {};
}

Status replace_file(const fs::path& path, std::string_view data, mode_t mode) {
  return replace_file(path, data, ReplaceOptions{.mode = mode});
}

// The order carries the crash guarantee: the data is flushed under the temporary name, then
// renamed over `path`, then the folder is flushed. Renaming first could leave `path` pointing at
// missing data after a crash.
Status replace_file(const fs::path& path, std::string_view data, const ReplaceOptions& options) {
  const mode_t mode = options.mode;
  // Every save writes a temporary file of its own, created exclusively: two saves at once that
  // shared one would write into each other's bytes, and the second rename would find it gone.
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    // The temporary sits beside the target, because rename can't cross file systems.
    temp = path;
    temp += "." + detail::random_hex(detail::kRandomDigits) + ".tmp";
    raw = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode != 0 ? mode : 0666);
    // Only a name collision is retried, with fresh digits, for at most eight attempts (0 to 7);
    // other errors end the save at once.
    if (raw < 0 && (errno != EEXIST || attempt == 7)) return std::unexpected(io_error(errno));
  }
  Fd fd(raw);
  // The creation mode passes through the umask; a secret gets exactly the mode asked for.
  if (mode != 0 && fchmod(fd.get(), mode) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    unlink(temp.c_str());
    return std::unexpected(io_error(e));
  }
  if (Status s = finish_file(fd, temp, data, options.flush); !s) {
    unlink(temp.c_str());
    return s;
  }
  if (Status s = file_calls().rename(temp, path); !s) {
    unlink(temp.c_str());
    return s;
  }
  // From here on the new content is in place, so a failed folder flush or cleanup isn't reported
  // as a failed save.
  if (options.flush) sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (options.remove_stale) remove_stale_temporaries(path, detail::kRandomDigits);
  return {};
}

Status create_private_folder(const fs::path& folder) {
  const fs::path leaf = folder.has_filename() ? folder : folder.parent_path();  // "state/" is "state"
  if (leaf.empty()) return {};
  if (leaf.has_parent_path()) {
    std::error_code ec;
    // Missing ancestors get the default permissions; only the last folder is made with 0700.
    fs::create_directories(leaf.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  if (mkdir(leaf.c_str(), 0700) == 0) return {};
  const int e = errno;
  struct stat st {};
  if (e != EEXIST) return std::unexpected(io_error(e));
  // An existing folder counts as success, so repeated calls are fine. stat follows links, so a
  // link to a folder passes as well.
  if (stat(leaf.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
  return {};
}

Status remove_file(const fs::path& path) {
  if (unlink(path.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

// Best effort: whatever can't be opened, examined or removed is left without a report.
void remove_stale_temporaries(const fs::path& path, size_t random_digits) {
  const std::string target = path_to_utf8(path.filename());
  if (target.empty()) return;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int raw = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  // On success the stream owns `raw` and closedir closes it; only on failure must it be closed
  // here.
  DIR* dir = fdopendir(raw);
  if (dir == nullptr) {
    close(raw);
    return;
  }
  const uid_t me = geteuid();
  const time_t cutoff = time(nullptr) - static_cast<time_t>(kStaleTemporaryAge.count());
  // Names are collected first and removed after the scan, because changing a folder while readdir
  // walks it makes its results unreliable.
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!detail::is_temporary_name(name, target, random_digits)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The age limit spares the temporary of a save still running in another process; the other
    // tests leave links, hard-linked files and other users' files alone.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != me || st.st_mtime >= cutoff) continue;
    stale.emplace_back(name);
  }
  // Removing a name never follows it: a link put there meanwhile is itself removed, never its target.
  for (const std::string& name : stale) unlinkat(dirfd(dir), name.c_str(), 0);
  closedir(dir);
}

void sync_folder(const fs::path& folder) {
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

}  // namespace zunt::base
