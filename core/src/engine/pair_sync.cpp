// The sync of one pair: roots, scope, move cycles, the final comparison and plan, and the plan's
// actions run inline and through the transfer pool. Not built yet: it does nothing.
#include "engine/engine_state.hpp"

namespace zunt::engine {

asio::awaitable<zunt::Status> sync_pair(Engine& /*engine*/, size_t /*index*/) { co_return zunt::Status{}; }

}  // namespace zunt::engine
