// The three views of a scope as change detection collects them (base rows, local items, server
// rows), with the look-ups that join them. Private to detect/.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "planner/planner.hpp"

namespace zunt::engine::detect {

// True when no component of `rel` is named like a build-output folder. For such a path the scan's
// ignore test (markers on disk only) and the comparison's (markers on disk or on the server) agree,
// so an item the scan reported needs no second test.
bool no_build_output_names(std::string_view rel);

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

}  // namespace zunt::engine::detect
