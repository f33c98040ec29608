// The `login` subcommand.

#include "commands.hpp"

namespace zunt::cli {

asio::awaitable<Status> cmd_login(std::filesystem::path /*state*/, Login /*login*/) {
  co_return std::unexpected(not_available("login"));
}

}  // namespace zunt::cli
