#include "rt/rt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zunt::rt {
namespace {

using namespace std::chrono_literals;

// Runs `task` to completion on a fresh single-threaded io_context and gives its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// A deadline far enough away that no test run reaches it.
std::chrono::steady_clock::time_point far_off() { return std::chrono::steady_clock::now() + 1h; }

// Coroutines take what they use as parameters: a capturing lambda would die before its coroutine.
asio::awaitable<Result<int>> value_after(std::shared_ptr<WakeSignal> gate, int value) {
  co_await gate->wait();
  co_return value;
}
asio::awaitable<void> wait_for(std::shared_ptr<WakeSignal> wake) { co_await wake->wait(); }

// Tells when it waits and how its wait ended.
asio::awaitable<void> wait_and_tell(std::shared_ptr<WakeSignal> wake,
                                    std::shared_ptr<std::promise<void>> waiting,
                                    std::shared_ptr<std::promise<std::string>> ended) {
  try {
    waiting->set_value();
    co_await wake->wait();
    ended->set_value("woken");
  } catch (const boost::system::system_error& e) {
    ended->set_value(e.code() == asio::error::operation_aborted ? "stopped" : e.what());
  }
}

// Runs what is ready on `ctx` until nothing is left to run now.
void settle(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

TEST(RuntimeTest, MainTaskRunsOnTheCallingThreadAndOffloadComesBack) {
  Result<std::unique_ptr<Runtime>> built = Runtime::build(2, 2);
  ASSERT_TRUE(built) << built.error().to_string();
  Runtime& rt = **built;
  const std::thread::id caller = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<Result<int>> {
    if (std::this_thread::get_id() != caller) co_return std::unexpected(Error("not on the main thread"));
    std::thread::id worker = co_await offload(rt.blocking(), [] { return std::this_thread::get_id(); });
    if (worker == caller) co_return std::unexpected(Error("offload ran on the main thread"));
    if (std::this_thread::get_id() != caller)
      co_return std::unexpected(Error("did not resume on the main thread"));
    Result<int> failed =
        co_await offload(rt.blocking(), []() -> Result<int> { throw std::runtime_error("disk on fire"); });
    if (failed) co_return std::unexpected(Error("a throwing job succeeded"));
    if (failed.error().message() != "the blocking work stopped unexpectedly: disk on fire") co_return failed;
    co_await offload(rt.blocking(), [] {});
    co_return 42;
  };
  Result<int> r = rt.block_on(task());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(42, *r);

  Status thrown = rt.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("bad");
    co_return;
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ("the main task stopped unexpectedly: bad", thrown.error().message());
}

// Counts the releases of what a job holds; a moved-from probe holds nothing.
struct Probe {
  std::shared_ptr<std::atomic<int>> released;
  explicit Probe(std::shared_ptr<std::atomic<int>> r) : released(std::move(r)) {}
  Probe(Probe&& o) noexcept : released(std::move(o.released)) {}
  ~Probe() {
    if (!released) return;
    // Slow on purpose: a release that still runs on the pool after the caller resumed is seen.
    std::this_thread::sleep_for(20ms);
    ++*released;
  }
};

TEST(RuntimeTest, OffloadReleasesWhatTheJobHoldsExactlyOnce) {
  Result<std::unique_ptr<Runtime>> built = Runtime::build(1, 1);
  ASSERT_TRUE(built) << built.error().to_string();
  Runtime& rt = **built;
  auto released = std::make_shared<std::atomic<int>>(0);
  auto task = [&]() -> asio::awaitable<Result<std::vector<int>>> {
    std::vector<int> seen;
    // Named first: a capturing lambda built inside a co_await expression is itself destroyed
    // twice by GCC 12, whatever offload does.
    auto read = [p = Probe(released)] { return 7; };
    seen.push_back(co_await offload(rt.blocking(), std::move(read)));
    seen.push_back(released->load());
    auto touch = [p = Probe(released)] {};
    co_await offload(rt.blocking(), std::move(touch));
    seen.push_back(released->load());
    auto fails = [p = Probe(released)]() -> Result<int> { throw std::runtime_error("x"); };
    seen.push_back((co_await offload(rt.blocking(), std::move(fails))).has_value());
    seen.push_back(released->load());
    co_return seen;
  };
  Result<std::vector<int>> r = rt.block_on(task());
  ASSERT_TRUE(r) << r.error().to_string();
  // Each job's captures are gone by the time its caller goes on, and are released once.
  EXPECT_EQ(*r, (std::vector<int>{7, 1, 2, 0, 3}));
  rt.shutdown();
  EXPECT_EQ(released->load(), 3);
}

TEST(WakeSignalTest, RaisesCoalesceAndAreKeptUntilAWait) {
  asio::io_context ctx;
  WakeSignal wake(ctx.get_executor());
  wake.notify();
  wake.notify();
  auto test = [&]() -> asio::awaitable<std::string> {
    std::string seen;
    seen += co_await wake.wait_until(far_off()) ? "woke " : "deadline ";
    // The second raise was folded into the first.
    seen += co_await wake.wait_until(std::chrono::steady_clock::now()) ? "woke" : "deadline";
    co_return seen;
  };
  EXPECT_EQ("woke deadline", run(test()));
}

// A wait that reached its deadline leaves the signal as it was: a raise after it is kept for the
// next wait, not refused.
TEST(WakeSignalTest, ARaiseAfterAWaitThatReachedItsDeadlineIsKept) {
  asio::io_context ctx;
  WakeSignal wake(ctx.get_executor());
  std::vector<std::string> got;
  auto test = [&]() -> asio::awaitable<void> {
    const bool woken = co_await wake.wait_until(std::chrono::steady_clock::now());
    got.push_back(woken ? "woken" : "deadline");
    wake.notify();
    got.push_back(wake.take() ? "kept" : "lost");
  };
  asio::co_spawn(ctx, test(), asio::detached);
  ctx.run();
  EXPECT_EQ((std::vector<std::string>{"deadline", "kept"}), got);
}

TEST(WakeSignalTest, ARaiseFromAnotherThreadWakesTheWaiter) {
  asio::io_context ctx;
  WakeSignal wake(ctx.get_executor());
  std::thread other;
  auto test = [&]() -> asio::awaitable<bool> {
    other = std::thread([&] { wake.notify(); });
    co_return co_await wake.wait_until(far_off());
  };
  EXPECT_TRUE(run(test()));
  other.join();
}

// Each raise ends one wait, the oldest; a wait ended by its coroutine's cancellation ends alone and
// leaves the flag as it was, so a raise after it is kept for the next wait rather than refused.
TEST(WakeSignalTest, ARaiseEndsTheOldestWaitAndACancelledWaitLeavesTheFlagAsItWas) {
  asio::io_context ctx;
  auto wake = std::make_shared<WakeSignal>(ctx.get_executor());
  std::vector<std::string> got;
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  auto start_wait = [&](std::string name) {
    stops.push_back(std::make_unique<asio::cancellation_signal>());
    auto done = [&got, name](std::exception_ptr e) { got.push_back(name + (e ? " stopped" : " woken")); };
    asio::co_spawn(ctx, wait_for(wake), asio::bind_cancellation_slot(stops.back()->slot(), done));
    settle(ctx);
  };
  start_wait("first");
  start_wait("second");
  wake->notify();
  settle(ctx);
  stops[1]->emit(asio::cancellation_type::terminal);
  settle(ctx);
  wake->notify();
  start_wait("third");
  wake->notify();
  got.push_back(wake->take() ? "kept" : "lost");
  EXPECT_EQ((std::vector<std::string>{"first woken", "second stopped", "third woken", "kept"}), got);
}

TEST(QueueTest, PushWaitsForRoomAndOrderIsKept) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto [tx, rx] = make_queue<int>(ex, 2);
  std::vector<int> got;
  bool third_pushed = false;
  asio::co_spawn(
      ex,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) co_await tx.push(i);
        third_pushed = true;
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        // Let the sender fill the queue and wait for room.
        for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_FALSE(third_pushed);
        while (auto v = co_await rx.pop()) got.push_back(*v);
      },
      asio::detached);
  { Sender<int> gone = std::move(tx); }  // the spawned copy is now the only sender
  ctx.run();
  EXPECT_TRUE(third_pushed);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), got);
}

TEST(QueueTest, NothingIsLostBetweenBlockingAndAsyncSenders) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto wake = std::make_shared<WakeSignal>(ex);
  auto [tx, rx] = make_queue<std::pair<int, int>>(ex, 1, wake);
  constexpr int kPerSender = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, tx = tx]() mutable {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.push_blocking({t, i}));
    });
  }
  for (int t = 3; t < 5; ++t) {
    asio::co_spawn(
        ex,
        [t, tx = tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(co_await tx.push({t, i}));
        },
        asio::detached);
  }
  { Sender<std::pair<int, int>> gone = std::move(tx); }
  std::vector<int> next(5, 0);
  int total = 0;
  // The receiver watches only the shared wake signal and takes with try_pop.
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        while (!rx.finished()) {
          co_await wake->wait_until(far_off());
          while (auto v = rx.try_pop()) {
            EXPECT_EQ(next[v->first], v->second) << "sender " << v->first;
            next[v->first] = v->second + 1;
            ++total;
          }
        }
      },
      asio::detached);
  ctx.run();
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(5 * kPerSender, total);
}

TEST(QueueTest, ClosingEitherEnd) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  {
    // The last sender going: what is queued is still taken, then the queue reports its end.
    auto [tx, rx] = make_queue<int>(ex, 4);
    ASSERT_TRUE(tx.push_blocking(7));
    { Sender<int> gone = std::move(tx); }
    auto drain = [&rx = rx]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      EXPECT_TRUE(co_await rx.wait_item());
      while (auto v = co_await rx.pop()) got.push_back(*v);
      EXPECT_FALSE(co_await rx.wait_item());
      co_return got;
    };
    EXPECT_EQ(std::vector<int>{7}, run(drain()));
    EXPECT_TRUE(rx.finished());
  }
  {
    // The receiver going: waiting senders, async and blocking, are released and told.
    auto [tx, rx] = make_queue<int>(ex, 1);
    ASSERT_TRUE(tx.push_blocking(1));
    std::optional<Receiver<int>> receiver(std::move(rx));
    std::atomic<int> refused = 0;
    std::thread blocked([&, tx = tx]() mutable {
      if (!tx.push_blocking(2)) ++refused;
    });
    asio::co_spawn(
        ctx,
        [&, tx = tx]() mutable -> asio::awaitable<void> {
          if (!co_await tx.push(3)) ++refused;
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&, tx = tx]() mutable -> asio::awaitable<void> {
          if (!co_await tx.push(4)) ++refused;
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 10; ++i) co_await asio::post(ctx, asio::use_awaitable);
          receiver.reset();
        },
        asio::detached);
    ctx.restart();
    ctx.run();
    blocked.join();
    EXPECT_EQ(3, refused.load());
    EXPECT_FALSE(tx.is_open());
    EXPECT_FALSE(tx.push_blocking(5));
  }
}

TEST(LatestTest, ReceiversSeeTheNewestValue) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto [tx, rx] = make_latest<int>(ex, 0);
  LatestReceiver<int> other = rx;
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.modify([](int& v) { v += 10; });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(12, rx.get());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(12, tx.get());

  std::vector<int> seen;
  auto watch = [&seen](LatestReceiver<int> r) -> asio::awaitable<void> {
    while (co_await r.changed()) seen.push_back(r.get());
  };
  asio::co_spawn(ex, watch(rx), asio::detached);
  asio::co_spawn(ex, watch(other), asio::detached);
  std::optional<LatestSender<int>> sender(std::move(tx));
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
        sender->send(20);
        for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
        sender.reset();  // both watchers end
      },
      asio::detached);
  ctx.run();
  // `other` had not read 12 yet, so it sees 12 first; both then see 20.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<int>{12, 20, 20}), seen);
}

// A stop reaches the coroutine wherever it waits: one that comes before the coroutine has begun at
// its first wait, one from another thread while it waits on a pool.
TEST(StoppableTest, AStopFromAnyThreadEndsTheWaitEvenBeforeTheStart) {
  {
    asio::io_context ctx;
    auto wake = std::make_shared<WakeSignal>(ctx.get_executor());
    auto waiting = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = ended->get_future();
    std::shared_ptr<Stoppable> task =
        Stoppable::spawn(ctx.get_executor(), wait_and_tell(wake, waiting, ended));
    task->stop();
    settle(ctx);
    ASSERT_EQ(std::future_status::ready, outcome.wait_for(0s));
    EXPECT_EQ("stopped", outcome.get());
  }
  {
    asio::thread_pool pool(2);
    auto wake = std::make_shared<WakeSignal>(pool.get_executor());
    auto waiting = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<std::string>>();
    std::future<void> waits = waiting->get_future();
    std::future<std::string> outcome = ended->get_future();
    std::shared_ptr<Stoppable> task =
        Stoppable::spawn(pool.get_executor(), wait_and_tell(wake, waiting, ended));
    waits.wait();
    std::thread other([task] { task->stop(); });
    other.join();
    EXPECT_EQ("stopped", outcome.get());
    // After its end a stop finds nothing to do.
    task->stop();
    pool.join();
  }
}

TEST(JoinSetTest, OutcomesAreTakenAsJobsFinish) {
  asio::thread_pool pool(3);
  asio::io_context ctx;
  auto gate = std::make_shared<WakeSignal>(pool.get_executor());
  std::vector<std::string> got;
  auto test = [&]() -> asio::awaitable<void> {
    JoinSet<Result<int>> set(pool.get_executor());
    set.spawn(value_after(gate, 2));
    set.spawn([]() -> asio::awaitable<Result<int>> { co_return 1; }());
    set.spawn([]() -> asio::awaitable<Result<int>> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    set.spawn([]() -> asio::awaitable<Result<int>> { co_return std::unexpected(Error("refused")); }());
    EXPECT_EQ(4u, set.size());
    // The gated job finishes only after the other three were taken.
    for (int i = 0; i < 4; ++i) {
      if (i == 3) gate->notify();
      std::optional<Result<int>> o = co_await set.next();
      if (!o) break;
      got.push_back(*o ? std::to_string(**o) : o->error().message());
    }
    EXPECT_FALSE(co_await set.next());
    EXPECT_TRUE(set.empty());
  };
  asio::co_spawn(ctx, test(), asio::detached);
  ctx.run();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("2", got[3]);
  std::sort(got.begin(), got.begin() + 3);
  EXPECT_EQ((std::vector<std::string>{"1", "a transfer stopped unexpectedly: boom", "refused", "2"}), got);
}

// A set that says what its jobs are reports a job that stopped in its own words.
TEST(JoinSetTest, AStoppedJobIsReportedWithTheSetsOwnText) {
  asio::thread_pool pool(1);
  asio::io_context ctx;
  std::string got;
  auto test = [&]() -> asio::awaitable<void> {
    JoinSet<Status> set(pool.get_executor(), "a part upload stopped unexpectedly: ");
    set.spawn([]() -> asio::awaitable<Status> {
      throw std::runtime_error("boom");
      co_return Status{};
    }());
    std::optional<Status> o = co_await set.next();
    got = o && !*o ? o->error().message() : "no error";
  };
  asio::co_spawn(ctx, test(), asio::detached);
  ctx.run();
  EXPECT_EQ("a part upload stopped unexpectedly: boom", got);
}

TEST(JoinSetTest, NextUntilGivesUpAtTheDeadlineAndStillTakesAFinishedJob) {
  asio::thread_pool pool(2);
  asio::io_context ctx;
  auto gate = std::make_shared<WakeSignal>(pool.get_executor());
  std::vector<std::string> got;
  auto test = [&]() -> asio::awaitable<void> {
    JoinSet<Result<int>> set(pool.get_executor());
    set.spawn(value_after(gate, 7));
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::optional<Result<int>> early = co_await set.next_until(soon);
    got.push_back(early ? "job" : "deadline");
    gate->notify();
    std::optional<Result<int>> later = co_await set.next_until(far_off());
    got.push_back(later && *later ? std::to_string(**later) : "none");
    std::optional<Result<int>> empty = co_await set.next_until(far_off());
    got.push_back(empty ? "job" : "empty");
  };
  asio::co_spawn(ctx, test(), asio::detached);
  ctx.run();
  EXPECT_EQ((std::vector<std::string>{"deadline", "7", "empty"}), got);
}

TEST(JoinSetTest, CancellingTheSetStopsItsJobs) {
  asio::thread_pool pool(2);
  asio::io_context ctx;
  std::vector<std::string> got;
  auto test = [&]() -> asio::awaitable<void> {
    JoinSet<void> set(pool.get_executor());
    for (int i = 0; i < 2; ++i) {
      set.spawn([]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, far_off());
        co_await t.async_wait(asio::use_awaitable);
      }());
    }
    set.cancel_all();
    while (std::optional<Status> o = co_await set.next()) got.push_back(*o ? "ok" : o->error().message());
  };
  asio::co_spawn(ctx, test(), asio::detached);
  ctx.run();
  EXPECT_EQ((std::vector<std::string>(2, "a transfer stopped unexpectedly: the task was cancelled")), got);

  // Dropping a set cancels what still runs: the pool empties without the far deadline.
  {
    JoinSet<void> dropped(pool.get_executor());
    dropped.spawn([]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, far_off());
      co_await t.async_wait(asio::use_awaitable);
    }());
  }
  pool.join();
}

TEST(TaskHandleTest, JoinGivesTheResultAndCancelStopsTheTask) {
  asio::thread_pool pool(2);
  asio::io_context ctx;
  std::vector<std::string> got;
  auto test = [&]() -> asio::awaitable<void> {
    TaskHandle<int> quick = spawn(pool.get_executor(), []() -> asio::awaitable<int> { co_return 5; }());
    Result<int> r = co_await quick.join();
    got.push_back(r ? std::to_string(*r) : r.error().message());
    EXPECT_TRUE(quick.finished());

    auto wake = std::make_shared<WakeSignal>(pool.get_executor());
    TaskHandle<void> waiting = spawn(pool.get_executor(), wait_for(wake));
    waiting.cancel();
    Status s = co_await waiting.join();
    got.push_back(s ? "ok" : s.error().message());
  };
  asio::co_spawn(ctx, test(), asio::detached);
  ctx.run();
  EXPECT_EQ((std::vector<std::string>{"5", "a task stopped unexpectedly: the task was cancelled"}), got);
}

}  // namespace
}  // namespace zunt::rt
