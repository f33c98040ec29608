// The `remove` subcommand: drops a folder pair from the settings and forgets its rows in the state
// database. The pair's local files and its server folder are left as they are. A state database
// that exists but can't be opened stops it before anything changes.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "commands/output.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

namespace zunt::cli {

// `pairs` without every pair whose id is byte for byte `id`; the caller compares the lengths.
std::vector<config::PairConfig> remove_pair_by_id(std::vector<config::PairConfig> pairs, std::string_view id);

std::vector<config::PairConfig> remove_pair_by_id(std::vector<config::PairConfig> pairs,
                                                  std::string_view id) {
  std::erase_if(pairs, [&](const config::PairConfig& p) { return p.id == id; });
  return pairs;
}

namespace {

// The store at `path`, or none when there is no file there (nothing is created then).
Result<std::optional<state::StateDb>> open_existing_store(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    return std::optional<state::StateDb>();
  }
  Result<state::StateDb> db = state::open_state_db(path);
  if (!db) {
    return fail(std::move(db.error()),
                fmt::format("can't open the state database {}, so nothing was removed", display_path(path)));
  }
  return std::optional<state::StateDb>(std::move(*db));
}

}  // namespace

asio::awaitable<Status> cmd_remove(std::filesystem::path state, Remove remove) {
  Result<config::AgentConfig> settings = config::load_config(state);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  const size_t before = settings->pairs.size();
  settings->pairs = remove_pair_by_id(std::move(settings->pairs), remove.id);
  if (settings->pairs.size() == before) co_return fail(fmt::format("no pair with ID {}", remove.id));

  // The store is opened before anything changes. Without a state database there are no rows to
  // forget; one that exists but can't be opened stops here, since a later `add` with the same id
  // would inherit the rows left behind.
  Result<std::optional<state::StateDb>> db = open_existing_store(state / "state.db");
  if (!db) co_return std::unexpected(std::move(db.error()));

  if (Status s = config::save_config(*settings, state); !s) co_return s;
  if (*db) {
    if (Status s = state::forget_pair(**db, remove.id); !s) co_return s;
  }
  co_return print_line(fmt::format("Removed {}", remove.id));
}

}  // namespace zunt::cli
