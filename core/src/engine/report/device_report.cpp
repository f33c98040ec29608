/*
 * Builds the device report from a status and sends it in two ways. device_report_loop runs as a
 * task with its own copies and a status subscription, lets ReportPacer decide when to send, and
 * drops the outcome. report_device works on the engine itself and writes the outcome into its
 * online and signed_out flags. Both build the body with device_report_body, so they describe a
 * status alike.
 */
#include "engine/report/device_report.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/paths.hpp"
#include "config/config.hpp"
#include "engine/engine_state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string_view device_status(OverallState state) {
  switch (state) {
    case OverallState::Starting:
    case OverallState::Idle:
      return "idle";
    case OverallState::Syncing:
      return "syncing";
    case OverallState::Paused:
      return "paused";
    case OverallState::Attention:
      return "attention";
    case OverallState::Offline:
    case OverallState::Error:
      return "error";
  }
  return "error";
}

std::vector<api::DevicePair> device_pair_reports(const std::vector<PairStatus>& pairs) {
  std::vector<api::DevicePair> out;
  out.reserve(pairs.size());
  for (const PairStatus& p : pairs) {
    std::string status;
    // There is no fallback as in device_status: a new pair state needs a case here, or its status
    // stays an empty string.
    switch (p.state) {
      case PairState::Waiting:
      case PairState::Syncing:
        status = "syncing";
        break;
      case PairState::Idle:
        // Conflicts and problems count only once the pair is idle; a syncing pair that has some
        // still reports "syncing".
        status = p.conflicts > 0 || p.problems > 0 ? "attention" : "idle";
        break;
      case PairState::Paused:
        status = "paused";
        break;
      case PairState::Attention:
        status = "attention";
        break;
      case PairState::Offline:
        status = "error";
        break;
    }
    out.push_back(api::DevicePair{.local_path = base::path_to_lossy_utf8(p.local_path),
                                  .remote_path = p.remote_path,
                                  .mode = std::string(config::word(p.mode)),
                                  .status = std::move(status)});
  }
  return out;
}

api::DeviceReport device_report_body(const Status& status, std::string_view device_name,
                                     std::string_view app_version) {
  api::DeviceReport report;
  report.name = std::string(device_name);
  report.app_version = std::string(app_version);
  report.status = std::string(device_status(status.state));
  report.pairs = device_pair_reports(status.pairs);
  report.last_sync_at = status.last_sync;
  return report;
}

// The first periodic report falls due one full interval after `start`, not at once.
ReportPacer::ReportPacer(DeviceReportPacing pacing, Clock::time_point start)
    : pacing_(pacing), next_tick_(start + pacing.interval) {}

// With a gap of 5 s and a report at 0 s, a change seen at 2 s gives 5 s and one seen at 9 s gives
// 9 s. Before the first report there is no gap to keep.
std::optional<Clock::time_point> ReportPacer::on_change(std::string_view text, Clock::time_point now) const {
  if (!last_) return now;
  if (text == last_text_) return std::nullopt;
  return std::max(now, *last_ + pacing_.min_gap);
}

void ReportPacer::reported(std::string_view text, Clock::time_point now) {
  last_ = now;
  last_text_ = std::string(text);
}

// `api` and `status` are references, so the caller must keep both alive until the coroutine has
// finished; the strings live in its frame.
asio::awaitable<bool> send_device_report(const api::ApiClient& api, std::string device_id,
                                         const Status& status, std::string device_name,
                                         std::string app_version) {
  if (status.signed_out) co_return false;
  api::DeviceReport body = device_report_body(status, device_name, app_version);
  (void)co_await api::report_device(api, device_id, body);
  co_return true;
}

asio::awaitable<void> device_report_loop(api::ApiClient api, std::string device_id, std::string device_name,
                                         std::string app_version, StatusRx status,
                                         DeviceReportPacing pacing) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  ReportPacer pacer(pacing, Clock::now());

  // Reports the channel's current status; a signed-out status sends nothing and is not recorded.
  auto report_now = [&]() -> asio::awaitable<void> {
    // The body and the recorded word come from this one copy. A change that arrives during the
    // request therefore still differs from what pacer.reported stores.
    Status current = status.get();
    if (current.signed_out) co_return;
    std::string text(device_status(current.state));
    (void)co_await send_device_report(api, device_id, current, device_name, app_version);
    // The time is read after the request, so the minimum gap runs from its end, however long it
    // took.
    pacer.reported(text, Clock::now());
  };

  for (;;) {
    // Set anew each round, because a status change cancels the pending wait. A tick that fell due
    // meanwhile lies in the past and completes at once.
    timer.expires_at(pacer.next_tick());
    // The first of the two to finish cancels the other: index 0 is the status channel, index 1 the
    // timer.
    auto woke = co_await (status.changed() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      // Moved on before sending, so the request's duration does not delay the next tick: with an
      // interval of 60 s, a tick handled at 61 s puts the next at 121 s. Reports sent for a change
      // leave the tick where it is.
      pacer.ticked(Clock::now());
      co_await report_now();
      continue;
    }
    if (!std::get<0>(woke)) co_return;  // the engine is gone
    std::string text(device_status(status.get().state));
    std::optional<Clock::time_point> when = pacer.on_change(text, Clock::now());
    if (!when) continue;
    if (*when > Clock::now()) {
      // Neither ticks nor further changes are looked at while this wait lasts.
      asio::steady_timer gap(ex);
      gap.expires_at(*when);
      co_await gap.async_wait(asio::use_awaitable);
      // The word may have gone back during the wait: idle, syncing and idle again within the gap
      // sends nothing.
      if (!pacer.differs(device_status(status.get().state))) continue;
    }
    co_await report_now();
  }
}

// The task runs on the worker executor, so it is given copies and a subscription instead of a
// reference to the engine.
rt::TaskHandle<void> spawn_device_report(Engine& engine) {
  DeviceReportPacing pacing{.interval = engine.options.report_interval,
                            .min_gap = engine.options.report_min_gap};
  StatusRx status = engine.status_tx.subscribe();
  return rt::spawn(engine.runtime->worker_executor(),
                   device_report_loop(engine.api, engine.config.device_id, engine.config.device_name,
                                      engine.options.app_version, std::move(status), pacing));
}

asio::awaitable<void> report_device(Engine& engine) {
  if (engine.signed_out) co_return;
  Status summary = summarize_status(engine);
  api::DeviceReport body = device_report_body(summary, engine.config.device_name, engine.options.app_version);
  zunt::Status sent =
      co_await api::report_device(engine.api, engine.config.device_id, body, engine.options.report_timeout);
  // Other failures leave `online` as it was. Once signed_out is set, the test at the top stops
  // further requests until the flag is cleared elsewhere.
  if (sent) {
    engine.online = true;
  } else if (api::http_status(sent.error()) == 401) {
    engine.signed_out = true;
  }
}

}  // namespace zunt::engine
