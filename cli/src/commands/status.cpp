// The `status` subcommand: prints the settings, the pairs, the open conflicts, the items that can't
// sync and the last status snapshot. It writes nothing, except that opening the state database
// creates an empty one when the state folder has none.
//
// The texts in the lines may come from the server (the user name, names of items, reasons), so
// their control characters are escaped as in the log: they can't steer the terminal or forge a line.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "commands/commands.hpp"
#include "commands/output.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "state/state.hpp"

namespace zunt::cli {

namespace {

// Lines of the open conflicts and the problems, in the store's order.
Status print_store_lines(state::StateDb& db) {
  Result<std::vector<model::ConflictRow>> conflicts = state::list_open_conflicts(db);
  if (!conflicts) return std::unexpected(std::move(conflicts.error()));
  for (const model::ConflictRow& c : *conflicts) {
    const std::string line = fmt::format("  conflict: [{}] {}", log::escape(c.pair), log::escape(c.rel));
    if (Status s = print_line(line); !s) return s;
  }
  Result<std::vector<model::ProblemRow>> problems = state::list_problems(db);
  if (!problems) return std::unexpected(std::move(problems.error()));
  for (const model::ProblemRow& p : *problems) {
    const std::string line = fmt::format("  can't sync: [{}] {}: {}", log::escape(p.pair), log::escape(p.rel),
                                         log::escape(p.reason));
    if (Status s = print_line(line); !s) return s;
  }
  return {};
}

}  // namespace

asio::awaitable<Status> cmd_status(std::filesystem::path state) {
  Result<config::AgentConfig> settings = config::load_config(state);
  if (!settings) co_return fail(std::move(settings.error()), "not signed in");

  const config::AgentConfig& c = *settings;
  const std::string settings_line =
      fmt::format("{} on {} as {} ({})", log::escape(c.device_name), log::escape(c.server_url),
                  log::escape(c.username), log::escape(c.device_id));
  if (Status s = print_line(settings_line); !s) co_return s;
  for (const config::PairConfig& p : c.pairs) {
    const std::string line =
        fmt::format("  [{}] {} \u2194 {} ({}{})", log::escape(p.id), log::escape(display_path(p.local_path)),
                    log::escape(p.remote_path), config::word(p.mode), p.paused ? ", paused" : "");
    if (Status s = print_line(line); !s) co_return s;
  }

  // A state folder without a usable database simply has nothing to list.
  if (Result<state::StateDb> db = state::open_state_db(state / "state.db")) {
    if (Status s = print_store_lines(*db); !s) co_return s;
  }

  // The snapshot is shown only when it is whole UTF-8 text; anything else is skipped silently.
  // Its strings hold the server's names, whose C1 controls JSON leaves as they are: each line is
  // escaped like the others, and its line breaks stay.
  Result<std::string> snapshot = base::read_file(state / "status.json");
  if (!snapshot || !json::is_utf8(*snapshot)) co_return Status{};
  std::string shown;
  for (size_t start = 0; start <= snapshot->size();) {
    const size_t end = std::min(snapshot->find('\n', start), snapshot->size());
    if (start > 0) shown += '\n';
    shown += log::escape(std::string_view(*snapshot).substr(start, end - start));
    start = end + 1;
  }
  co_return print_line(shown);
}

}  // namespace zunt::cli
