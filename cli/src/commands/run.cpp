// The `run` subcommand.

#include "commands/commands.hpp"

namespace zunt::cli {

asio::awaitable<Status> cmd_run(rt::Runtime& /*runtime*/, std::filesystem::path /*state*/, Run /*run*/) {
  co_return std::unexpected(not_available("run"));
}

}  // namespace zunt::cli
