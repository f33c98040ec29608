// Engine start-up: the state folder, the store, the API client, the channels, the command queue
// and the pair runtimes. Nothing here touches the server or spawns a task.
#include <algorithm>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "engine/engine_state.hpp"
#include "engine/sync/pair_sync.hpp"

namespace zunt::engine {

namespace fs = std::filesystem;

namespace {

// `path` made absolute with the links of its existing part resolved, without a final separator.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  out = fs::weakly_canonical(out, ec);
  if (ec) return std::nullopt;
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// True when `folder` is a pair's local folder or lies under one; also when that can't be told.
bool inside_a_pair(const fs::path& folder, const config::AgentConfig& config) {
  const std::optional<fs::path> at = resolved(folder);
  if (!at) return true;
  for (const config::PairConfig& pair : config.pairs) {
    const std::optional<fs::path> root = resolved(pair.local_path);
    if (!root) return true;
    if (std::mismatch(root->begin(), root->end(), at->begin(), at->end()).first == root->end()) return true;
  }
  return false;
}

}  // namespace

EngineOptions new_engine_options(fs::path state_dir) {
  EngineOptions options;
  options.state_dir = std::move(state_dir);
  return options;
}

void EngineDeleter::operator()(Engine* engine) const {
  // The receivers go first: a watcher delivery blocked on a full queue then returns, so stopping
  // the watcher cannot hang.
  engine->event_queues.reset();
  engine->watcher.reset();
  delete engine;
}

Result<StartedEngine> start_engine(rt::Runtime& runtime, config::AgentConfig config, std::string token,
                                   EngineOptions options) {
  // The folder holds every synced path and the server's address: for this user alone.
  if (zunt::Status made = base::create_private_folder(options.state_dir); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // What a run that ended mid-write left of status.json goes now; never inside a pair's folder,
  // where only the sync itself removes anything.
  if (!inside_a_pair(options.state_dir, config)) remove_stale_status_temporaries(options.state_dir);
  Result<state::StateDb> db = state::open_state_db(options.state_dir / "state.db");
  if (!db) return fail(std::move(db.error()), "opening the state database");
  Result<api::ApiClient> api = api::new_client(config.server_url, std::move(token), options.http);
  if (!api) return std::unexpected(std::move(api.error()));

  const rt::Executor main = runtime.main_executor();
  auto [status_tx, status_rx] = rt::make_latest<Status>(main, Status{});
  auto [pass_tx, pass_rx] = rt::make_latest<std::optional<PassProgress>>(main, std::nullopt);
  auto [transfer_tx, transfer_rx] = rt::make_latest<std::optional<TransferProgress>>(main, std::nullopt);
  auto interrupt = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<rt::WakeSignal>(main);
  auto [command_tx, command_rx] = rt::make_queue<Command>(main, kCommandQueueCapacity, wake);

  // Built in place: the engine holds a mutex and is never moved.
  EnginePtr engine(new Engine{
      .runtime = &runtime,
      .wake = std::move(wake),
      .config = std::move(config),
      .api = std::move(*api),
      .options = std::move(options),
      .pair_started = std::chrono::steady_clock::now(),
      .db = std::move(*db),
      .status_tx = std::move(status_tx),
      .pass_progress_tx = std::make_shared<PassChannel>(std::move(pass_tx)),
      .transfer_progress_tx = std::make_shared<TransferChannel>(std::move(transfer_tx)),
      .interrupt = interrupt,
  });
  engine->pairs = build_pair_runtimes(engine->config.pairs);
  engine->syncer = new_pair_syncer();

  EngineHandle handle{.commands = std::move(command_tx),
                      .status = std::move(status_rx),
                      .pass_progress = std::move(pass_rx),
                      .transfer_progress = std::move(transfer_rx),
                      .interrupt = std::move(interrupt)};
  return StartedEngine{
      .engine = std::move(engine), .handle = std::move(handle), .commands = std::move(command_rx)};
}

}  // namespace zunt::engine
