// The store's single-row lookups: their fixed SQL texts and the queries that run them. Private to
// the state module; its tests use them to check the query plans and the strict row reads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "model/model.hpp"
#include "state/state.hpp"

namespace zunt::state {

// The three base lookups that query_base_row runs, with the pair as ?1.
inline constexpr std::string_view kBaseByRel = "SELECT * FROM base WHERE pair = ?1 AND rel = ?2";
inline constexpr std::string_view kBaseByItemId = "SELECT * FROM base WHERE pair = ?1 AND item_id = ?2";
inline constexpr std::string_view kBaseByFileId =
    "SELECT * FROM base WHERE pair = ?1 AND file_id = ?2 LIMIT 1";

// Runs `lookup` (one of the three above) with `first` and `second` and reads its first row. No row
// is an error carrying NoRow; a row holding a value of the wrong type is an error too.
[[nodiscard]] Result<model::BaseRow> query_base_row(StateDb& db, std::string_view lookup,
                                                    std::string_view first, std::string_view second);

// Every open conflict; read through the partial index `base_conflict`, not the whole base.
inline constexpr std::string_view kOpenConflicts =
    "SELECT pair, rel, conflict_id FROM base WHERE conflict_id IS NOT NULL ORDER BY pair, rel";

// The statements of base_rows_in_order (the pair as ?1, the prefix as ?2) and remote_rows_in_order
// (the server path as ?1): their keys give the order, no sorting.
std::string base_in_order_sql(std::string_view prefix);
std::string remote_in_order_sql(std::string_view path);

// The two server lookups that query_remote_row runs, with the text as ?1.
inline constexpr std::string_view kRemoteById = "SELECT * FROM remote WHERE id = ?1";
inline constexpr std::string_view kRemoteByPath = "SELECT * FROM remote WHERE path = ?1";

// Runs `lookup` (one of the two above) with `value` and reads its first row as (path, entry); the
// entry's name is the path's last component and it has no parent id. No row is an error carrying
// NoRow; a row holding a value of the wrong type is an error too.
[[nodiscard]] Result<std::pair<std::string, model::Entry>> query_remote_row(StateDb& db,
                                                                            std::string_view lookup,
                                                                            std::string_view value);

}  // namespace zunt::state
