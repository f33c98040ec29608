// The folder watcher on inotify: a reading thread that turns kernel notifications into events
// and keeps the folder map current, feeding the delivery thread of the debouncer.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"

namespace zunt::localfs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The kernel's own text for ENOSPC from inotify_add_watch talks about disk space, which
// misleads: it means the per-user limit on watches.
std::string watch_error_text(int err) {
  if (err == ENOSPC) return "the system's limit on watched folders was reached";
  return io_error(err).message();
}

// True when `path` equals `prefix` or lies below it.
bool is_at_or_under(const fs::path& path, const fs::path& prefix) {
  return path.native() == prefix.native() || model::is_under(path.native(), prefix.native());
}

// `path` with its leading `from` replaced by `to`; `path` must lie under `from`.
fs::path rebase(const fs::path& path, const fs::path& from, const fs::path& to) {
  std::string rest = path.native().substr(from.native().size());
  return fs::path(to.native() + rest);
}

// The first half of a rename, waiting for its second half.
struct MoveFrom {
  uint32_t cookie = 0;
  fs::path path;
  bool is_dir = false;
  Clock::time_point seen;
  Clock::time_point deadline;
};

}  // namespace

class Watcher::Impl {
 public:
  Impl(int inotify_fd, int wake_fd, WatchHandler handler, WatcherOptions options)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), out_(std::move(handler), options) {}

  ~Impl() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    out_.stop();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  Status start() {
    try {
      reader_ = std::thread([this] { read_loop(); });
    } catch (const std::system_error& e) {
      return fail(std::string("starting the folder watcher's threads: ") + e.what());
    }
    return out_.start();
  }

  Status watch(const fs::path& given) {
    // Events carry absolute paths; links in the root are kept as given, not resolved.
    std::error_code ec;
    fs::path root = fs::absolute(given, ec);
    if (ec) return std::unexpected(Error::with(IoError{ec.value()}, watch_error_text(ec.value())));
    std::vector<WatchError> errors;
    {
      std::lock_guard lk(tree_mu_);
      // The root may be a link to a folder (the canonical root differs); only links below it
      // are never followed.
      int wd = ::inotify_add_watch(inotify_fd_, root.c_str(), kMask);
      if (wd < 0) {
        int err = errno;
        return std::unexpected(Error::with(IoError{err}, watch_error_text(err)));
      }
      dirs_[wd] = root;
      roots_[wd] = root;
      add_children(root, errors);
    }
    push_errors(std::move(errors));
    return {};
  }

 private:
  // Watches the folders below `folder`, depth first without recursion. REQUIRES: tree_mu_ held.
  void add_children(const fs::path& folder, std::vector<WatchError>& errors) {
    std::vector<fs::path> todo{folder};
    while (!todo.empty()) {
      fs::path dir = std::move(todo.back());
      todo.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) {
        // A folder that vanished meanwhile is reported by its parent's events.
        if (ec.value() != ENOENT && ec.value() != ENOTDIR) {
          errors.push_back({watch_error_text(ec.value()), {dir}});
        }
        continue;
      }
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        fs::path child = it->path();
        if (add_one(child, errors)) todo.push_back(std::move(child));
      }
    }
  }

  // Watches one folder below a root. REQUIRES: tree_mu_ held.
  bool add_one(const fs::path& dir, std::vector<WatchError>& errors) {
    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) errors.push_back({watch_error_text(errno), {dir}});
      return false;
    }
    dirs_[wd] = dir;
    return true;
  }

  // Watches a folder that appeared below a watched one, and everything in it.
  void add_tree(const fs::path& dir) {
    std::vector<WatchError> errors;
    if (add_one(dir, errors)) add_children(dir, errors);
    push_errors(std::move(errors));
  }

  // Stops watching `dir` and everything below it. REQUIRES: tree_mu_ held.
  void drop_tree(const fs::path& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (is_at_or_under(it->second, dir)) {
        ::inotify_rm_watch(inotify_fd_, it->first);
        roots_.erase(it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      if (!moves_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(moves_.front().deadline - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) {
        push_errors({{"watching folders: " + io_error(errno).message(), {}}});
        return;
      }
      if (r > 0 && (fds[1].revents & POLLIN)) return;
      if (r > 0 && (fds[0].revents & POLLIN)) {
        ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          push_errors({{"watching folders: " + io_error(errno).message(), {}}});
          return;
        }
        Clock::time_point now = Clock::now();
        std::lock_guard lk(tree_mu_);
        for (ssize_t off = 0; n > 0 && off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev, now);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      flush_moves(Clock::now());
    }
  }

  // One kernel notification. REQUIRES: tree_mu_ held.
  void handle(const inotify_event& ev, Clock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      push_errors({{"too many changes at once: some were missed", {}}});
      return;
    }
    auto found = dirs_.find(ev.wd);
    if (found == dirs_.end()) return;
    const fs::path dir = found->second;
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(found);
      roots_.erase(ev.wd);
      return;
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    const fs::path path = ev.len > 0 ? dir / ev.name : dir;

    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // A folder below a root is reported by its parent; a root has no watched parent.
      if (auto root = roots_.find(ev.wd); root != roots_.end()) root_gone(root->second, now);
      return;
    }
    if (ev.mask & IN_CREATE) {
      push({WatchEventKind::Create, {path}, {is_dir}, now});
      if (is_dir) add_tree(path);
    }
    if (ev.mask & IN_DELETE) push({WatchEventKind::Remove, {path}, {}, now});
    if (ev.mask & IN_MODIFY) push({WatchEventKind::ModifyData, {path}, {}, now});
    if (ev.mask & IN_ATTRIB) push({WatchEventKind::ModifyMetadata, {path}, {}, now});
    if (ev.mask & IN_CLOSE_WRITE) push({WatchEventKind::Access, {path}, {}, now});
    if (ev.mask & IN_MOVED_FROM) {
      moves_.push_back({ev.cookie, path, is_dir, now, now + out_.options().rename_wait});
    }
    if (ev.mask & IN_MOVED_TO) moved_to(ev.cookie, path, is_dir, now);
  }

  // A root was deleted or moved away: it and every root below it are reported removed. Its
  // folders stay watched only while they lie inside another watched tree (a pair inside a pair),
  // whose events go on. REQUIRES: tree_mu_ held.
  void root_gone(fs::path root, Clock::time_point now) {
    for (auto it = roots_.begin(); it != roots_.end();) {
      if (is_at_or_under(it->second, root)) {
        push({WatchEventKind::Remove, {it->second}, {}, now});
        it = roots_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [wd, other] : roots_) {
      if (is_at_or_under(root, other)) return;
    }
    drop_tree(root);
  }

  // The second half of a rename: paired with its first half when that was seen, else a move in.
  // REQUIRES: tree_mu_ held.
  void moved_to(uint32_t cookie, const fs::path& path, bool is_dir, Clock::time_point now) {
    auto from =
        std::find_if(moves_.begin(), moves_.end(), [&](const MoveFrom& m) { return m.cookie == cookie; });
    if (from == moves_.end()) {
      push({WatchEventKind::Create, {path}, {is_dir}, now});
      if (is_dir) add_tree(path);
      return;
    }
    fs::path old_path = std::move(from->path);
    moves_.erase(from);
    push({WatchEventKind::ModifyName, {old_path, path}, {}, now});
    if (is_dir) {
      // The kernel keeps watching the moved folders; only the paths that name them change.
      for (auto& [wd, p] : dirs_) {
        if (is_at_or_under(p, old_path)) p = rebase(p, old_path, path);
      }
    }
  }

  // First halves of renames whose second half did not come: moved out of the watched trees.
  // REQUIRES: nothing held.
  void flush_moves(Clock::time_point now) {
    if (moves_.empty()) return;
    std::lock_guard lk(tree_mu_);
    while (!moves_.empty() && moves_.front().deadline <= now) {
      MoveFrom m = std::move(moves_.front());
      moves_.erase(moves_.begin());
      push({WatchEventKind::Remove, {m.path}, {}, m.seen});
      if (m.is_dir) drop_tree(m.path);
    }
  }

  void push(WatchEvent event) { out_.push(std::move(event)); }
  void push_errors(std::vector<WatchError> errors) { out_.push_errors(std::move(errors)); }

  const int inotify_fd_;
  const int wake_fd_;
  internal::Debouncer out_;
  std::thread reader_;

  // The watched folders; touched by the reading thread and by watch().
  std::mutex tree_mu_;
  std::unordered_map<int, fs::path> dirs_;
  std::unordered_map<int, fs::path> roots_;  // the roots' watches, with the paths they were given
  std::vector<MoveFrom> moves_;              // the reading thread's alone, in the order seen
};

Result<std::unique_ptr<Watcher>> Watcher::create(WatchHandler handler, WatcherOptions options) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail(io_error(errno), "starting the folder watcher");
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    int err = errno;
    ::close(ifd);
    return fail(io_error(err), "starting the folder watcher");
  }
  auto impl = std::make_unique<Impl>(ifd, wfd, std::move(handler), options);
  if (Status s = impl->start(); !s) return std::unexpected(std::move(s.error()));
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

Status Watcher::watch(const fs::path& root) { return impl_->watch(root); }

}  // namespace zunt::localfs
