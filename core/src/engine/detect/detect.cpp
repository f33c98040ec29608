// Local change detection: the entry and the order of its steps, each step in a file of its own.
#include "engine/detect/detect.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "engine/detect/hashing.hpp"
#include "engine/detect/ignored.hpp"
#include "engine/detect/local_look.hpp"
#include "engine/detect/moves.hpp"
#include "engine/detect/quiet_join.hpp"
#include "engine/detect/store_read.hpp"
#include "engine/detect/views.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

namespace detect {
namespace {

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

}  // namespace
}  // namespace detect

namespace {

// The scope grows at most this many times per comparison; later other ends are dropped.
constexpr int kMaxWidenings = 3;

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

Result<std::vector<model::PendingPath>> scope_from_pending(state::StateDb& db, std::string_view pair_id,
                                                           std::vector<model::PendingPath> pending) {
  Result<std::vector<model::PendingPath>> widened =
      state::widen_to_new_folders(db, pair_id, std::move(pending));
  if (!widened) return std::unexpected(std::move(widened.error()));
  return sorted_path_set(std::move(*widened));
}

asio::awaitable<Result<LocalComparison>> classify_local(PairSync& sync, config::PairConfig pair,
                                                        std::shared_ptr<const ignore::IgnoreRules> rules,
                                                        std::vector<model::PendingPath>& scope, bool hash) {
  // The steps, in order, each in a file of its own beside this one:
  //   collect      the local look (local_look) while the store is read (store_read), then the
  //                quiet join of the scanned items with the paths the base and server agree on
  //                (quiet_join) into the three views (views)
  //   other_ends   moves: the other ends outside the scope widen it and collect runs again
  //   unquiet      moves: quiet paths that are other ends inside the scope come back whole
  //   drop_ignored ignored items: the base of paths the rules now exclude is forgotten
  //   hashing      new and changed files get their hash (files_to_hash, hash_files)
  //   drop_busy    what can't be compared yet leaves the comparison
  using detect::Views;
  const uint64_t feed_reads = sync.feed_reads;
  Views v;
  std::vector<std::string> inside;  // other ends of moves inside the scope
  for (int widenings = 0;; ++widenings) {
    Result<Views> collected = detect::collect(sync, pair, *rules, scope);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    v = std::move(*collected);
    inside.clear();
    std::vector<model::PendingPath> extra = detect::other_ends(sync, pair, v, scope, inside);
    if (extra.empty() || widenings == kMaxWidenings) break;
    scope.insert(scope.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    scope = sorted_path_set(std::move(scope));
  }
  if (zunt::Status s = detect::unquiet(sync, pair, scope, inside, v); !s)
    co_return std::unexpected(std::move(s.error()));

  if (zunt::Status s = detect::drop_ignored(sync, pair, *rules, v); !s)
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
    const std::vector<detect::ToHash> list =
        detect::files_to_hash(sync, pair, v.local, base_of, out.busy, bytes);
    zunt::Status hashed = co_await detect::hash_files(sync, pair, v.local, list, bytes, out.busy);
    if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  }

  out.base = std::move(v.base);
  out.local = std::move(v.local);
  out.remote = std::move(v.remote);
  out.quiet = std::move(v.quiet);
  out.quiet_storage = std::move(v.quiet_text);
  out.feed_reads = feed_reads;
  out.parts = std::move(v.parts);
  if (!out.busy.empty()) drop_busy(out);
  index_comparison(out);
  co_return out;
}

asio::awaitable<zunt::Status> hash_comparison(PairSync& sync, const config::PairConfig& pair,
                                              LocalComparison& comparison) {
  auto base_of = [&comparison](size_t i) { return comparison.base_at(comparison.local[i].rel); };
  const size_t busy_before = comparison.busy.size();
  uint64_t bytes = 0;
  const std::vector<detect::ToHash> list =
      detect::files_to_hash(sync, pair, comparison.local, base_of, comparison.busy, bytes);
  zunt::Status hashed =
      co_await detect::hash_files(sync, pair, comparison.local, list, bytes, comparison.busy);
  if (!hashed) co_return hashed;
  if (comparison.busy.size() > busy_before) {
    drop_busy(comparison);
    index_comparison(comparison);
  }
  co_return zunt::Status{};
}

}  // namespace zunt::engine
