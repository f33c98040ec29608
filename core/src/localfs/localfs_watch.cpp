// The delivering half of the folder watcher, the same on every system: changes merged over the
// debounce time into batches, errors handed on at once.
#include <algorithm>
#include <system_error>

#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"

namespace zunt::localfs {

namespace internal {

namespace {

std::string event_key(const WatchEvent& e) {
  std::string key(1, static_cast<char>('a' + static_cast<int>(e.kind)));
  key += e.attrs.rescan ? '1' : '0';
  for (const std::filesystem::path& p : e.paths) {
    // The path's own units as bytes: only compared, never read back.
    const auto& native = p.native();
    key += '\0';
    key.append(reinterpret_cast<const char*>(native.data()), native.size() * sizeof(native[0]));
  }
  return key;
}

}  // namespace

Debouncer::Debouncer(WatchHandler handler, WatcherOptions options)
    : handler_(std::move(handler)), options_(options) {}

Debouncer::~Debouncer() { stop(); }

Status Debouncer::start() {
  try {
    deliverer_ = std::thread([this] { deliver_loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("starting the folder watcher's threads: ") + e.what());
  }
  return {};
}

void Debouncer::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (deliverer_.joinable()) deliverer_.join();
}

void Debouncer::push(WatchEvent event) {
  std::string key = event_key(event);
  std::lock_guard lk(mu_);
  if (pending_.empty()) first_ = event.seen;
  last_ = std::max(last_, event.seen);
  if (!keys_.insert(std::move(key)).second) return;
  bool was_empty = pending_.empty();
  pending_.push_back(std::move(event));
  if (was_empty) cv_.notify_all();
}

void Debouncer::push_errors(std::vector<WatchError> errors) {
  if (errors.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (WatchError& e : errors) errors_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void Debouncer::deliver_loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!errors_.empty()) {
      // Errors go out at once: the receiver compares everything anyway.
      WatchErrors batch{std::move(errors_)};
      errors_.clear();
      lk.unlock();
      call(std::move(batch));
      lk.lock();
      continue;
    }
    if (pending_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const auto due = std::min(last_ + options_.debounce, first_ + options_.max_delay);
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    WatchEvents batch{std::move(pending_)};
    pending_.clear();
    keys_.clear();
    last_ = {};
    lk.unlock();
    call(std::move(batch));
    lk.lock();
  }
}

void Debouncer::call(WatchBatch batch) {
  try {
    handler_(std::move(batch));
  } catch (...) {
    // The handler's own failure must not end the watcher; the batch is its to lose.
  }
}

}  // namespace internal

std::string_view watch_kind_name(WatchEventKind kind) {
  switch (kind) {
    case WatchEventKind::Any:
      return "any";
    case WatchEventKind::Access:
      return "access";
    case WatchEventKind::Create:
      return "create";
    case WatchEventKind::ModifyData:
      return "modify-data";
    case WatchEventKind::ModifyMetadata:
      return "modify-metadata";
    case WatchEventKind::ModifyName:
      return "modify-name";
    case WatchEventKind::Remove:
      return "remove";
    case WatchEventKind::Other:
      return "other";
  }
  return "other";
}

}  // namespace zunt::localfs
