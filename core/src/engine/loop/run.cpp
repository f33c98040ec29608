// The engine's drivers: the continuous run loop and the bounded run of `run --once`.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "base/log.hpp"
#include "engine/engine_state.hpp"
#include "engine/overloaded.hpp"

namespace zunt::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxOncePasses = 20;
// How far ahead `run --once` looks for a retry worth waiting for: a file still being written is
// looked at again about a second after its last change.
constexpr std::chrono::milliseconds kOnceRetryHorizon{2'000};
constexpr std::string_view kTarget = "zunt_sync_core::engine";

// What ended a wait of the run loop.
struct Woken {
  std::variant<std::monostate, Command, events::LiveEvent, localfs::WatchBatch> what;  // monostate: deadline
  bool commands_closed = false;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Looks at the four sources once, starting at `first` and wrapping around; none when nothing is
// there and the deadline has not come.
std::optional<Woken> poll_sources(CommandReceiver& commands, EventQueues& queues, int first,
                                  Clock::time_point deadline) {
  for (int i = 0; i < 4; ++i) {
    switch ((first + i) % 4) {
      case 0:
        if (std::optional<Command> c = commands.try_pop()) return Woken{.what = std::move(*c)};
        if (commands.finished()) return Woken{.commands_closed = true};
        break;
      case 1:
        if (std::optional<events::LiveEvent> e = queues.live.try_pop()) return Woken{.what = std::move(*e)};
        break;
      case 2:
        if (std::optional<localfs::WatchBatch> b = queues.watch.try_pop())
          return Woken{.what = std::move(*b)};
        break;
      default:
        if (Clock::now() >= deadline) return Woken{};
        break;
    }
  }
  return std::nullopt;
}

asio::awaitable<bool> at_once(bool quit) { co_return quit; }

asio::awaitable<bool> on_event(Engine& engine, events::LiveEvent event) {
  co_await on_live_event(engine, std::move(event));
  co_return false;
}

// Handles what woke the run loop; true when it is the command to quit.
asio::awaitable<bool> on_woken(Engine& engine, Woken woken) {
  auto handle = Overloaded{
      [&](Command& command) {
        if (std::holds_alternative<Command::Quit>(command.value)) return at_once(true);
        handle_command(engine, std::move(command));
        return at_once(false);
      },
      [&](events::LiveEvent& event) { return on_event(engine, std::move(event)); },
      [&](localfs::WatchBatch& batch) {
        on_watch_batch(engine, std::move(batch));
        return at_once(false);
      },
      [&](std::monostate) {  // the deadline came
        on_timer(engine);
        return at_once(false);
      },
  };
  co_return co_await std::visit(handle, woken.what);
}

}  // namespace

bool may_sync(const Engine& engine, const PairRuntime& pair) {
  if (pair.pending.empty() || engine.config.paused || pair.config.paused) return false;
  return !pair.hold || pair.hold->kind == HoldKind::LocalMissing;
}

std::optional<Clock::time_point> earliest_retry_due(const RetryTable& retries) {
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, retry] : retries) {
    if (!earliest || retry.due < *earliest) earliest = retry.due;
  }
  return earliest;
}

std::vector<RetryKey> take_due_retries(const RetryTable& retries, Clock::time_point now) {
  std::vector<RetryKey> due;
  for (const auto& [key, retry] : retries) {
    if (retry.due <= now) due.push_back(key);
  }
  return due;
}

void on_timer(Engine& engine) {
  const Clock::time_point now = Clock::now();
  for (const RetryKey& key : take_due_retries(engine.retries, now)) {
    engine.retries[key].due = now + engine.options.retry.rearm;
    queue_path(engine, key.first, model::PendingPath{.rel = key.second, .exact = false});
  }
  if (!engine.online) engine.pull_changes = true;
  for (PairRuntime& pair : engine.pairs) {
    if (pair.hold && pair.hold->kind == HoldKind::LocalMissing &&
        folder_kind(pair.config.local_path) == PathKind::Folder) {
      push_pending(pair, whole_pair());
    }
  }
}

asio::awaitable<void> run(EnginePtr owned, CommandReceiver commands) {
  Engine& engine = *owned;
  rt::Runtime& runtime = *engine.runtime;
  const rt::Executor main = co_await asio::this_coro::executor;

  auto [live_tx, live_rx] = rt::make_queue<events::LiveEvent>(main, kLiveQueueCapacity, engine.wake);
  rt::TaskHandle<void> stream =
      rt::spawn(runtime.worker_executor(),
                events::event_stream_task(engine.api, std::move(live_tx), engine.options.event_stream));
  auto [watch_tx, watch_rx] = rt::make_queue<localfs::WatchBatch>(main, kWatchQueueCapacity, engine.wake);
  engine.event_queues.emplace(EventQueues{.watch = std::move(watch_rx), .live = std::move(live_rx)});
  start_watcher(engine, watch_tx);
  rt::TaskHandle<void> report = spawn_device_report(engine);

  log::debug(kTarget, "run loop started");
  if (zunt::Status connected = co_await connect(engine); !connected) {
    record_activity(engine, "", "", ActivityKind::Error, connected.error().to_string());
  }
  co_await run_pass(engine);

  std::minstd_rand random(std::random_device{}());
  for (;;) {
    Clock::time_point deadline = Clock::now() + engine.options.poll_interval;
    if (std::optional<Clock::time_point> due = earliest_retry_due(engine.retries); due && *due < deadline) {
      deadline = *due;
    }
    // The queues are polled, from a branch chosen at random, each time the shared wake signal is
    // raised: a raise comes with every push, so nothing queued waits past the next look.
    std::optional<Woken> woken;
    for (;;) {
      woken = poll_sources(commands, *engine.event_queues, static_cast<int>(random() % 4), deadline);
      if (woken) break;
      co_await engine.wake->wait_until(deadline);
    }

    if (woken->commands_closed) break;
    const bool quit_now = co_await on_woken(engine, std::move(*woken));
    if (quit_now) break;

    co_await sleep_for(engine.options.settle);
    co_await drain_event_queues(engine);
    engine.interrupt->store(false);
    bool quit = false;
    while (std::optional<Command> command = commands.try_pop()) {
      if (std::holds_alternative<Command::Quit>(command->value)) {
        quit = true;
      } else {
        handle_command(engine, std::move(*command));
      }
    }
    if (quit) break;
    co_await run_pass(engine);
  }

  // Leaving: the tasks stop and are waited for, then one last report goes out; the engine goes
  // last, receivers before the watcher (see EngineDeleter).
  log::debug(kTarget, "run loop leaving");
  stream.cancel();
  report.cancel();
  (void)co_await stream.join();
  (void)co_await report.join();
  co_await report_device(engine);
  // Dropped here, not with this frame: whoever waits on a full queue gives up before run returns.
  { CommandReceiver closed = std::move(commands); }
  owned.reset();
}

asio::awaitable<zunt::Status> run_once(Engine& engine) {
  if (zunt::Status connected = co_await connect(engine); !connected) co_return connected;
  for (int pass = 0; pass < kMaxOncePasses; ++pass) {
    co_await run_pass(engine);
    // Work a pair keeps while signed out waits for the next run: a pass does nothing until then.
    if (engine.signed_out) break;
    const bool work_left =
        engine.pull_changes || std::any_of(engine.pairs.begin(), engine.pairs.end(),
                                           [&](const PairRuntime& pair) { return may_sync(engine, pair); });
    if (work_left) continue;
    // A file still being written when the pass looked is due again within moments: the run waits
    // for it rather than ending "up to date" with the change left behind. Retries further off
    // (failures backing off) wait for the next run.
    std::optional<Clock::time_point> due = earliest_retry_due(engine.retries);
    if (!due || *due > Clock::now() + kOnceRetryHorizon) break;
    co_await sleep_for(std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()));
    on_timer(engine);
  }
  write_status_file(engine);
  if (engine.signed_out) co_return fail("signed out: sign in again");
  if (!engine.online) {
    // Named after what stopped the work, so that a server's error never reads as a lost network.
    if (engine.offline_cause && fault_of(*engine.offline_cause) == Fault::Server) {
      co_return fail(*engine.offline_cause, "the server answered with an error");
    }
    if (engine.offline_cause && fault_of(*engine.offline_cause) == Fault::Other) {
      co_return fail(*engine.offline_cause, "can't sync");
    }
    co_return fail("can't reach the server");
  }
  co_return zunt::Status{};
}

}  // namespace zunt::engine
