// The connection step and the pass, as the run loop calls them. Neither does anything yet: the
// pair sync they drive is not built, so a pass has nothing to run.
#include <algorithm>

#include "engine/engine_state.hpp"

namespace zunt::engine {

asio::awaitable<zunt::Status> connect(Engine& /*engine*/) { co_return zunt::Status{}; }

asio::awaitable<void> run_pass(Engine& /*engine*/) { co_return; }

asio::awaitable<zunt::Status> run_side_pass(Engine& /*engine*/) { co_return zunt::Status{}; }

void go_offline(Engine& engine, const Error& /*error*/) {
  engine.server_info_known = false;
  engine.online = false;
}

void drop_again_id(std::vector<std::string>& again, std::string_view pair_id) { std::erase(again, pair_id); }

}  // namespace zunt::engine
