// The connection step and the pass, as the run loop calls them. Neither does anything yet: the
// server view upkeep, change detection and the pair sync they drive are not built, so a pass has
// nothing to run.
#include "engine/engine_state.hpp"

namespace zunt::engine {

asio::awaitable<zunt::Status> connect(Engine& /*engine*/) { co_return zunt::Status{}; }

asio::awaitable<void> run_pass(Engine& /*engine*/) { co_return; }

}  // namespace zunt::engine
