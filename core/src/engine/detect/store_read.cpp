#include "engine/detect/store_read.hpp"

#include <algorithm>
#include <utility>

#include "base/pages.hpp"
#include "engine/detect/scope.hpp"
#include "state/state.hpp"

namespace zunt::engine::detect {

namespace {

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
      base::room_for(c.rels, row.rel.size());
      base::room_for(c.items, 1);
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

// At most this many paths are read back one by one; more are read back in one pass over the rows.
constexpr size_t kReadBackOneByOne = 256;

}  // namespace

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

}  // namespace zunt::engine::detect
