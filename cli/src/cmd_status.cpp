// The `status` subcommand.

#include "commands.hpp"

namespace zunt::cli {

asio::awaitable<Status> cmd_status(std::filesystem::path /*state*/) {
  co_return std::unexpected(not_available("status"));
}

}  // namespace zunt::cli
