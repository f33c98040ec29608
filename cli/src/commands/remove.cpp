// The `remove` subcommand: drops a folder pair from the settings and forgets its rows in the state
// database. The pair's local files and its server folder are left as they are.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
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

asio::awaitable<Status> cmd_remove(std::filesystem::path state, Remove remove) {
  Result<config::AgentConfig> settings = config::load_config(state);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  const size_t before = settings->pairs.size();
  settings->pairs = remove_pair_by_id(std::move(settings->pairs), remove.id);
  if (settings->pairs.size() == before) co_return fail(fmt::format("no pair with ID {}", remove.id));
  if (Status s = config::save_config(*settings, state); !s) co_return s;

  // Without a usable state database there are no rows to forget; the pair is gone from the
  // settings either way.
  Result<state::StateDb> db = state::open_state_db(state / "state.db");
  if (db) {
    if (Status s = state::forget_pair(*db, remove.id); !s) co_return s;
  }
  co_return print_line(fmt::format("Removed {}", remove.id));
}

}  // namespace zunt::cli
