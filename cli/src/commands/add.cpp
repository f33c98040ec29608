// The `add` subcommand: appends a folder pair to the settings. It touches neither the server, the
// state database nor the folder's files; the next `run` syncs the new pair.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "commands/output.hpp"
#include "config/config.hpp"

namespace zunt::cli {

namespace fs = std::filesystem;

// Whether a pair's "localPath" is `local`, compared component by component: repeated and trailing
// separators don't matter, letter case does.
bool local_path_already_synced(const std::vector<config::PairConfig>& pairs, const fs::path& local);

namespace {

fs::path without_trailing_separator(fs::path path) {
  while (!path.empty() && path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// `local` made absolute against the current folder, lexically: "." and ".." are resolved as text
// and links are not followed, so the folder need not exist for this step.
Result<fs::path> absolute_local_path(const fs::path& local) {
  if (local.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  fs::path absolute = fs::absolute(local, ec);
  if (ec)
    return std::unexpected(io_error(ec.value(), fmt::format("making {} absolute", display_path(local))));
  return without_trailing_separator(absolute.lexically_normal());
}

// "/" followed by the typed server folder without its leading and trailing "/"; inner runs of "/"
// and any "\" stay as typed.
std::string server_folder(std::string_view remote) {
  const size_t first = remote.find_first_not_of('/');
  if (first == std::string_view::npos) return "/";
  const size_t last = remote.find_last_not_of('/');
  return "/" + std::string(remote.substr(first, last - first + 1));
}

bool id_taken(const std::vector<config::PairConfig>& pairs, std::string_view id) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const config::PairConfig& p) { return p.id == id; });
}

}  // namespace

bool local_path_already_synced(const std::vector<config::PairConfig>& pairs, const fs::path& local) {
  const fs::path wanted = without_trailing_separator(local);
  return std::any_of(pairs.begin(), pairs.end(), [&](const config::PairConfig& p) {
    return without_trailing_separator(p.local_path) == wanted;
  });
}

asio::awaitable<Status> cmd_add(std::filesystem::path state, Add add) {
  Result<config::AgentConfig> settings = config::load_config(state);
  if (!settings) co_return fail(std::move(settings.error()), "not signed in: run `zunt-sync login` first");

  Result<fs::path> local = absolute_local_path(add.local);
  if (!local) co_return std::unexpected(std::move(local.error()));
  std::error_code ec;
  if (!fs::is_directory(*local, ec)) co_return fail(fmt::format("{} isn't a folder", display_path(*local)));

  const std::string remote = server_folder(add.remote);
  if (local_path_already_synced(settings->pairs, *local)) {
    co_return fail(fmt::format("{} is already synced", display_path(*local)));
  }

  // Pairs keep their rows in the state database under their id, so two pairs with one id would
  // share and overwrite each other's sync state.
  std::string id;
  if (add.id) {
    if (id_taken(settings->pairs, *add.id)) {
      co_return fail(fmt::format("a pair with ID {} already exists: choose another --id", *add.id));
    }
    id = *add.id;
  } else {
    do {
      id = config::new_device_id();
    } while (id_taken(settings->pairs, id));
  }

  settings->pairs.push_back(config::PairConfig{
      .id = id,
      .local_path = *local,
      .remote_path = remote,
      .mode = add.mode,
      .first_sync = add.first_sync,
      .paused = false,
  });
  if (Status s = config::save_config(*settings, state); !s) co_return s;
  co_return print_line(fmt::format("Added {} \u2194 {} ({})", display_path(*local), remote, id));
}

}  // namespace zunt::cli
