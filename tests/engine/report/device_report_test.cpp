#include "engine/report/device_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/paths.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeServer;

const bool kNoProxies = test::unset_proxy_environment();

PairStatus pair_status(std::string id, PairState state, uint64_t conflicts = 0, uint64_t problems = 0) {
  return PairStatus{.id = id,
                    .local_path = "/home/u/" + id,
                    .remote_path = "/" + id,
                    .state = state,
                    .conflicts = conflicts,
                    .problems = problems};
}

TEST(DeviceReportTest, BodyKeysInOrderAndLastSyncOnlyAfterASync) {
  Status status;
  status.state = OverallState::Attention;
  status.pairs = {
      pair_status("a", PairState::Idle, 0, 1),  // idle with a problem
      pair_status("b", PairState::Idle, 1, 0),  // idle with a conflict
      pair_status("c", PairState::Idle),       pair_status("d", PairState::Waiting),
      pair_status("e", PairState::Syncing),    pair_status("f", PairState::Paused, 2, 2),
      pair_status("g", PairState::Attention),  pair_status("h", PairState::Offline),
  };
  // Not valid Unicode: replaced, never a failure.
  status.pairs[2].local_path = fs::path("/home/u/") / test_support::not_unicode_name();
  status.pairs[2].mode = model::Mode::Backup;
  const std::string pairs =
      R"("pairs":[{"localPath":"/home/u/a","remotePath":"/a","mode":"two-way","status":"attention"},)"
      R"({"localPath":"/home/u/b","remotePath":"/b","mode":"two-way","status":"attention"},)"
      R"({"localPath":"/home/u/bad)"
      "\xef\xbf\xbd"
      R"(.db","remotePath":"/c","mode":"backup","status":"idle"},)"
      R"({"localPath":"/home/u/d","remotePath":"/d","mode":"two-way","status":"syncing"},)"
      R"({"localPath":"/home/u/e","remotePath":"/e","mode":"two-way","status":"syncing"},)"
      R"({"localPath":"/home/u/f","remotePath":"/f","mode":"two-way","status":"paused"},)"
      R"({"localPath":"/home/u/g","remotePath":"/g","mode":"two-way","status":"attention"},)"
      R"({"localPath":"/home/u/h","remotePath":"/h","mode":"two-way","status":"error"}])";
  const std::string head = R"({"name":"Desk","os":"Windows","appVersion":"0.11.4","status":"attention",)";

  EXPECT_EQ(head + pairs + "}", api::write_json(device_report_body(status, "Desk", "0.11.4")));
  status.last_sync = 1700000000123;
  EXPECT_EQ(head + pairs + R"(,"lastSyncAt":1700000000123})",
            api::write_json(device_report_body(status, "Desk", "0.11.4")));
}

TEST(DeviceReportTest, DeviceStatusOfEachState) {
  const std::pair<OverallState, const char*> kCases[] = {
      {OverallState::Starting, "idle"},       {OverallState::Idle, "idle"},
      {OverallState::Syncing, "syncing"},     {OverallState::Paused, "paused"},
      {OverallState::Attention, "attention"}, {OverallState::Offline, "error"},
      {OverallState::Error, "error"},
  };
  for (const auto& [state, want] : kCases) EXPECT_EQ(want, device_status(state)) << to_word(state);
}

TEST(DeviceReportTest, Pacing) {
  using T = ReportPacer::Clock::time_point;
  const T t0{};
  ReportPacer pacer({.interval = 60s, .min_gap = 5s}, t0);
  EXPECT_EQ(t0 + 60s, pacer.next_tick());

  // Nothing reported yet: the first change goes out at once.
  EXPECT_EQ(t0 + 1s, pacer.on_change("syncing", t0 + 1s));
  pacer.reported("idle", t0 + 1s);

  struct Case {
    const char* text;
    std::chrono::seconds at;                   // after t0
    std::optional<std::chrono::seconds> want;  // when to report; none: leave it
  };
  const Case kCases[] = {
      {"idle", 2s, {}},     // same as the last report
      {"syncing", 2s, 6s},  // waits for the rest of the 5 s
      {"syncing", 6s, 6s},  // the gap is over
      {"error", 30s, 30s},
  };
  for (const Case& c : kCases) {
    auto when = pacer.on_change(c.text, t0 + c.at);
    ASSERT_EQ(c.want.has_value(), when.has_value()) << c.text << " at " << c.at.count();
    if (c.want) {
      EXPECT_EQ(t0 + *c.want, *when);
    }
  }
  // Back to the reported text by the end of the wait: nothing is sent.
  EXPECT_FALSE(pacer.differs("idle"));
  EXPECT_TRUE(pacer.differs("syncing"));

  // A late tick moves the following ones.
  pacer.ticked(t0 + 75s);
  EXPECT_EQ(t0 + 135s, pacer.next_tick());
}

Status signed_in(OverallState state, bool busy = false) {
  Status s;
  s.state = state;
  s.online = true;
  s.busy = busy;
  return s;
}

class DeviceReportLoopTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    server_.add_user("ann", "secret");
    auto client = api::new_client(server_.base_url(), server_.issue_token("ann"));
    ASSERT_TRUE(client);
    api_ = *client;
  }

  // Starts the report task over a new status channel that holds `first`.
  void start_loop(DeviceReportPacing pacing, Status first = initial_status()) {
    auto [tx, rx] = rt::make_latest<Status>(runtime_->main_executor(), std::move(first));
    status_.emplace(std::move(tx));
    task_.emplace(rt::spawn(runtime_->worker_executor(),
                            device_report_loop(api_, "d1", "Desk", "0.11.4", std::move(rx), pacing)));
  }

  // Closes the channel; the task ends.
  void stop_loop() {
    status_.reset();
    EXPECT_TRUE(block_on(task_->join()));
  }

  // The statuses of the reports so far.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests("PUT", "/api/v1/sync/devices/d1")) {
      auto at = r.body.find("\"status\":\"");
      out.push_back(r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10));
    }
    return out;
  }

  // Waits (without measuring anything) until `n` reports have come.
  void wait_for_reports(size_t n) {
    for (int i = 0; i < 2000 && reported().size() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_LE(n, reported().size());
  }

  FakeServer server_;
  api::ApiClient api_;
  std::optional<StatusTx> status_;
  std::optional<rt::TaskHandle<void>> task_;
};

TEST_F(DeviceReportLoopTest, FirstChangeAtOnceThenChangesOfTheWordOnly) {
  start_loop({.interval = 1h, .min_gap = 50ms});
  status_->send(signed_in(OverallState::Idle));
  wait_for_reports(1);
  status_->send(signed_in(OverallState::Syncing));  // after the rest of the short gap
  wait_for_reports(2);
  status_->send(signed_in(OverallState::Syncing, true));  // the same word: nothing
  status_->send(signed_in(OverallState::Paused));
  wait_for_reports(3);
  stop_loop();
  EXPECT_EQ((std::vector<std::string>{"idle", "syncing", "paused"}), reported());
}

TEST_F(DeviceReportLoopTest, TicksReportWithoutChanges) {
  start_loop({.interval = 10ms, .min_gap = 1h});
  wait_for_reports(3);
  stop_loop();
  for (const std::string& s : reported()) EXPECT_EQ("idle", s);  // the channel's first value
}

TEST_F(DeviceReportLoopTest, NothingWhileSignedOut) {
  // Signed out from the channel's first value on: a tick before a later send would report it.
  Status out = signed_in(OverallState::Error);
  out.signed_out = true;
  start_loop({.interval = 2ms, .min_gap = 0ms}, out);
  std::this_thread::sleep_for(100ms);  // many ticks come and go
  EXPECT_TRUE(reported().empty());
  // Nothing was recorded as reported: the first status after signing in goes out at once.
  status_->send(signed_in(OverallState::Attention));
  wait_for_reports(1);
  stop_loop();
  EXPECT_EQ("attention", reported().front());
}

TEST_F(DeviceReportLoopTest, EngineReportMarksOnlineOrSignedOut) {
  struct Case {
    const char* name;
    std::optional<unsigned> fault;  // the server's answer instead of its own
    bool reachable;
    bool signed_out_before;
    bool want_online;
    bool want_signed_out;
    size_t want_requests;
  };
  const Case kCases[] = {
      {"accepted", {}, true, false, true, false, 1},
      {"401", 401, true, false, false, true, 1},
      {"500", 500, true, false, false, false, 1},
      {"unreachable", {}, false, false, false, false, 0},
      {"signed out already", {}, true, true, false, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.clear_journal();
    server_.clear_faults();
    if (c.fault)
      server_.fault("PUT", "/api/v1/sync/devices/d1", test::Fault{.status = *c.fault, .body = "{}"});
    started_.reset();
    fs::remove_all(dir_ / "state");
    Engine& engine =
        start({pair("p1", dir_ / "one")}, {}, c.reachable ? server_.base_url() : "http://127.0.0.1:9");
    engine.api.token = api_.token;
    engine.signed_out = c.signed_out_before;
    block_on(report_device(engine));
    EXPECT_EQ(c.want_online, engine.online);
    EXPECT_EQ(c.want_signed_out, engine.signed_out);
    auto requests = server_.requests("PUT", "/api/v1/sync/devices/d1");
    ASSERT_EQ(c.want_requests, requests.size());
    if (!requests.empty()) {
      // The engine's own summary, without a last sync yet.
      EXPECT_EQ(
          R"({"name":"Test PC","os":"Windows","appVersion":"0.11.4","status":"error","pairs":[{"localPath":")" +
              test_support::json_path_text(dir_ / "one") +
              R"(","remotePath":"/p1","mode":"two-way","status":"error"}]})",
          requests[0].body);
    }
  }
}

}  // namespace
}  // namespace zunt::engine
