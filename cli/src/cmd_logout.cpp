// The `logout` subcommand.

#include "commands.hpp"

namespace zunt::cli {

asio::awaitable<Status> cmd_logout(std::filesystem::path /*state*/) {
  co_return std::unexpected(not_available("logout"));
}

}  // namespace zunt::cli
