// The `remove` subcommand.

#include "commands.hpp"

namespace zunt::cli {

asio::awaitable<Status> cmd_remove(std::filesystem::path /*state*/, Remove /*remove*/) {
  co_return std::unexpected(not_available("remove"));
}

}  // namespace zunt::cli
