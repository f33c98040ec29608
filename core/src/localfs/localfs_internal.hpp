// Helpers shared by the localfs sources of both systems: the rels a changing operation takes, the
// owner files of the busy test, the test seam of placing a partial file, and the watcher's
// debouncing, which turns single changes into batches. Not used outside the module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "localfs/localfs.hpp"

namespace zunt::localfs::internal {

// A seam for tests of the order of file steps: when set, told of each flush ("fsync") and rename
// ("rename") that putting a partial file in place makes, with the name concerned, just before the
// call. Only set while no file is being placed.
inline std::function<void(std::string_view step, std::string_view name)> place_trace;

// The error for a rel that a changing operation refuses.
Error unclean_rel(std::string_view rel);

// True for a rel that names an item of a pair: clean and not empty.
bool usable_rel(std::string_view rel);

// The names of the Office owner files that mark the file `name` as open: "~$" + name, and "~$" +
// name without its first two characters when it has at least three.
std::vector<std::string> office_owner_names(std::string_view name);

// True when any item (of any kind) named one of `names` lies in the folder at `folder_rel` of the
// pair folder `root`, looked up without passing through a link below `root`. Errors answer false.
bool any_exists_in(const std::filesystem::path& root, std::string_view folder_rel,
                   const std::vector<std::string>& names);

// True when another program holds the file at `rel` of the pair folder `root` open so that it can't
// be read now (on Windows, a sharing violation); never on systems without such locks.
bool locked_by_another(const std::filesystem::path& root, std::string_view rel);

// The delivering half of a Watcher: collects the events and errors that the system's reading
// thread pushes, and hands them to the handler on a thread of its own, events merged over the
// debounce time (a repeat of a pending event is dropped) and errors at once.
class Debouncer {
 public:
  Debouncer(WatchHandler handler, WatcherOptions options);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Starts the delivery thread.
  [[nodiscard]] Status start();
  // Stops the delivery thread, waiting for a handler call in progress; what is pending is dropped.
  void stop();

  void push(WatchEvent event);
  void push_errors(std::vector<WatchError> errors);

  const WatcherOptions& options() const { return options_; }

 private:
  void deliver_loop();
  void call(WatchBatch batch);

  WatchHandler handler_;
  const WatcherOptions options_;
  std::thread deliverer_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> pending_;
  std::unordered_set<std::string> keys_;  // of pending_, to merge repeats of one change
  std::vector<WatchError> errors_;
  std::chrono::steady_clock::time_point first_;
  std::chrono::steady_clock::time_point last_;
  bool stop_ = false;
};

}  // namespace zunt::localfs::internal
