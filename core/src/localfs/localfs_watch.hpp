// The folder watcher: recursive change notification on local folder trees, merged into batches.
//
// A Watcher reads the kernel's change notifications (inotify, one watch per folder) on a thread of
// its own and hands debounced batches to a handler on a second thread. The handler may block (the
// engine's blocking send into its bounded queue): delivery then waits and the reading thread keeps
// collecting, so a slow consumer slows delivery but loses nothing. `watch` may be called from any
// thread; destroying the Watcher stops both threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zunt::localfs {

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
