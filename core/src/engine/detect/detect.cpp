// Local change detection.
#include "engine/detect/detect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "engine/report/progress.hpp"
#include "localfs/localfs.hpp"
#include "rt/rt.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "zunt_sync_core::engine";
// The scope grows at most this many times per comparison; later other ends are dropped.
constexpr int kMaxWidenings = 3;
// How many fresh hashes, or how long, the hash cache may lag behind a hashing round.
constexpr size_t kHashesSavedTogether = 256;
constexpr auto kHashSaveInterval = std::chrono::seconds(1);
// Small files are hashed in groups of at most this many files and bytes.
constexpr size_t kMaxHashGroupFiles = 64;
constexpr uint64_t kMaxHashGroupBytes = 1 << 20;

bool in_scope(const std::vector<model::PendingPath>& scope, std::string_view rel) {
  for (const model::PendingPath& p : scope) {
    if (lies_in(rel, p)) return true;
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

// Moves `rows` to the end of `into`, keeping only rows whose key `at` doesn't hold yet (rows found
// twice count once, the first one found wins) and noting each kept row's position in `at`.
template <class Row, class Key>
void absorb(std::vector<Row>&& rows, std::vector<Row>& into, std::unordered_map<std::string, size_t>& at,
            Key key) {
  const size_t first = into.size();
  if (into.empty()) {
    into = std::move(rows);  // the common case, a single scope path: no second copy of the rows
  } else {
    into.reserve(into.size() + rows.size());
    std::move(rows.begin(), rows.end(), std::back_inserter(into));
  }
  if (into.size() - first > 1) at.reserve(into.size());
  size_t kept = first;
  for (size_t i = first; i < into.size(); ++i) {
    if (!at.emplace(key(into[i]), kept).second) continue;
    if (kept != i) into[kept] = std::move(into[i]);
    ++kept;
  }
  into.resize(kept);
}

// What the pair's folder shows of a scope.
struct LocalSide {
  // The items of the scope's subtrees, sorted by rel, and the folders that could not be listed.
  localfs::CompactScan scanned;
  // The items of the scope's single paths.
  std::vector<model::LocalEntry> local;
  std::unordered_map<std::string, size_t> local_at;  // rel
  // The scope path whose scan failed first, and why.
  std::optional<std::pair<size_t, Error>> failed;
};

// Looks at every path of the scope in the pair's folder. Touches neither the store nor the engine,
// so it may run on a thread of its own while the store is read.
LocalSide look_local(const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                     const std::vector<model::PendingPath>& scope) {
  LocalSide side;
  auto rel_of = [](const model::LocalEntry& e) -> const std::string& { return e.rel; };
  for (size_t i = 0; i < scope.size(); ++i) {
    const model::PendingPath& p = scope[i];
    if (p.exact) {
      if (std::optional<model::LocalEntry> e = localfs::stat_entry(pair.local_path, p.rel, rules)) {
        std::vector<model::LocalEntry> one;
        one.push_back(std::move(*e));
        absorb(std::move(one), side.local, side.local_at, rel_of);
      }
      continue;
    }
    if (zunt::Status s = localfs::scan_into(pair.local_path, p.rel, rules, side.scanned); !s) {
      side.failed.emplace(i, std::move(s.error()));
      return side;
    }
  }
  // In rel order, to be walked beside the store's rows; the rels stay for the comparison's quiet
  // paths, so they give back what the scan's growth left unused.
  localfs::CompactScan& c = side.scanned;
  std::sort(c.items.begin(), c.items.end(),
            [&c](const localfs::ScanItem& a, const localfs::ScanItem& b) { return c.rel(a) < c.rel(b); });
  c.rels.shrink_to_fit();
  return side;
}

// The paths of a read where the base and the server agree (one server row, with the base row's
// item, version and kind; no open conflict; nothing held only here; a name that the ignore step
// needn't test again), each as its rel, kind and the base row's size and time alone.
struct Agreed {
  localfs::CompactScan rows;  // `unreadable` unused
  // The rels of server rows that came out of path order; an agreed path there is not quiet.
  std::vector<std::string> stray;
};

// The whole rows of a read.
struct Rows {
  std::vector<model::BaseRow> base;
  std::vector<model::RemoteRow> remote;
};

// Copies a server row into `held`, reusing its texts' room.
void hold(model::RemoteRow& held, const state::RemoteRowView& row) {
  held.rel.assign(row.rel);
  held.id.assign(row.id);
  held.kind = row.kind;
  held.size = row.size;
  held.mtime = row.mtime;
  held.etag.assign(row.etag);
  if (!row.hash) {
    held.hash.reset();
  } else if (held.hash) {
    held.hash->assign(*row.hash);
  } else {
    held.hash.emplace(*row.hash);
  }
}

// True when the server row's path is written as model::server_path writes its rel, so that the
// path order of such rows is their rel order and a look-up by that path finds the row.
bool plain_path(std::string_view folder, const state::RemoteRowView& row) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  const size_t prefix = folder.empty() ? 1 : row.rel.empty() ? folder.size() : folder.size() + 1;
  return row.path.size() == prefix + row.rel.size();
}

// Reads the base rows and the server rows under scope path `rel` side by side, in rel order. With
// `agreed`, the paths where both agree go there and every other row into `out` whole; without it,
// only the rows at the rels of `only` (sorted) go into `out`. On a failure, answers whether it was
// the server read; a failing base read is answered first, as if the base had been read alone.
std::optional<std::pair<bool, Error>> read_subtree(PairSync& sync, const config::PairConfig& pair,
                                                   std::string_view rel, Rows& out, Agreed* agreed,
                                                   const std::vector<std::string_view>* only) {
  Result<state::BaseCursor> base = state::base_rows_in_order(sync.db, pair.id, rel);
  if (!base) return std::pair(false, std::move(base.error()));
  Result<bool> b = base->next();
  if (!b) return std::pair(false, std::move(b.error()));
  auto server_failed = [&](Error error) -> std::optional<std::pair<bool, Error>> {
    for (Result<bool> more = b; more && *more;) {
      more = base->next();
      if (!more) return std::pair(false, std::move(more.error()));
    }
    return std::pair(true, std::move(error));
  };
  Result<state::RemoteCursor> server = state::remote_rows_in_order(sync.db, pair.remote_path, rel);
  if (!server) return server_failed(std::move(server.error()));
  Result<bool> s = server->next();
  if (!s) return server_failed(std::move(s.error()));

  auto wanted = [&](std::string_view at) {
    return only == nullptr || std::binary_search(only->begin(), only->end(), at);
  };
  auto keep_base = [&] {
    if (wanted(base->row().rel)) out.base.push_back(base->row().row());
  };
  auto keep_server = [&] {
    if (wanted(server->row().rel)) out.remote.push_back(server->row().row());
  };
  std::string last_rel;  // of the last server row in path order
  model::RemoteRow held;
  while (*b || *s) {
    if (*s) {
      const state::RemoteRowView& r = server->row();
      if (!plain_path(pair.remote_path, r) || r.rel < last_rel) {
        keep_server();
        if (agreed != nullptr) agreed->stray.emplace_back(r.rel);
        if (s = server->next(); !s) return server_failed(std::move(s.error()));
        continue;
      }
    }
    const int order = !*s ? -1 : !*b ? 1 : base->row().rel.compare(server->row().rel);
    if (order > 0) {  // a server row without a base row
      last_rel.assign(server->row().rel);
      keep_server();
      if (s = server->next(); !s) return server_failed(std::move(s.error()));
      continue;
    }
    if (order < 0) {  // a base row without a server row
      keep_base();
      if (b = base->next(); !b) return std::pair(false, std::move(b.error()));
      continue;
    }
    // The base row and the first server row at its rel; another server row there follows at once.
    hold(held, server->row());
    last_rel.assign(held.rel);
    if (s = server->next(); !s) return server_failed(std::move(s.error()));
    const state::BaseRowView& row = base->row();
    const bool agree = agreed != nullptr && (!*s || server->row().rel != held.rel) && !row.rel.empty() &&
                       !row.conflict_id && !row.local_only && row.kind == held.kind &&
                       row.item_id == held.id && row.etag == held.etag && no_build_output_names(row.rel);
    if (agree) {
      localfs::CompactScan& c = agreed->rows;
      localfs::ScanItem item{.rel_at = c.rels.size(),
                             .rel_size = static_cast<uint32_t>(row.rel.size()),
                             .is_dir = row.is_dir(),
                             .size = row.size,
                             .mtime = row.mtime};
      c.rels.append(row.rel);
      c.items.push_back(item);
    } else {
      keep_base();
      if (wanted(held.rel)) out.remote.push_back(held);
    }
    if (b = base->next(); !b) return std::pair(false, std::move(b.error()));
  }
  return std::nullopt;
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
  std::vector<std::string> parts;                     // partial files met while scanning
  // The paths the same on all three sides, ascending, in none of the lists above; their texts lie
  // in `quiet_text`.
  std::vector<planner::QuietPath> quiet;
  std::shared_ptr<const std::string> quiet_text;
  // Which base row and local entry share a rel, each way (kNone: none). Looked up once here, so
  // the later steps need no map look-up per item.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> local_of_base;
  std::vector<size_t> base_of_local;
  // The base row at the rel of each server row, where other_ends saw it (kNone: not known).
  std::vector<size_t> base_of_remote;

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

  // True when the scan reported an item of the same kind as base row `i` that the comparison's
  // own ignore test would keep as well.
  bool scanned_and_kept(size_t i) const {
    const size_t at = local_of_base[i];
    return at != kNone && local[at].is_dir == base[i].is_dir() && no_build_output_names(base[i].rel);
  }
  void add(std::vector<model::BaseRow>&& rows) {
    absorb(std::move(rows), base, base_at,
           [](const model::BaseRow& r) -> const std::string& { return r.rel; });
  }
  void add(std::vector<model::LocalEntry>&& entries) {
    absorb(std::move(entries), local, local_at,
           [](const model::LocalEntry& e) -> const std::string& { return e.rel; });
  }
  void add(std::vector<model::RemoteRow>&& rows) {
    absorb(std::move(rows), remote, remote_at,
           [](const model::RemoteRow& r) -> const std::string& { return r.id; });
  }
};

// Reads the store's rows of every path of the scope: for each path first its base rows, then its
// server rows; the single paths whole into `v`, the subtrees' rows whole into `v` or, where the
// base and the server agree, into `agreed`. On a failure, answers the scope path it happened at and
// whether it was the server read.
std::optional<std::tuple<size_t, bool, Error>> read_store(PairSync& sync, const config::PairConfig& pair,
                                                          const std::vector<model::PendingPath>& scope,
                                                          Views& v, Agreed& agreed) {
  for (size_t i = 0; i < scope.size(); ++i) {
    const model::PendingPath& p = scope[i];
    if (p.exact) {
      // A row that can't be read is not taken as missing: that would plan a transfer or a deletion.
      Result<std::optional<model::BaseRow>> row = state::base_row(sync.db, pair.id, p.rel);
      if (!row) return std::tuple(i, false, std::move(row.error()));
      if (*row) {
        std::vector<model::BaseRow> one;
        one.push_back(std::move(**row));
        v.add(std::move(one));
      }
      Result<std::optional<model::Entry>> item =
          state::remote_by_path(sync.db, model::server_path(pair.remote_path, p.rel));
      if (!item) return std::tuple(i, true, std::move(item.error()));
      if (*item) {
        model::Entry& e = **item;
        std::vector<model::RemoteRow> one;
        one.push_back(model::RemoteRow{p.rel, std::move(e.id), e.kind, e.size, e.mtime, std::move(e.etag),
                                       std::move(e.hash)});
        v.add(std::move(one));
      }
      continue;
    }
    Rows rows;
    if (std::optional<std::pair<bool, Error>> failed =
            read_subtree(sync, pair, p.rel, rows, &agreed, nullptr))
      return std::tuple(i, failed->first, std::move(failed->second));
    v.add(std::move(rows.base));
    v.add(std::move(rows.remote));
  }
  return std::nullopt;
}

// At most this many paths are read back one by one; more are read back in one pass over the rows.
constexpr size_t kReadBackOneByOne = 256;

// Reads back into `v` the whole base and server rows at `rels` (sorted), paths of the scope's
// subtrees where the two agreed.
zunt::Status read_back(PairSync& sync, const config::PairConfig& pair,
                       const std::vector<model::PendingPath>& scope,
                       const std::vector<std::string_view>& rels, Views& v) {
  if (rels.empty()) return {};
  Rows rows;
  if (rels.size() <= kReadBackOneByOne) {
    for (std::string_view rel : rels) {
      Result<std::optional<model::BaseRow>> row = state::base_row(sync.db, pair.id, rel);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) rows.base.push_back(std::move(**row));
      Result<std::optional<model::Entry>> item =
          state::remote_by_path(sync.db, model::server_path(pair.remote_path, rel));
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) {
        model::Entry& e = **item;
        rows.remote.push_back(model::RemoteRow{std::string(rel), std::move(e.id), e.kind, e.size, e.mtime,
                                               std::move(e.etag), std::move(e.hash)});
      }
    }
  } else {
    for (const model::PendingPath& p : scope) {
      if (p.exact) continue;
      if (std::optional<std::pair<bool, Error>> failed =
              read_subtree(sync, pair, p.rel, rows, nullptr, &rels))
        return std::unexpected(std::move(failed->second));
    }
  }
  v.add(std::move(rows.base));
  v.add(std::move(rows.remote));
  return {};
}

// True when `rel` lies at or under one of the folders `unreadable` holds.
bool at_or_under_any(std::string_view rel, const std::unordered_set<std::string_view>& unreadable) {
  if (unreadable.empty()) return false;
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    if (unreadable.contains(rel.substr(0, end))) return true;
    if (end == std::string_view::npos) return false;
  }
}

// Walks the scanned items and the agreed paths side by side, both in rel order: an item that
// matches its agreed path (same kind, and for a file the base's size and time) makes a quiet path,
// unless it lies in a folder that could not be listed; every other item goes into `v` whole, and
// every other agreed path's rows are read back whole.
zunt::Status join(PairSync& sync, const config::PairConfig& pair,
                  const std::vector<model::PendingPath>& scope, localfs::CompactScan&& scanned,
                  Agreed&& agreed, Views& v) {
  localfs::CompactScan& a = agreed.rows;
  auto by_rel = [&a](const localfs::ScanItem& x, const localfs::ScanItem& y) { return a.rel(x) < a.rel(y); };
  // Each subtree's rows come in order; the subtrees of several scope paths may interleave.
  if (!std::is_sorted(a.items.begin(), a.items.end(), by_rel))
    std::sort(a.items.begin(), a.items.end(), by_rel);
  std::sort(agreed.stray.begin(), agreed.stray.end());
  const std::unordered_set<std::string_view> unreadable(scanned.unreadable.begin(), scanned.unreadable.end());
  // The quiet paths point into the scan's rels, which the comparison keeps.
  v.quiet_text = std::make_shared<const std::string>(std::move(scanned.rels));
  const std::string_view text = *v.quiet_text;
  auto rel_of = [text](const localfs::ScanItem& item) { return text.substr(item.rel_at, item.rel_size); };
  auto entry_of = [&](const localfs::ScanItem& item) {
    return model::LocalEntry{
        .rel = std::string(rel_of(item)), .size = item.size, .mtime = item.mtime, .is_dir = item.is_dir};
  };

  std::vector<model::LocalEntry> local;
  std::vector<std::string_view> back;
  v.quiet.reserve(std::min(scanned.items.size(), a.items.size()));
  size_t i = 0;
  size_t j = 0;
  while (i < scanned.items.size() || j < a.items.size()) {
    const std::string_view here = i < scanned.items.size() ? rel_of(scanned.items[i]) : std::string_view();
    const std::string_view there = j < a.items.size() ? a.rel(a.items[j]) : std::string_view();
    const int order = i == scanned.items.size() ? 1 : j == a.items.size() ? -1 : here.compare(there);
    if (order < 0) {
      local.push_back(entry_of(scanned.items[i++]));
      continue;
    }
    if (order > 0) {
      back.push_back(there);
      ++j;
      continue;
    }
    const localfs::ScanItem& item = scanned.items[i++];
    const localfs::ScanItem& row = a.items[j++];
    const bool quiet = item.is_dir == row.is_dir &&
                       (item.is_dir || (item.size == row.size && item.mtime == row.mtime)) &&
                       !std::binary_search(agreed.stray.begin(), agreed.stray.end(), there) &&
                       !at_or_under_any(here, unreadable);
    if (quiet) {
      v.quiet.push_back(planner::QuietPath{here, item.is_dir});
    } else {
      local.push_back(entry_of(item));
      back.push_back(there);
    }
  }
  v.add(std::move(local));
  v.unreadable = std::move(scanned.unreadable);
  v.parts = std::move(scanned.parts);
  return read_back(sync, pair, scope, back, v);
}

// Collects the three views of the scope. The pair's folder is looked at on a thread of its own
// while the store is read here, so the comparison costs about the longer of the two rather than
// their sum; the store stays with this thread. Without a path to scan, the few look-ups run here.
// Failures are reported in the order the scope's paths are looked at: for each path its base rows,
// its local items, then its server rows.
Result<Views> collect(PairSync& sync, const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                      const std::vector<model::PendingPath>& scope) {
  const bool scans = std::ranges::any_of(scope, [](const model::PendingPath& p) { return !p.exact; });
  std::future<LocalSide> pending;
  if (scans) pending = std::async(std::launch::async, [&] { return look_local(pair, rules, scope); });
  Views v;
  Agreed agreed;
  std::optional<std::tuple<size_t, bool, Error>> store_failed = read_store(sync, pair, scope, v, agreed);
  LocalSide side = scans ? pending.get() : look_local(pair, rules, scope);
  if (store_failed || side.failed) {
    // The local look at path i comes after its base read and before its server read.
    const auto rank = [](size_t i, int step) { return std::pair(i, step); };
    const bool store_first =
        store_failed &&
        (!side.failed ||
         rank(std::get<0>(*store_failed), std::get<1>(*store_failed) ? 2 : 0) < rank(side.failed->first, 1));
    if (store_first) return std::unexpected(std::move(std::get<2>(*store_failed)));
    return std::unexpected(std::move(side.failed->second));
  }
  v.add(std::move(side.local));
  if (zunt::Status joined = join(sync, pair, scope, std::move(side.scanned), std::move(agreed), v); !joined)
    return std::unexpected(std::move(joined.error()));
  v.match();
  return v;
}

// The paths outside the scope where the other ends of moves lie. Fills in the file identity of
// every local entry that has no base row, and adds to `inside` the other ends that lie in the scope.
std::vector<model::PendingPath> other_ends(PairSync& sync, const config::PairConfig& pair, Views& v,
                                           const std::vector<model::PendingPath>& scope,
                                           std::vector<std::string>& inside) {
  std::vector<model::PendingPath> extra;
  auto consider = [&](std::string rel, bool exact) {
    if (!in_scope(scope, rel)) {
      extra.push_back(model::PendingPath{std::move(rel), exact});
    } else {
      inside.push_back(std::move(rel));
    }
  };
  for (size_t j = 0; j < v.local.size(); ++j) {
    model::LocalEntry& e = v.local[j];
    if (v.base_of_local[j] != Views::kNone) continue;
    e.file_id = localfs::file_identity(pair.local_path, e.rel);
    if (!e.file_id) continue;
    if (Result<std::optional<model::BaseRow>> row = state::base_by_file_id(sync.db, pair.id, *e.file_id);
        row && *row) {
      consider((*row)->rel, !(*row)->is_dir());
    }
  }
  // Server rows whose item some base row holds; the others may have moved here from elsewhere.
  std::vector<bool> known_item(v.remote.size(), false);
  v.base_of_remote.assign(v.remote.size(), Views::kNone);
  for (size_t i = 0; i < v.base.size(); ++i) {
    const model::BaseRow& row = v.base[i];
    const auto hit = v.remote_at.find(row.item_id);
    if (hit != v.remote_at.end()) known_item[hit->second] = true;
    if (row.item_id.empty()) continue;
    std::optional<std::string> rel;
    bool is_file = false;
    // The collected server rows answer most of these without a query.
    if (hit != v.remote_at.end()) {
      const model::RemoteRow& r = v.remote[hit->second];
      if (r.rel == row.rel) {
        v.base_of_remote[hit->second] = i;
      } else {
        rel = r.rel;
        is_file = !r.is_dir();
      }
    } else if (Result<std::optional<model::Entry>> item = state::remote_by_id(sync.db, row.item_id);
               item && *item) {
      rel = model::rel_of_server_path(pair.remote_path, (*item)->path);
      is_file = !(*item)->is_dir();
    }
    if (rel && !rel->empty() && *rel != row.rel) consider(std::move(*rel), is_file);
  }
  for (size_t j = 0; j < v.remote.size(); ++j) {
    if (known_item[j]) continue;
    const model::RemoteRow& r = v.remote[j];
    if (Result<std::optional<model::BaseRow>> row = state::base_by_item_id(sync.db, pair.id, r.id);
        row && *row) {
      consider((*row)->rel, !(*row)->is_dir());
    }
  }
  return extra;
}

// Makes the quiet paths among `rels` (other ends of moves inside the scope) whole again: the move
// planner needs their rows.
zunt::Status unquiet(PairSync& sync, const config::PairConfig& pair,
                     const std::vector<model::PendingPath>& scope, std::vector<std::string>& rels, Views& v) {
  if (rels.empty() || v.quiet.empty()) return {};
  std::sort(rels.begin(), rels.end());
  std::vector<std::string_view> back;
  for (const std::string& rel : rels) {
    const auto at =
        std::lower_bound(v.quiet.begin(), v.quiet.end(), rel,
                         [](const planner::QuietPath& q, std::string_view r) { return q.rel < r; });
    if (at != v.quiet.end() && at->rel == rel && (back.empty() || back.back() != at->rel))
      back.push_back(at->rel);
  }
  if (back.empty()) return {};
  if (zunt::Status s = read_back(sync, pair, scope, back, v); !s) return s;
  // The local item of a quiet path is its base row's kind, size and time.
  std::vector<model::LocalEntry> local;
  for (std::string_view rel : back) {
    const auto row = v.base_at.find(std::string(rel));
    if (row == v.base_at.end()) continue;
    const model::BaseRow& b = v.base[row->second];
    local.push_back(b.is_dir() ? model::LocalEntry{.rel = b.rel, .is_dir = true}
                               : model::LocalEntry{.rel = b.rel, .size = b.size, .mtime = b.mtime});
  }
  std::erase_if(v.quiet, [&](const planner::QuietPath& q) {
    return std::binary_search(back.begin(), back.end(), q.rel);
  });
  v.add(std::move(local));
  v.match();
  v.base_of_remote.resize(v.remote.size(), Views::kNone);
  return {};
}

// Forgets the base of paths that the ignore rules now exclude and drops them, and ignored server
// rows, from the views.
zunt::Status drop_ignored(PairSync& sync, const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                          Views& v) {
  MarkerCache markers;
  IgnoreContext context{pair.local_path, pair.remote_path, sync.db, markers};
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
      if (last != nullptr && at_or_under(rel, *last)) continue;
      if (zunt::Status s = state::forget_base_subtree(sync.db, pair.id, rel); !s) return s;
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
  // The base row at a server row's rel: known from other_ends while no base row was dropped.
  auto base_at_rel = [&](size_t j) -> const model::BaseRow* {
    if (ignored.empty() && v.base_of_remote[j] != Views::kNone) return &v.base[v.base_of_remote[j]];
    const auto b = v.base_at.find(v.remote[j].rel);
    return b == v.base_at.end() ? nullptr : &v.base[b->second];
  };
  size_t kept = 0;
  for (size_t j = 0; j < v.remote.size(); ++j) {
    const model::RemoteRow& row = v.remote[j];
    // A kept base row at the same rel and of the same kind passed this very test already, or
    // needed none.
    const model::BaseRow* base = base_at_rel(j);
    const bool keep = (base != nullptr && base->is_dir() == row.is_dir()) ||
                      !is_ignored_cached(rules, row.rel, row.is_dir(), context);
    if (!keep) continue;
    if (kept != j) v.remote[kept] = std::move(v.remote[j]);
    ++kept;
  }
  v.remote.resize(kept);
  // Positions have moved: the look-ups by position are stale from here on.
  v.remote_at.clear();
  v.base_of_remote.clear();
  return {};
}

struct HashDone {
  size_t index;  // in the local entries
  uint64_t size = 0;
  int64_t mtime = 0;
  Result<std::string> hash = std::string();
};

struct HashInput {
  size_t index;
  std::string rel;
  uint64_t size;
  int64_t mtime;
};

// What a group of files hashed: one result per file reached, in order.
struct HashedGroup {
  std::vector<HashDone> done;
  bool stopped = false;  // a waiting command stopped it before its last file
};

// Hashes a group of files one after another on one blocking thread. Small files go in groups, so
// that the main task takes one result per group instead of one per file; the group opens the
// pair's folder once and reads every file beneath it. A waiting command stops the group between
// two files, so that pause and quit wait for one file, not for the whole group.
asio::awaitable<HashedGroup> hash_group(std::filesystem::path root, std::vector<HashInput> files,
                                        std::shared_ptr<const std::atomic<bool>> interrupt) {
  HashedGroup group;
  group.done.reserve(files.size());
  const Result<localfs::RootDir> dir = localfs::RootDir::open(root);
  for (HashInput& f : files) {
    if (!group.done.empty() && interrupt->load()) {
      group.stopped = true;
      break;
    }
    Result<std::string> hash =
        dir ? localfs::hash_file(*dir, f.rel) : Result<std::string>(std::unexpected(dir.error()));
    group.done.push_back(HashDone{f.index, f.size, f.mtime, std::move(hash)});
  }
  co_return group;
}

struct ToHash {
  size_t index;  // in the local entries
  uint64_t size;
  int64_t mtime;
};

// Hashes the listed files on the blocking pool, a few at a time, and files the results: a hash
// into the entry and the hash cache, a read error as a busy item. The cache writes are gathered
// and committed together (one commit per file would bound a round of many small files), at the
// latest after kHashesSavedTogether results or kHashSaveInterval, and on every way out.
asio::awaitable<zunt::Status> poll_blocking_hashes(PairSync& sync, const config::PairConfig& pair,
                                                   std::vector<model::LocalEntry>& local,
                                                   const std::vector<ToHash>& list,
                                                   std::vector<BusyItem>& busy) {
  const size_t limit = hash_parallelism(std::thread::hardware_concurrency());
  rt::JoinSet<HashedGroup> jobs(sync.runtime->blocking().get_executor());
  // Enough groups that every hashing thread has work, of at most kMaxHashGroupFiles files and
  // kMaxHashGroupBytes (a larger file goes alone).
  const size_t group_files = std::clamp<size_t>(list.size() / (limit * 4), 1, kMaxHashGroupFiles);
  size_t next = 0;
  auto start_more = [&] {
    while (next < list.size() && jobs.size() < limit) {
      std::vector<HashInput> group;
      uint64_t bytes = 0;
      while (next < list.size() && group.size() < group_files &&
             (group.empty() || bytes + list[next].size <= kMaxHashGroupBytes)) {
        const ToHash& h = list[next++];
        group.push_back(HashInput{h.index, local[h.index].rel, h.size, h.mtime});
        bytes += h.size;
      }
      jobs.spawn(hash_group(pair.local_path, std::move(group), sync.interrupt));
    }
  };
  std::vector<ToHash> unsaved;  // hashed entries whose hash the cache doesn't hold yet
  auto oldest_unsaved = std::chrono::steady_clock::now();
  auto save_hashes = [&] {
    if (unsaved.empty()) return;
    // A batch that can't start leaves each write committing on its own; one that fails to commit
    // leaves these hashes out of the cache, which only costs hashing them again later.
    const bool batch = state::begin_batch(sync.db).has_value();
    for (const ToHash& h : unsaved) {
      const model::LocalEntry& e = local[h.index];
      if (zunt::Status s = state::put_cached_hash(sync.db, pair.id, e.rel, h.size, h.mtime, *e.hash); !s) {
        log::debug(kLogTarget, "couldn't remember the hash of {}: {}", log::escape(e.rel),
                   s.error().to_string());
      }
    }
    if (batch) {
      if (zunt::Status s = state::commit_batch(sync.db); !s) {
        log::debug(kLogTarget, "couldn't remember {} hashes: {}", unsaved.size(), s.error().to_string());
      }
    }
    unsaved.clear();
  };
  start_more();
  for (;;) {
    std::optional<Result<HashedGroup>> done = co_await jobs.next();
    if (!done) break;
    if (!*done) {
      save_hashes();
      co_return std::unexpected(std::move(done->error()));
    }
    uint64_t bytes = 0;
    for (HashDone& d : (**done).done) {
      model::LocalEntry& e = local[d.index];
      if (!d.hash) {
        busy.push_back(BusyItem{e.rel, std::nullopt, BusyReason::CantReadFile});
      } else {
        e.hash = std::move(*d.hash);
        if (unsaved.empty()) oldest_unsaved = std::chrono::steady_clock::now();
        unsaved.push_back(ToHash{d.index, d.size, d.mtime});
      }
      bytes += d.size;
    }
    progress_add_totals(*sync.pass_progress_tx, pair.id, (**done).done.size(), bytes);
    sync.services.progress_status_due();
    // A group that stopped left files without a hash: the comparison can't go on either way.
    if ((**done).stopped || sync.interrupt->load()) {
      save_hashes();
      co_return std::unexpected(interrupted());
    }
    start_more();
    if (unsaved.size() >= kHashesSavedTogether ||
        std::chrono::steady_clock::now() - oldest_unsaved >= kHashSaveInterval) {
      save_hashes();
    }
  }
  save_hashes();
  co_return zunt::Status{};
}

// The local files that need a hash: new or changed against their base row (`base_of(i)`, the
// base row at local entry i's rel or null). A file still being written becomes busy instead, and a
// hash the cache holds for the file's size and time is filled in at once. `bytes` gets their sum.
template <class BaseOf>
std::vector<ToHash> files_to_hash(PairSync& sync, const config::PairConfig& pair,
                                  std::vector<model::LocalEntry>& local, const BaseOf& base_of,
                                  std::vector<BusyItem>& busy, uint64_t& bytes) {
  const int64_t now = localfs::now_ms();
  const auto clock_now = std::chrono::steady_clock::now();
  std::vector<ToHash> list;
  for (size_t i = 0; i < local.size(); ++i) {
    model::LocalEntry& e = local[i];
    if (e.is_dir) continue;
    const model::BaseRow* base = base_of(i);
    if (base != nullptr && !base->is_dir() && base->size == e.size && base->mtime == e.mtime) continue;
    const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(e.mtime);
    bool over_limit = false;
    if (auto r = sync.retries.find(RetryKey{pair.id, e.rel}); r != sync.retries.end()) {
      over_limit = clock_now - r->second.since > kBusyLimit;
    }
    if (std::optional<BusyItem> b = still_being_written(e.rel, age, over_limit)) {
      busy.push_back(std::move(*b));
      continue;
    }
    // A cache that can't be read only costs a hash.
    if (Result<std::optional<std::string>> cached =
            state::cached_hash(sync.db, pair.id, e.rel, e.size, e.mtime);
        cached && *cached) {
      e.hash = std::move(*cached);
      continue;
    }
    list.push_back(ToHash{i, e.size, e.mtime});
    bytes += e.size;
  }
  return list;
}

// Hashes the listed files, showing the hashing stage in the pass progress first.
asio::awaitable<zunt::Status> hash_files(PairSync& sync, const config::PairConfig& pair,
                                         std::vector<model::LocalEntry>& local,
                                         const std::vector<ToHash>& list, uint64_t bytes,
                                         std::vector<BusyItem>& busy) {
  if (list.empty()) co_return zunt::Status{};
  publish_pass_progress(*sync.pass_progress_tx, sync.main_progress, sync.side_pair,
                        plan_progress(pair.id, ProgressStage::Hashing, list.size(), bytes, 0, 0));
  co_return co_await poll_blocking_hashes(sync, pair, local, list, busy);
}

// Drops from the three views every item at a busy file's rel and every item at or under a folder
// that could not be listed; the indexes are left to be rebuilt.
void drop_busy(LocalComparison& comparison) {
  std::unordered_set<std::string_view> busy_files;
  std::vector<std::string_view> busy_folders;
  for (const BusyItem& b : comparison.busy) {
    if (b.reason == BusyReason::CantReadFolder) {
      busy_folders.push_back(b.rel);
    } else {
      busy_files.insert(b.rel);
    }
  }
  auto is_busy = [&](std::string_view rel) {
    if (busy_files.contains(rel)) return true;
    for (std::string_view u : busy_folders) {
      if (at_or_under(rel, u)) return true;
    }
    return false;
  };
  std::erase_if(comparison.base, [&](const model::BaseRow& row) { return is_busy(row.rel); });
  std::erase_if(comparison.local, [&](const model::LocalEntry& e) { return is_busy(e.rel); });
  std::erase_if(comparison.remote, [&](const model::RemoteRow& row) { return is_busy(row.rel); });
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
  return BusyItem{std::string(rel), delay, BusyReason::StillBeingWritten};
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

asio::awaitable<Result<LocalComparison>> classify_local(PairSync& sync, config::PairConfig pair,
                                                        std::shared_ptr<const ignore::IgnoreRules> rules,
                                                        std::vector<model::PendingPath>& scope, bool hash) {
  const uint64_t feed_reads = sync.feed_reads;
  Views v;
  std::vector<std::string> inside;  // other ends of moves inside the scope
  for (int widenings = 0;; ++widenings) {
    Result<Views> collected = collect(sync, pair, *rules, scope);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    v = std::move(*collected);
    inside.clear();
    std::vector<model::PendingPath> extra = other_ends(sync, pair, v, scope, inside);
    if (extra.empty() || widenings == kMaxWidenings) break;
    scope.insert(scope.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    scope = sorted_path_set(std::move(scope));
  }
  if (zunt::Status s = unquiet(sync, pair, scope, inside, v); !s)
    co_return std::unexpected(std::move(s.error()));

  if (zunt::Status s = drop_ignored(sync, pair, *rules, v); !s)
    co_return std::unexpected(std::move(s.error()));

  // A folder that could not be listed says nothing about what lies in it: everything there stays
  // out of this comparison rather than being taken as deleted, and the folder is tried again.
  LocalComparison out;
  for (const std::string& u : v.unreadable)
    out.busy.push_back(BusyItem{u, std::nullopt, BusyReason::CantReadFolder});

  if (hash) {
    auto base_of = [&v](size_t i) -> const model::BaseRow* {
      const size_t at = v.base_of_local[i];
      return at == Views::kNone ? nullptr : &v.base[at];
    };
    uint64_t bytes = 0;
    const std::vector<ToHash> list = files_to_hash(sync, pair, v.local, base_of, out.busy, bytes);
    zunt::Status hashed = co_await hash_files(sync, pair, v.local, list, bytes, out.busy);
    if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  }

  out.base = std::move(v.base);
  out.local = std::move(v.local);
  out.remote = std::move(v.remote);
  out.quiet = std::move(v.quiet);
  out.quiet_storage = std::move(v.quiet_text);
  out.feed_reads = feed_reads;
  out.parts = std::move(v.parts);
  if (out.busy.empty()) {
    out.base_index = std::move(v.base_at);
    out.local_index = std::move(v.local_at);
  } else {
    drop_busy(out);
    index_comparison(out);
  }
  co_return out;
}

asio::awaitable<zunt::Status> hash_comparison(PairSync& sync, const config::PairConfig& pair,
                                              LocalComparison& comparison) {
  auto base_of = [&comparison](size_t i) -> const model::BaseRow* {
    const auto at = comparison.base_index.find(comparison.local[i].rel);
    return at == comparison.base_index.end() ? nullptr : &comparison.base[at->second];
  };
  const size_t busy_before = comparison.busy.size();
  uint64_t bytes = 0;
  const std::vector<ToHash> list =
      files_to_hash(sync, pair, comparison.local, base_of, comparison.busy, bytes);
  zunt::Status hashed = co_await hash_files(sync, pair, comparison.local, list, bytes, comparison.busy);
  if (!hashed) co_return hashed;
  if (comparison.busy.size() > busy_before) {
    drop_busy(comparison);
    index_comparison(comparison);
  }
  co_return zunt::Status{};
}

}  // namespace zunt::engine
