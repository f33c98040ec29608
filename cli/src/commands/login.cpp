// The `login` subcommand: signs in to the server, then keeps the settings and the device token.
//
// The settings file is read before the server is asked for a token, so that a file that exists but
// can't be read stops the sign-in before anything is issued or written: saving a fresh record over
// it would lose the pairs and the device id it holds.

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.hpp"
#include "base/log.hpp"
#include "commands/commands.hpp"
#include "commands/output.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace zunt::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTwoFactorMessage =
    "this account uses two-factor sign-in: run it again with --code <the code from your authenticator app>";

// The saved settings, or none when there is no settings file yet (a first sign-in here).
Result<std::optional<config::AgentConfig>> read_saved_settings(const fs::path& state) {
  Result<config::AgentConfig> loaded = config::load_config(state);
  if (loaded) return std::optional<config::AgentConfig>(std::move(*loaded));
  const IoError* io = loaded.error().find<IoError>();
  if (io != nullptr && io->code == ENOENT) return std::optional<config::AgentConfig>();
  return fail(std::move(loaded.error()),
              fmt::format("can't read the settings in {}: fix or move the file, then sign in again",
                          display_path(state / "config.json")));
}

bool asks_for_two_factor_code(const Error& e) { return api::http_code(e) == "two_factor_required"; }

std::string without_trailing_slashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

}  // namespace

asio::awaitable<Status> cmd_login(std::filesystem::path state, Login login) {
  Result<std::optional<config::AgentConfig>> saved = read_saved_settings(state);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  std::string device_name = login.device_name ? *login.device_name : config::default_device_name();
  Result<api::ApiClient> client = api::new_client(login.server, std::nullopt);
  if (!client) co_return std::unexpected(std::move(client.error()));

  // The code goes out without white space at either end, Unicode spaces included (a code pasted
  // from an app may carry a no-break space); one that is then empty is not sent.
  std::optional<std::string> code;
  if (login.code)
    code = std::string(json::is_utf8(*login.code) ? config::trim_unicode_space(*login.code) : *login.code);
  Result<api::LoginResponse> answer =
      co_await api::login(*client, login.username, login.password, device_name, code);
  if (!answer) {
    // The server's own error is dropped here: the message says what to do instead.
    if (asks_for_two_factor_code(answer.error())) co_return fail(std::string(kTwoFactorMessage));
    co_return std::unexpected(std::move(answer.error()));
  }
  // An empty token would be saved as if signed in and then refused by every later request.
  if (!answer->token || (json::is_utf8(*answer->token) && config::is_blank(*answer->token))) {
    co_return fail("the server didn't return a device token");
  }

  const std::string server_url = without_trailing_slashes(login.server);
  // A token belongs to the server that issued it. When the address changes (or none was saved),
  // the old token goes before the new address is saved: a token write that fails later must never
  // leave it beside the new address, where `logout` would send it to the other server.
  if (!saved->has_value() || (*saved)->server_url != server_url) {
    if (Status s = config::remove_token(state); !s) {
      co_return fail(std::move(s.error()), "can't remove the token of the server signed in to before");
    }
  }

  config::AgentConfig settings = saved->has_value()
                                     ? std::move(**saved)
                                     : config::new_agent_config(login.server, login.username, device_name);
  settings.server_url = server_url;
  settings.username = answer->user.username;  // the server's spelling, not the typed one
  settings.device_name = device_name;

  if (Status s = config::save_config(settings, state); !s) co_return s;
  if (Status s = config::write_token(state, *answer->token); !s) co_return s;
  // The user name is the server's text: its control characters are escaped, as in the log.
  co_return print_line(
      fmt::format("Signed in as {} on {}", log::escape(settings.username), log::escape(settings.server_url)));
}

}  // namespace zunt::cli
