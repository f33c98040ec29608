// The connection step that starts every run: the sign-in check, the server views of the pairs,
// the change feed, the open conflicts the server resolved meanwhile, and a first device report.
#include <unordered_map>

#include "base/log.hpp"
#include "engine/act/conflicts.hpp"
#include "engine/engine_state.hpp"
#include "engine/loop/server_view.hpp"

namespace zunt::engine {
namespace {

constexpr std::string_view kTarget = "zunt_sync_core::engine";

}  // namespace

asio::awaitable<void> reconcile_open_conflicts(Engine& engine) {
  Result<std::vector<model::ConflictRow>> open = state::list_open_conflicts(engine.db);
  if (!open) {
    log::debug(kTarget, "couldn't read the open conflicts: {}", open.error().to_string());
    co_return;
  }
  if (open->empty()) {
    engine.conflicts_unchecked = false;
    co_return;
  }
  Result<std::vector<api::SyncConflict>> listed = co_await api::list_conflicts(engine.api);
  if (!listed) {
    // Asked again once the server is back; an answer that refuses the request stands.
    if (!api::is_offline_or_signed_out(listed.error())) engine.conflicts_unchecked = false;
    co_return;
  }
  engine.conflicts_unchecked = false;
  std::unordered_map<std::string, std::optional<std::string>> resolutions;
  for (const api::SyncConflict& conflict : *listed) resolutions.emplace(conflict.id, conflict.resolution);
  for (const model::ConflictRow& row : *open) {
    auto found = resolutions.find(row.conflict_id);
    if (found == resolutions.end()) {
      // The server no longer knows the conflict: this computer's version stands.
      apply_conflict_resolution(engine, row.conflict_id, "computer");
    } else if (found->second) {
      apply_conflict_resolution(engine, row.conflict_id, *found->second);
    }
  }
}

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
