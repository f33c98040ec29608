// Whole-file reads and writes with the flushes that make a replaced file survive a crash.

#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a delayed write may only show here.
  Status close_checked() {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return std::unexpected(io_error(errno));
    return {};
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = file_calls().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes, flushes and closes `fd`.
Status finish_file(Fd& fd, std::string_view data) {
  if (Status s = write_all(fd.get(), data); !s) return s;
  if (file_calls().fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
  return fd.close_checked();
}

// Random lower-case hexadecimal digits in a temporary file's name.
constexpr size_t kRandomDigits = 16;

// `kRandomDigits` random digits, naming a temporary file. Without a random source no name can be
// trusted to be unique; nothing sensible is left.
std::string random_hex() {
  unsigned char bytes[kRandomDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("zunt-sync: the system's random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// True for `target` + "." + `digits` lower-case hexadecimal digits + ".tmp".
bool is_temporary_name(std::string_view name, std::string_view target, size_t digits) {
  static constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != target.size() + 1 + digits + kSuffix.size()) return false;
  if (!name.starts_with(target) || name[target.size()] != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view random = name.substr(target.size() + 1, digits);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

FileCalls& file_calls() {
  static FileCalls calls{::write, ::fsync, ::rename};
  return calls;
}

Result<std::string> read_file(const fs::path& path, int extra_flags) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (Status s = finish_file(fd, data); !s) {
    unlink(path.c_str());
    return s;
  }
  return {};
}

Status replace_file(const fs::path& path, std::string_view data, mode_t mode) {
  // Every save writes a temporary file of its own, created exclusively: two saves at once that
  // shared one would write into each other's bytes, and the second rename would find it gone.
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    temp = path;
    temp += "." + random_hex() + ".tmp";
    raw = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode != 0 ? mode : 0666);
    if (raw < 0 && (errno != EEXIST || attempt == 7)) return std::unexpected(io_error(errno));
  }
  Fd fd(raw);
  // The creation mode passes through the umask; a secret gets exactly the mode asked for.
  if (mode != 0 && fchmod(fd.get(), mode) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return std::unexpected(io_error(e));
  }
  if (Status s = finish_file(fd, data); !s) {
    unlink(temp.c_str());
    return s;
  }
  if (file_calls().rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return std::unexpected(io_error(e));
  }
  sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  remove_stale_temporaries(path, kRandomDigits);
  return {};
}

Status create_private_folder(const fs::path& folder) {
  const fs::path leaf = folder.has_filename() ? folder : folder.parent_path();  // "state/" is "state"
  if (leaf.empty()) return {};
  if (leaf.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(leaf.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  if (mkdir(leaf.c_str(), 0700) == 0) return {};
  const int e = errno;
  struct stat st {};
  if (e != EEXIST) return std::unexpected(io_error(e));
  if (stat(leaf.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
  return {};
}

void remove_stale_temporaries(const fs::path& path, size_t random_digits) {
  const std::string target = path.filename().string();
  if (target.empty()) return;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int raw = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  DIR* dir = fdopendir(raw);
  if (dir == nullptr) {
    close(raw);
    return;
  }
  const uid_t me = geteuid();
  const time_t cutoff = time(nullptr) - static_cast<time_t>(kStaleTemporaryAge.count());
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name, target, random_digits)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
