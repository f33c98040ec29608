#include "engine/sync_fixture.hpp"

#include <algorithm>
#include <utility>

#include "base/files.hpp"
#include "engine/sync/pair_sync.hpp"
#include "ignore/ignore.hpp"
#include "model/model.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

// The pass's services as a rig plays them: side passes are counted and answer what the rig says,
// a feed read lists the server folders anew, a status.json rewrite is counted.
class SyncRig::Services final : public PassServices {
 public:
  explicit Services(SyncRig& rig) : rig_(rig) {}
  // Folds before answering, so flags the pass has raised so far are already on the rig while the
  // pass is still running.
  asio::awaitable<zunt::Status> side_pass(PairSync& sync) override {
    rig_.fold(sync);
    ++rig_.side_passes;
    co_return rig_.side_pass_result;
  }
  std::optional<std::chrono::steady_clock::time_point> side_pass_due() const override {
    return rig_.side_pass_due;
  }
  // The fold has to come before the read: read_view ends by clearing the rig's pull_changes, and a
  // request still sitting in the context would raise it again at the end of the pass.
  asio::awaitable<zunt::Status> read_feed(PairSync& sync) override {
    rig_.fold(sync);
    co_return co_await rig_.read_view();
  }
  void progress_status_due() override { ++rig_.status_rewrites; }

 private:
  SyncRig& rig_;
};

// Services keeps a reference to this rig, so the rig must stay at one address; open() holds it by
// unique_ptr for its whole life.
SyncRig::SyncRig(state::StateDb db, api::ApiClient api)
    : db(std::move(db)), api(std::move(api)), services_(std::make_unique<Services>(*this)) {}

// Defaulted here, where Services is a complete type, because destroying the unique_ptr to it needs
// the definition.
SyncRig::~SyncRig() = default;

// Stops at the first failure and returns its error. The state folder comes first because the
// database file is created inside it.
Result<std::unique_ptr<SyncRig>> SyncRig::open(rt::Runtime& runtime, config::AgentConfig config,
                                               std::string token, EngineOptions options) {
  if (zunt::Status made = base::create_private_folder(options.state_dir); !made)
    return std::unexpected(std::move(made.error()));
  Result<state::StateDb> db = state::open_state_db(options.state_dir / "state.db");
  if (!db) return std::unexpected(std::move(db.error()));
  Result<api::ApiClient> api = api::new_client(config.server_url, std::move(token), options.http);
  if (!api) return std::unexpected(std::move(api.error()));
  std::unique_ptr<SyncRig> rig(new SyncRig(std::move(*db), std::move(*api)));
  rig->runtime = &runtime;
  rig->options = std::move(options);
  rig->config = std::move(config);
  // Reads rig->config, since the parameter was moved from just above.
  for (const config::PairConfig& pair : rig->config.pairs) {
    PairRuntime p;
    p.config = pair;
    p.pending.push_back(whole_pair());
    p.ignore = std::make_shared<const ignore::IgnoreRules>(ignore::load_ignore_file(pair.local_path));
    rig->pairs.push_back(std::move(p));
  }
  const rt::Executor main = runtime.main_executor();
  // Just the first half of each channel is kept; the other half goes away with the temporary pair.
  rig->pass_progress_tx =
      std::make_shared<PassChannel>(rt::make_latest<std::optional<PassProgress>>(main, std::nullopt).first);
  rig->transfer_progress_tx = std::make_shared<TransferChannel>(
      rt::make_latest<std::optional<TransferProgress>>(main, std::nullopt).first);
  return rig;
}

// Builds a new context on every call and keeps it until the rig goes. Each sits behind its own
// pointer, so references returned earlier stay valid when the vector grows. The index is not
// checked and must be below pairs.size().
PairSync& SyncRig::sync(size_t index) {
  contexts_.push_back(std::make_unique<PairSync>(PairSync{.db = db,
                                                          .api = api,
                                                          .runtime = runtime,
                                                          .options = options,
                                                          .config = config,
                                                          .pairs = pairs,
                                                          .index = index,
                                                          .pair = pairs[index].config,
                                                          .retries = retries,
                                                          .activity = activity,
                                                          .pass_progress_tx = pass_progress_tx,
                                                          .transfer_progress_tx = transfer_progress_tx,
                                                          .main_progress = main_progress,
                                                          .side_pair = side_pair,
                                                          .interrupt = interrupt,
                                                          .known_hashes = known_hashes,
                                                          .settle_batch = settle_batch,
                                                          .quick_transfers = quick_transfers,
                                                          .part_size = part_size,
                                                          .feed_reads = feed_reads,
                                                          .feed_read_began = feed_read_began,
                                                          .uploads = uploads,
                                                          .downloads = downloads,
                                                          .copies = copies,
                                                          .services = *services_}));
  return *contexts_.back();
}

// Folds whether the pass succeeded or failed, so requests raised before an error still reach the
// rig.
asio::awaitable<zunt::Status> SyncRig::sync_pair(size_t index) {
  PairSync& context = sync(index);
  zunt::Status synced = co_await new_pair_syncer()->sync(context);
  fold(context);
  co_return synced;
}

// Moves the flags instead of copying them: exchange resets each one, so folding twice during a
// pass reports it once. The deferred flag is cleared even when the pair's id is already in
// again_pairs, which holds an id at most once.
void SyncRig::fold(PairSync& sync) {
  if (std::exchange(sync.pull_changes, false)) pull_changes = true;
  if (std::exchange(sync.deferred, false) &&
      std::find(again_pairs.begin(), again_pairs.end(), sync.pair.id) == again_pairs.end()) {
    again_pairs.push_back(sync.pair.id);
  }
}

asio::awaitable<zunt::Status> SyncRig::read_view() {
  // Taken before the first request, so the recorded time is never later than any answer the view
  // was built from.
  const auto began = std::chrono::steady_clock::now();
  for (const PairRuntime& pair : pairs) {
    const std::string& folder = pair.config.remote_path;
    Result<std::optional<model::Entry>> root = co_await api::stat_path(api, folder);
    if (!root) co_return std::unexpected(std::move(root.error()));
    // Runs after the stat has succeeded, so a failed stat leaves this pair's old rows alone. A
    // folder absent on the server loses its rows and gets none back. If the listing below fails,
    // the rows are already gone.
    if (zunt::Status s = state::remove_remote_under_path(db, folder); !s) co_return s;
    if (!*root) continue;
    Result<std::vector<model::Entry>> listed = co_await api::list_folder(api, folder, options.listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    listed->push_back(std::move(**root));
    for (const model::Entry& entry : *listed) {
      const std::optional<std::string> rel = model::rel_of_server_path(folder, entry.path);
      if (!rel || !model::is_clean_rel(*rel)) continue;
      if (Result<std::optional<std::string>> put = state::put_remote(db, entry); !put)
        co_return std::unexpected(std::move(put.error()));
    }
  }
  // Reached after every pair was read without error; an early return leaves the count, the start
  // time and pull_changes as they were.
  ++feed_reads;
  feed_read_began = began;
  pull_changes = false;
  co_return zunt::Status{};
}

void SyncFixture::SetUp() {
  // A function-local static, so the proxy variables are cleared once per process, ahead of the
  // first runtime and client.
  static const bool no_proxies = test::unset_proxy_environment();
  (void)no_proxies;
  RuntimeFixture::SetUp();
  server_.add_user("ann", "secret");
  token_ = server_.issue_token("ann");
}

void SyncFixture::TearDown() {
  rig_.reset();  // before the runtime its jobs ran on
  RuntimeFixture::TearDown();
}

// An empty state_dir means the fixture's own options replace the whole argument, including other
// fields the caller set. The returned reference lasts until the next open or TearDown.
SyncRig& SyncFixture::open(std::string server, std::string token, std::vector<config::PairConfig> pairs,
                           EngineOptions o) {
  if (o.state_dir.empty()) {
    o = options();
    o.trash_dir = dir_ / "trash";
  }
  Result<std::unique_ptr<SyncRig>> opened =
      SyncRig::open(*runtime_, settings(std::move(server), std::move(pairs)), std::move(token), std::move(o));
  EXPECT_TRUE(opened) << opened.error().to_string();
  rig_ = std::move(*opened);
  return *rig_;
}

SyncRig& SyncFixture::start_online(std::vector<config::PairConfig> pairs, EngineOptions o) {
  return open(server_.base_url(), token_, std::move(pairs), std::move(o));
}

SyncRig& SyncFixture::start(std::vector<config::PairConfig> pairs, EngineOptions o) {
  // Points the client at a fixed loopback port instead of server_, for tests that do not need the
  // test server.
  return open("http://127.0.0.1:9", "token", std::move(pairs), std::move(o));
}

// Sorted, so tests can compare without depending on row order: rels "p/b" and "p/a" come back as
// "/p/a", "/p/b". A failed query records a test failure and yields an empty list.
std::vector<std::string> server_view_paths(state::StateDb& db) {
  Result<std::vector<model::RemoteRow>> rows = state::remote_entries_under(db, "/", "");
  EXPECT_TRUE(rows);
  std::vector<std::string> paths;
  if (rows) {
    for (const model::RemoteRow& r : *rows) paths.push_back("/" + r.rel);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace zunt::engine
