// Local change detection.
#include "engine/detect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "engine/progress.hpp"
#include "localfs/localfs.hpp"
#include "rt/rt.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "zunt_sync_core::engine";
// The scope grows at most this many times per comparison; later other ends are dropped.
constexpr int kMaxWidenings = 3;

bool under_or_at(std::string_view rel, std::string_view prefix) {
  if (prefix.empty()) return true;
  return rel == prefix ||
         (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/');
}

bool in_scope(const std::vector<model::PendingPath>& scope, std::string_view rel) {
  for (const model::PendingPath& p : scope) {
    if (p.exact ? p.rel == rel : under_or_at(rel, p.rel)) return true;
  }
  return false;
}

// True when no component of `rel` is named like a build-output folder. For such a path the scan's
// ignore test (markers on disk only) and the comparison's (markers on disk or on the server) agree,
// so an item the scan reported needs no second test.
bool no_build_output_names(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!ignore::build_markers(name).empty()) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The three views of a scope as they are collected; rows found twice count once.
struct Views {
  std::vector<model::BaseRow> base;
  std::unordered_map<std::string, size_t> base_at;  // rel
  std::vector<model::LocalEntry> local;
  std::unordered_map<std::string, size_t> local_at;  // rel
  std::vector<model::RemoteRow> remote;
  std::unordered_map<std::string, size_t> remote_at;  // id
  std::vector<std::string> unreadable;                // local folders whose listing failed
  // Which base row and local entry share a rel, each way (kNone: none). Looked up once here, so
  // the later steps need no map look-up per item.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> local_of_base;
  std::vector<size_t> base_of_local;

  void match() {
    local_of_base.assign(base.size(), kNone);
    base_of_local.assign(local.size(), kNone);
    for (size_t i = 0; i < base.size(); ++i) {
      if (auto at = local_at.find(base[i].rel); at != local_at.end()) {
        local_of_base[i] = at->second;
        base_of_local[at->second] = i;
      }
    }
  }

  void reserve_base(size_t more) {
    base.reserve(base.size() + more);
    base_at.reserve(base.size() + more);
  }
  void reserve_local(size_t more) {
    local.reserve(local.size() + more);
    local_at.reserve(local.size() + more);
  }
  void reserve_remote(size_t more) {
    remote.reserve(remote.size() + more);
    remote_at.reserve(remote.size() + more);
  }
  // True when the scan reported an item of the same kind as base row `i` that the comparison's
  // own ignore test would keep as well.
  bool scanned_and_kept(size_t i) const {
    const size_t at = local_of_base[i];
    return at != kNone && local[at].is_dir == base[i].is_dir() && no_build_output_names(base[i].rel);
  }
  void add(model::BaseRow row) {
    if (base_at.emplace(row.rel, base.size()).second) base.push_back(std::move(row));
  }
  void add(model::LocalEntry entry) {
    if (local_at.emplace(entry.rel, local.size()).second) local.push_back(std::move(entry));
  }
  void add(model::RemoteRow row) {
    if (remote_at.emplace(row.id, remote.size()).second) remote.push_back(std::move(row));
  }
};

Result<Views> collect(Engine& engine, const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                      const std::vector<model::PendingPath>& scope) {
  Views v;
  for (const model::PendingPath& p : scope) {
    if (p.exact) {
      // A row that can't be read is not taken as missing: that would plan a transfer or a deletion.
      Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, pair.id, p.rel);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) v.add(std::move(**row));
      if (std::optional<model::LocalEntry> e = localfs::stat_entry(pair.local_path, p.rel, rules)) {
        v.add(std::move(*e));
      }
      Result<std::optional<model::Entry>> item =
          state::remote_by_path(engine.db, model::server_path(pair.remote_path, p.rel));
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) {
        model::Entry& e = **item;
        v.add(model::RemoteRow{p.rel, std::move(e.id), e.kind, e.size, e.mtime, std::move(e.etag),
                               std::move(e.hash)});
      }
      continue;
    }
    Result<std::vector<model::BaseRow>> rows = state::base_rows_under(engine.db, pair.id, p.rel);
    if (!rows) return std::unexpected(std::move(rows.error()));
    v.reserve_base(rows->size());
    for (model::BaseRow& row : *rows) v.add(std::move(row));
    Result<localfs::ScanResult> scanned = localfs::scan(pair.local_path, p.rel, rules);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    v.reserve_local(scanned->entries.size());
    for (model::LocalEntry& e : scanned->entries) v.add(std::move(e));
    for (std::string& u : scanned->unreadable) v.unreadable.push_back(std::move(u));
    Result<std::vector<model::RemoteRow>> remote =
        state::remote_entries_under(engine.db, pair.remote_path, p.rel);
    if (!remote) return std::unexpected(std::move(remote.error()));
    v.reserve_remote(remote->size());
    for (model::RemoteRow& row : *remote) v.add(std::move(row));
  }
  v.match();
  return v;
}

// The paths outside the scope where the other ends of moves lie. Fills in the file identity of
// every local entry that has no base row.
std::vector<model::PendingPath> other_ends(Engine& engine, const config::PairConfig& pair, Views& v,
                                           const std::vector<model::PendingPath>& scope) {
  std::vector<model::PendingPath> extra;
  auto consider = [&](std::string rel, bool exact) {
    if (!in_scope(scope, rel)) extra.push_back(model::PendingPath{std::move(rel), exact});
  };
  for (size_t j = 0; j < v.local.size(); ++j) {
    model::LocalEntry& e = v.local[j];
    if (v.base_of_local[j] != Views::kNone) continue;
    Result<std::filesystem::path> path = model::local_path(pair.local_path, e.rel);
    e.file_id = path ? localfs::file_identity(*path) : std::nullopt;
    if (!e.file_id) continue;
    if (Result<std::optional<model::BaseRow>> row = state::base_by_file_id(engine.db, pair.id, *e.file_id);
        row && *row) {
      consider((*row)->rel, !(*row)->is_dir());
    }
  }
  // Server rows whose item some base row holds; the others may have moved here from elsewhere.
  std::vector<bool> known_item(v.remote.size(), false);
  for (const model::BaseRow& row : v.base) {
    const auto hit = v.remote_at.find(row.item_id);
    if (hit != v.remote_at.end()) known_item[hit->second] = true;
    if (row.item_id.empty()) continue;
    std::optional<std::string> rel;
    bool is_file = false;
    // The collected server rows answer most of these without a query.
    if (hit != v.remote_at.end()) {
      const model::RemoteRow& r = v.remote[hit->second];
      if (r.rel != row.rel) {
        rel = r.rel;
        is_file = !r.is_dir();
      }
    } else if (Result<std::optional<model::Entry>> item = state::remote_by_id(engine.db, row.item_id);
               item && *item) {
      rel = model::rel_of_server_path(pair.remote_path, (*item)->path);
      is_file = !(*item)->is_dir();
    }
    if (rel && !rel->empty() && *rel != row.rel) consider(std::move(*rel), is_file);
  }
  for (size_t j = 0; j < v.remote.size(); ++j) {
    if (known_item[j]) continue;
    const model::RemoteRow& r = v.remote[j];
    if (Result<std::optional<model::BaseRow>> row = state::base_by_item_id(engine.db, pair.id, r.id);
        row && *row) {
      consider((*row)->rel, !(*row)->is_dir());
    }
  }
  return extra;
}

// Forgets the base of paths that the ignore rules now exclude and drops them, and ignored server
// rows, from the views.
zunt::Status drop_ignored(Engine& engine, const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                          Views& v) {
  MarkerCache markers;
  IgnoreContext context{pair.local_path, pair.remote_path, engine.db, markers};
  std::vector<std::string> ignored;
  for (size_t i = 0; i < v.base.size(); ++i) {
    const model::BaseRow& row = v.base[i];
    if (v.scanned_and_kept(i)) continue;
    if (is_ignored_cached(rules, row.rel, row.is_dir(), context)) ignored.push_back(row.rel);
  }
  if (!ignored.empty()) {
    std::vector<std::string> sorted = ignored;
    std::sort(sorted.begin(), sorted.end());
    const std::string* last = nullptr;
    for (const std::string& rel : sorted) {
      if (last != nullptr && under_or_at(rel, *last)) continue;
      if (zunt::Status s = state::forget_base_subtree(engine.db, pair.id, rel); !s) return s;
      last = &rel;
    }
    log::event(kLogTarget, log::Level::info, "ignored now: left alone on the server and no longer synced",
               {{"pair", pair.id}, {"items", std::to_string(ignored.size())}});
    std::unordered_set<std::string> gone(ignored.begin(), ignored.end());
    std::erase_if(v.base, [&](const model::BaseRow& row) { return gone.contains(row.rel); });
    v.base_at.clear();
    for (size_t i = 0; i < v.base.size(); ++i) v.base_at.emplace(v.base[i].rel, i);
    v.match();
  }
  std::erase_if(v.remote, [&](const model::RemoteRow& row) {
    // A kept base row at the same rel and of the same kind passed this very test already, or
    // needed none.
    if (auto b = v.base_at.find(row.rel);
        b != v.base_at.end() && v.base[b->second].is_dir() == row.is_dir()) {
      return false;
    }
    return is_ignored_cached(rules, row.rel, row.is_dir(), context);
  });
  return {};
}

struct HashDone {
  std::string rel;
  uint64_t size = 0;
  int64_t mtime = 0;
  Result<std::string> hash = std::string();
};

asio::awaitable<HashDone> hash_one(std::filesystem::path path, std::string rel, uint64_t size,
                                   int64_t mtime) {
  localfs::HashJob job = localfs::hash_file_job(std::move(path));
  co_return HashDone{std::move(rel), size, mtime, job()};
}

struct ToHash {
  size_t index;  // in the local entries
  uint64_t size;
  int64_t mtime;
};

// Hashes the listed files on the blocking pool, a few at a time, and files the results: a hash
// into the entry and the hash cache, a read error as a busy item.
asio::awaitable<zunt::Status> poll_blocking_hashes(Engine& engine, const config::PairConfig& pair,
                                                   std::vector<model::LocalEntry>& local,
                                                   const std::vector<ToHash>& list,
                                                   std::vector<BusyItem>& busy) {
  const size_t limit = hash_parallelism(std::thread::hardware_concurrency());
  rt::JoinSet<HashDone> jobs(engine.runtime->blocking().get_executor());
  std::unordered_map<std::string, size_t> position;
  for (const ToHash& h : list) position.emplace(local[h.index].rel, h.index);
  size_t next = 0;
  auto start_more = [&] {
    while (next < list.size() && jobs.size() < limit) {
      const ToHash& h = list[next++];
      const model::LocalEntry& e = local[h.index];
      Result<std::filesystem::path> path = model::local_path(pair.local_path, e.rel);
      jobs.spawn(hash_one(path ? *path : std::filesystem::path(), e.rel, h.size, h.mtime));
    }
  };
  start_more();
  for (;;) {
    std::optional<Result<HashDone>> done = co_await jobs.next();
    if (!done) co_return zunt::Status{};
    if (!*done) co_return std::unexpected(std::move(done->error()));
    HashDone& d = **done;
    if (!d.hash) {
      busy.push_back(BusyItem{d.rel, std::nullopt, std::string(kCantReadFile)});
    } else {
      if (zunt::Status s = state::put_cached_hash(engine.db, pair.id, d.rel, d.size, d.mtime, *d.hash); !s) {
        log::debug(kLogTarget, "couldn't remember the hash of {}: {}", log::escape(d.rel),
                   s.error().to_string());
      }
      local[position.at(d.rel)].hash = std::move(*d.hash);
    }
    progress_add_totals(*engine.pass_progress_tx, pair.id, 1, d.size);
    if (engine.interrupt->load()) co_return std::unexpected(interrupted());
    start_more();
  }
}

}  // namespace

size_t hash_parallelism(unsigned processors) {
  if (processors == 0) return 2;
  return std::min<size_t>(processors, 4);
}

std::optional<BusyItem> still_being_written(std::string_view rel, uint64_t age_ms, bool waiting_over_limit) {
  if (age_ms >= static_cast<uint64_t>(kStillWritingAge.count()) || waiting_over_limit) return std::nullopt;
  const auto delay =
      std::max(kBusyRecheck - std::chrono::milliseconds(static_cast<int64_t>(age_ms)), kMinBusyDelay);
  return BusyItem{std::string(rel), delay, std::string(kStillWritten)};
}

Result<std::vector<model::PendingPath>> scope_from_pending(state::StateDb& db, std::string_view pair_id,
                                                           std::vector<model::PendingPath> pending) {
  Result<std::vector<model::PendingPath>> widened =
      state::widen_to_new_folders(db, pair_id, std::move(pending));
  if (!widened) return std::unexpected(std::move(widened.error()));
  return sorted_path_set(std::move(*widened));
}

void index_comparison(LocalComparison& comparison) {
  comparison.local_index.clear();
  comparison.base_index.clear();
  comparison.local_index.reserve(comparison.local.size());
  comparison.base_index.reserve(comparison.base.size());
  for (size_t i = 0; i < comparison.local.size(); ++i)
    comparison.local_index.emplace(comparison.local[i].rel, i);
  for (size_t i = 0; i < comparison.base.size(); ++i)
    comparison.base_index.emplace(comparison.base[i].rel, i);
}

asio::awaitable<Result<LocalComparison>> classify_local(Engine& engine, config::PairConfig pair,
                                                        std::shared_ptr<const ignore::IgnoreRules> rules,
                                                        std::vector<model::PendingPath>& scope, bool hash) {
  Views v;
  for (int widenings = 0;; ++widenings) {
    Result<Views> collected = collect(engine, pair, *rules, scope);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    v = std::move(*collected);
    std::vector<model::PendingPath> extra = other_ends(engine, pair, v, scope);
    if (extra.empty() || widenings == kMaxWidenings) break;
    scope.insert(scope.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    scope = sorted_path_set(std::move(scope));
  }

  if (zunt::Status s = drop_ignored(engine, pair, *rules, v); !s)
    co_return std::unexpected(std::move(s.error()));

  // A folder that could not be listed says nothing about what lies in it: everything there stays
  // out of this comparison rather than being taken as deleted, and the folder is tried again.
  std::vector<BusyItem> busy;
  for (const std::string& u : v.unreadable)
    busy.push_back(BusyItem{u, std::nullopt, std::string(kCantReadFolder)});

  if (hash) {
    const int64_t now = localfs::now_ms();
    const auto clock_now = std::chrono::steady_clock::now();
    std::vector<ToHash> list;
    uint64_t list_bytes = 0;
    for (size_t i = 0; i < v.local.size(); ++i) {
      model::LocalEntry& e = v.local[i];
      if (e.is_dir) continue;
      const size_t at = v.base_of_local[i];
      const model::BaseRow* base = at == Views::kNone ? nullptr : &v.base[at];
      if (base != nullptr && !base->is_dir() && base->size == e.size && base->mtime == e.mtime) continue;
      const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(e.mtime);
      bool over_limit = false;
      if (auto r = engine.retries.find(RetryKey{pair.id, e.rel}); r != engine.retries.end()) {
        over_limit = clock_now - r->second.since > kBusyLimit;
      }
      if (std::optional<BusyItem> b = still_being_written(e.rel, age, over_limit)) {
        busy.push_back(std::move(*b));
        continue;
      }
      // A cache that can't be read only costs a hash.
      if (Result<std::optional<std::string>> cached =
              state::cached_hash(engine.db, pair.id, e.rel, e.size, e.mtime);
          cached && *cached) {
        e.hash = std::move(*cached);
        continue;
      }
      list.push_back(ToHash{i, e.size, e.mtime});
      list_bytes += e.size;
    }
    if (!list.empty()) {
      publish_pass_progress(*engine.pass_progress_tx, engine.main_progress, engine.side_pair,
                            plan_progress(pair.id, ProgressStage::Hashing, list.size(), list_bytes, 0, 0));
      zunt::Status hashed = co_await poll_blocking_hashes(engine, pair, v.local, list, busy);
      if (!hashed) co_return std::unexpected(std::move(hashed.error()));
    }
  }

  LocalComparison out;
  std::unordered_set<std::string_view> busy_files;
  for (const BusyItem& b : busy) {
    if (b.reason != kCantReadFolder) busy_files.insert(b.rel);
  }
  auto is_busy = [&](std::string_view rel) {
    if (busy_files.contains(rel)) return true;
    for (const std::string& u : v.unreadable) {
      if (under_or_at(rel, u)) return true;
    }
    return false;
  };
  if (busy.empty()) {
    out.base = std::move(v.base);
    out.local = std::move(v.local);
    out.remote = std::move(v.remote);
    out.base_index = std::move(v.base_at);
    out.local_index = std::move(v.local_at);
    out.busy = std::move(busy);
    co_return out;
  } else {
    for (model::BaseRow& row : v.base) {
      if (!is_busy(row.rel)) out.base.push_back(std::move(row));
    }
    for (model::LocalEntry& e : v.local) {
      if (!is_busy(e.rel)) out.local.push_back(std::move(e));
    }
    for (model::RemoteRow& row : v.remote) {
      if (!is_busy(row.rel)) out.remote.push_back(std::move(row));
    }
  }
  out.busy = std::move(busy);
  index_comparison(out);
  co_return out;
}

}  // namespace zunt::engine
