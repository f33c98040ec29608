// The connection step that starts every run: the sign-in check, the server views of the pairs,
// the change feed, the open conflicts the server resolved meanwhile, and a first device report.
#include "engine/engine_state.hpp"
#include "engine/loop/server_view.hpp"

namespace zunt::engine {
namespace {

asio::awaitable<zunt::Status> connect_steps(Engine& engine) {
  Result<api::UserInfo> me = co_await api::me(engine.api);
  if (!me) {
    if (api::http_status(me.error()) == 401) {
      engine.signed_out = true;
      co_return fail("signed out: sign in again");
    }
    co_return std::unexpected(std::move(me.error()));
  }
  engine.online = true;
  engine.signed_out = false;

  for (size_t index = 0; index < engine.pairs.size(); ++index) {
    if (zunt::Status listed = co_await list_remote_folder(engine, index); !listed) co_return listed;
  }
  if (zunt::Status read = co_await read_change_feed(engine); !read) co_return read;
  co_await reconcile_open_conflicts(engine);
  co_await report_device(engine);
  co_return zunt::Status{};
}

}  // namespace

asio::awaitable<zunt::Status> connect(Engine& engine) {
  zunt::Status connected = co_await connect_steps(engine);
  if (!connected) {
    // Whichever step failed, the connection never came up: the engine is offline (signed out for
    // a refused token) with the failure as the reason its status gives, and status.json says so
    // before anything else happens, also when the run ends here. No "Offline" note: the caller
    // reports the failure itself.
    engine.online = false;
    if (!engine.signed_out) go_offline(engine, connected.error());
    write_status_file(engine);
  }
  co_return connected;
}

}  // namespace zunt::engine
