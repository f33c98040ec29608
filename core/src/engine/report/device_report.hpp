// The device report: a short record of this device (name, version, one-word status, pairs, last
// sync) that the server keeps. The engine sends it itself while connecting and when its run loop
// ends; meanwhile a task watches the status channel and sends it at a fixed interval and whenever
// the one-word status changes, never sooner than a short gap after its previous report. Nothing is
// sent while signed out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "engine/report/status.hpp"

namespace zunt::engine {

struct Engine;

// The report task's durations; the defaults are the real ones.
struct DeviceReportPacing {
  std::chrono::milliseconds interval{60'000};  // a report at least this often
  std::chrono::milliseconds min_gap{5'000};    // a changed status waits this long after a report
};

// The device's one-word status: "idle" (also while starting), "syncing", "paused", "attention",
// or "error" (offline or signed out).
std::string_view device_status(OverallState state);

// One report entry per pair, in order. An idle pair with open conflicts or problems reports
// "attention"; waiting and syncing pairs report "syncing"; offline ones "error".
std::vector<api::DevicePair> device_pair_reports(const std::vector<PairStatus>& pairs);

// The request body from a status; `lastSyncAt` only once a sync has completed.
api::DeviceReport device_report_body(const Status& status, std::string_view device_name,
                                     std::string_view app_version);

// When to report, apart from the clock that drives it: the report task's decisions.
class ReportPacer {
 public:
  using Clock = std::chrono::steady_clock;

  ReportPacer(DeviceReportPacing pacing, Clock::time_point start);

  // When the next periodic report is due.
  Clock::time_point next_tick() const { return next_tick_; }
  // The tick came at `now` (late or not): the next one is a full interval later.
  void ticked(Clock::time_point now) { next_tick_ = now + pacing_.interval; }

  // A new status whose one-word status is `text` was seen at `now`. None: leave it. Otherwise
  // report once the returned time has come (at once when it has), if the status then still
  // differs from the last report (`differs`).
  std::optional<Clock::time_point> on_change(std::string_view text, Clock::time_point now) const;
  bool differs(std::string_view text) const { return !last_ || text != last_text_; }

  // A report was attempted at `now` (its outcome does not matter).
  void reported(std::string_view text, Clock::time_point now);

 private:
  DeviceReportPacing pacing_;
  Clock::time_point next_tick_;
  std::optional<Clock::time_point> last_;
  std::string last_text_;
};

// Sends the report of `status` unless it is signed out; the outcome is dropped. True when a
// request was made.
boost::asio::awaitable<bool> send_device_report(const api::ApiClient& api, std::string device_id,
                                                const Status& status, std::string device_name,
                                                std::string app_version);

// The report task: runs until the status channel closes or the task is cancelled. Takes what it
// uses by value; never touches the engine.
boost::asio::awaitable<void> device_report_loop(api::ApiClient api, std::string device_id,
                                                std::string device_name, std::string app_version,
                                                StatusRx status, DeviceReportPacing pacing);

// The engine's own report, from a fresh summary (connecting, and once more when the run loop
// ends). Success marks the engine online, a 401 answer signed out; anything else is dropped.
// Does nothing while signed out.
boost::asio::awaitable<void> report_device(Engine& engine);

}  // namespace zunt::engine
