// The `add` subcommand.

#include "commands.hpp"

namespace zunt::cli {

asio::awaitable<Status> cmd_add(std::filesystem::path /*state*/, Add /*add*/) {
  co_return std::unexpected(not_available("add"));
}

}  // namespace zunt::cli
