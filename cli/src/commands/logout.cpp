// The `logout` subcommand: revokes the device token on the server and deletes the token file.
//
// The token file goes even when the server can't be told, so that this computer is signed out
// whatever happens; the user is then warned on standard error that the token may still be valid on
// the server. "config.json", "state.db" and "status.json" stay, so a later `login` keeps the device
// id and the pairs.

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "base/log.hpp"
#include "commands/commands.hpp"
#include "commands/output.hpp"
#include "config/config.hpp"

namespace zunt::cli {

namespace {

// A 401 means the server no longer accepts the token: it is revoked already.
bool token_already_refused(const Error& e) { return api::http_status(e) == 401; }

// Asks the server to revoke the token. Returns why the server was not told, or none when it was
// (or when there was no token to revoke). An error ends `logout` before the token file goes.
asio::awaitable<Result<std::optional<std::string>>> revoke_on_server(const std::filesystem::path& state) {
  using Outcome = std::optional<std::string>;
  Result<std::string> token = config::read_token(state);
  if (!token || token->empty()) co_return Outcome();
  Result<config::AgentConfig> settings = config::load_config(state);
  if (!settings) co_return Outcome(settings.error().context("the settings can't be read").to_string());

  Result<api::ApiClient> client = api::new_client(settings->server_url, *token);
  if (!client) co_return std::unexpected(std::move(client.error()));
  Status revoked = co_await api::logout(*client);
  if (revoked || token_already_refused(revoked.error())) co_return Outcome();
  co_return Outcome(revoked.error().to_string());
}

}  // namespace

asio::awaitable<Status> cmd_logout(std::filesystem::path state) {
  Result<std::optional<std::string>> not_told = co_await revoke_on_server(state);
  if (!not_told) co_return std::unexpected(std::move(not_told.error()));

  config::delete_token(state);
  if (*not_told) {
    // The reason may hold the server's own text: control characters are escaped so that it can't
    // rewrite the terminal.
    const std::string warning = fmt::format(
        "Warning: signed out on this computer, but the server was not told, so the device token may "
        "still be valid there: {}\n",
        log::escape(**not_told));
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
  }
  co_return print_line("Signed out");
}

}  // namespace zunt::cli
