// The folder watcher on Windows: one reading thread per watched root, each with an overlapped
// recursive ReadDirectoryChangesW on the root, feeding the shared debouncer. A buffer that
// overflowed (changes lost) is an error batch, after which the receiver compares everything.
#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"
#include "localfs/localfs_windows.hpp"

namespace zunt::localfs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using internal::Handle;

namespace {

// Turns directory change notifications into watch events and passes them to a debouncer, which
// calls the handler on its own thread. A successful watch() opens the folder, issues the first
// asynchronous read and gives that state to a new thread. The thread then repeats one cycle: wait,
// collect the result, translate the records, ask again. Reading threads share only the stop event
// and the debouncer. Setting the stop event ends them all, and they must be joined before the
// debouncer is stopped.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// Larger buffers than 64 KiB fail on network shares.
constexpr DWORD kBuffer = 64 * 1024;

std::string error_text(DWORD code) { return base::windows_error(code).message(); }

}  // namespace

class Watcher::Impl {
 public:
  Impl(Handle stop, WatchHandler handler, WatcherOptions options)
      : stop_(std::move(stop)), out_(std::move(handler), options) {}

  // The readers use stop_ and out_, so they are joined before either goes away. A reader that
  // ended early, because its root vanished, still has its thread object in readers_ and is joined
  // here too.
  ~Impl() {
    SetEvent(stop_.get());
    std::vector<std::thread> readers;
    {
      std::lock_guard lk(mu_);
      readers.swap(readers_);
    }
    for (std::thread& t : readers) t.join();
    out_.stop();
  }

  Status start() { return out_.start(); }

  Status watch(const fs::path& given) {
    // Events carry absolute paths; a link at the root is followed, as given.
    std::error_code ec;
    fs::path root = fs::absolute(given, ec);
    if (ec) return std::unexpected(Error::with(IoError{ec.value()}, ec.message()));
    Handle dir(CreateFileW(internal::long_path(root).c_str(), FILE_LIST_DIRECTORY, internal::kShareAll,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                           nullptr));
    if (!dir) return std::unexpected(base::windows_error(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    // CreateFileW with FILE_FLAG_BACKUP_SEMANTICS opens plain files as well as folders, so the
    // type is checked on the open handle; a file as root fails with ERROR_DIRECTORY.
    if (!GetFileInformationByHandle(dir.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(base::windows_error(ERROR_DIRECTORY));
    }
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(base::windows_error(GetLastError()));
    // The first read is asked for here, so that changes from now on are seen.
    auto reader = std::make_unique<Reader>(std::move(dir), std::move(event), std::move(root));
    if (DWORD err = reader->ask(); err != 0) return std::unexpected(base::windows_error(err));
    std::lock_guard lk(mu_);
    try {
      // The closure owns the Reader, so returning from read_loop destroys it. If the thread can't
      // be started, unwinding destroys the closure, and ~Reader cancels the read already under
      // way.
      readers_.emplace_back([this, r = std::move(reader)]() mutable { read_loop(*r); });
    } catch (const std::system_error& e) {
      return fail(std::string("starting the folder watcher's threads: ") + e.what());
    }
    return {};
  }

 private:
  // State of one watched root. While a read is pending the system writes to buffer and ov, so both
  // must stay at the same address; the Reader therefore lives on the heap and only the pointer to
  // it moves.
  struct Reader {
    Reader(Handle d, Handle e, fs::path r) : dir(std::move(d)), event(std::move(e)), root(std::move(r)) {
      buffer.reset(new DWORD[kBuffer / sizeof(DWORD)]);
    }
    // Cancelling only requests the end of the read. The blocking GetOverlappedResult waits until
    // the system is done with ov and buffer, which are freed right after this body.
    ~Reader() {
      if (pending) {
        CancelIoEx(dir.get(), &ov);
        DWORD n = 0;
        GetOverlappedResult(dir.get(), &ov, &n, TRUE);
      }
    }
    // Asks for the next changes; 0 or the Windows error.
    DWORD ask() {
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      if (!ReadDirectoryChangesW(dir.get(), buffer.get(), kBuffer, TRUE, kFilter, nullptr, &ov, nullptr)) {
        return GetLastError();
      }
      pending = true;
      return 0;
    }

    Handle dir;
    Handle event;
    fs::path root;
    std::unique_ptr<DWORD[]> buffer;  // DWORD-aligned, as the call needs
    OVERLAPPED ov{};
    // True from a successful ask() until read_loop has collected the result.
    bool pending = false;
    std::optional<fs::path> renamed_from;  // the first half of a rename, waiting for its second
  };

  void read_loop(Reader& r) {
    // When both events are set the wait reports the lowest index, so stop comes first and wins
    // over a steady stream of changes.
    const HANDLE waits[2] = {stop_.get(), r.event.get()};
    for (;;) {
      const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0 + 1) return;  // stopped, or the wait itself failed
      DWORD n = 0;
      const bool done = GetOverlappedResult(r.dir.get(), &r.ov, &n, FALSE);
      r.pending = false;
      const Clock::time_point now = Clock::now();
      if (!done) {
        const DWORD err = GetLastError();
        if (err == ERROR_NOTIFY_ENUM_DIR) {
          // Not fatal: the loop goes on to ask for the next changes, as it does after an empty
          // result.
          lost(r);
        } else if (GetFileAttributesW(internal::long_path(r.root).c_str()) == INVALID_FILE_ATTRIBUTES) {
          // A root that no longer exists at its path is reported as removed rather than as an
          // error, and its reader ends.
          out_.push({WatchEventKind::Remove, {r.root}, {}, now});
          return;
        } else {
          out_.push_errors(
              {{fmt::format("watching {}: {}", base::from_wide(r.root.native()), error_text(err)),
                {r.root}}});
          return;
        }
      } else if (n == 0) {
        lost(r);  // the buffer overflowed: what changed is not known
      } else {
        handle(r, n, now);
      }
      if (DWORD err = r.ask(); err != 0) {
        if (GetFileAttributesW(internal::long_path(r.root).c_str()) == INVALID_FILE_ATTRIBUTES) {
          out_.push({WatchEventKind::Remove, {r.root}, {}, now});
        } else {
          out_.push_errors(
              {{fmt::format("watching {}: {}", base::from_wide(r.root.native()), error_text(err)),
                {r.root}}});
        }
        return;
      }
    }
  }

  void lost(Reader& r) {
    r.renamed_from.reset();
    out_.push_errors({{"too many changes at once: some were missed", {r.root}}});
  }

  // Walks the chain of variable-length records in the buffer. Paths are copied out of it, so the
  // events stay valid once the buffer is reused.
  void handle(Reader& r, DWORD size, Clock::time_point now) {
    const auto* base = reinterpret_cast<const unsigned char*>(r.buffer.get());
    for (DWORD off = 0; off < size;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      // FileNameLength counts bytes and the name has no terminating NUL: "a.txt" comes as 10
      // bytes, hence 5 characters.
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const fs::path path = r.root / fs::path(std::wstring(name));
      switch (info->Action) {
        case FILE_ACTION_ADDED: {
          // The record doesn't tell files from folders, so the item is looked up. One that is
          // already gone counts as no folder, and rescan stays false.
          const DWORD attributes = GetFileAttributesW(internal::long_path(path).c_str());
          const bool folder =
              attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
          out_.push({WatchEventKind::Create, {path}, {folder}, now});
          break;
        }
        case FILE_ACTION_REMOVED:
          out_.push({WatchEventKind::Remove, {path}, {}, now});
          break;
        case FILE_ACTION_MODIFIED:
          // The action is the same for content, size, time and attribute changes, so all of them
          // are reported as ModifyData.
          out_.push({WatchEventKind::ModifyData, {path}, {}, now});
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          // An earlier old name still waiting here got no new name, so it is reported as moved out
          // before its place is taken.
          if (r.renamed_from) out_.push({WatchEventKind::Remove, {*r.renamed_from}, {}, now});
          r.renamed_from = path;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          if (r.renamed_from) {
            out_.push({WatchEventKind::ModifyName, {*r.renamed_from, path}, {}, now});
            r.renamed_from.reset();
          } else {
            // No old name came first, so the item is reported as new. Its type is not looked up;
            // rescan is set either way.
            out_.push({WatchEventKind::Create, {path}, {true}, now});
          }
          break;
        default:
          out_.push({WatchEventKind::Other, {path}, {}, now});
          break;
      }
      if (info->NextEntryOffset == 0) break;
      // The offset counts from the start of this record, not of the buffer; 0 marks the last one.
      off += info->NextEntryOffset;
    }
    // The two halves of a rename come in one delivery; a first half alone moved out.
    if (r.renamed_from) {
      out_.push({WatchEventKind::Remove, {*r.renamed_from}, {}, now});
      r.renamed_from.reset();
    }
  }

  Handle stop_;
  internal::Debouncer out_;
  std::mutex mu_;
  std::vector<std::thread> readers_;
};

Result<std::unique_ptr<Watcher>> Watcher::create(WatchHandler handler, WatcherOptions options) {
  // Manual-reset, so a single SetEvent stays visible to every reader instead of waking just one.
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return fail(base::last_windows_error(), "starting the folder watcher");
  auto impl = std::make_unique<Impl>(std::move(stop), std::move(handler), options);
  if (Status s = impl->start(); !s) return std::unexpected(std::move(s.error()));
  // The constructor is private, which std::make_unique can't reach.
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl.
Watcher::~Watcher() = default;

Status Watcher::watch(const fs::path& root) { return impl_->watch(root); }

}  // namespace zunt::localfs
