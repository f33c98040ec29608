// The asynchronous runtime and its small primitives, on Boost.Asio with C++20 coroutines.
//
// - Runtime: a main io_context driven by the thread that calls block_on (the program's main
//   thread), a worker pool with one thread per processor for spawned tasks, and a separate pool for
//   blocking work (hashing, verified copies).
// - offload: runs blocking work on a pool; the awaiting coroutine resumes on its own executor.
// - WakeSignal: a flag that any thread may raise and one coroutine waits for; raises coalesce.
// - Stoppable: a coroutine on a strand of its own that any thread may stop.
// - Queue (make_queue): bounded, many senders, one receiver. Closed when the last sender or the
//   receiver goes; nothing is dropped while it is open.
// - Latest (make_latest): a latest-value channel; receivers read the newest value.
// - JoinSet: jobs spawned on a pool, their results collected one at a time as they finish.
// - TaskHandle (spawn): a spawned task that can be cancelled and joined.
//
// Never race two receives against each other with `||`: the losing branch may already have taken
// a message and would drop it. Give the queues one WakeSignal, wait on it, then take messages with
// try_pop:
//
//   auto wake = std::make_shared<rt::WakeSignal>(ex);
//   auto [cmd_tx, cmd_rx] = rt::make_queue<Command>(ex, 32, wake);
//   auto [evt_tx, evt_rx] = rt::make_queue<LiveEvent>(ex, 64, wake);
//   for (;;) {
//     co_await wake->wait_until(deadline);
//     while (auto c = cmd_rx.try_pop()) handle(*c);
//     while (auto e = evt_rx.try_pop()) handle(*e);
//   }
//
// Failures of spawned work come back as Error values: a task that throws or is cancelled yields
// an error instead of a value. Inside a coroutine, a cancelled wait ends it the Asio way (an
// operation_aborted exception), which spawn, JoinSet and block_on turn into that error.
//
// Coroutines must take what they use as parameters: a capturing lambda that is called and
// dropped at once leaves its coroutine with dangling captures.
//
// GCC 12 destroys twice every lambda with captures, and every braced aggregate with members that
// need destroying, that is built as a temporary inside a co_await expression. Build such values
// as named locals first and move them in:
//
//   auto job = [path] { return localfs::hash_file(path); };   // not inside the co_await
//   auto hash = co_await rt::offload(pool, std::move(job));
//
// scripts/check-coawait finds the pattern; scripts/test runs it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zunt::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// What waiting for a task of result type T gives: T itself when T is a Result, Status for void,
// Result<T> otherwise. The error side holds the task's failure.
template <class T>
struct OutcomeOf {
  using type = Result<T>;
};
template <>
struct OutcomeOf<void> {
  using type = Status;
};
template <class U>
struct OutcomeOf<std::expected<U, Error>> {
  using type = std::expected<U, Error>;
};
template <class T>
using Outcome = typename OutcomeOf<T>::type;

template <class T>
inline constexpr bool kIsResult = false;
template <class U>
inline constexpr bool kIsResult<std::expected<U, Error>> = true;

namespace detail {
// The text of a task's failure: the exception's message, or "the task was cancelled" when the
// task ended on a cancellation that was asked for.
std::string stopped_text(std::exception_ptr e, bool cancel_requested);

// Runs `task` and hands its outcome to `finish`; an exception becomes the error `prefix` + text.
template <class T, class Finish>
asio::awaitable<void> run_guarded(asio::awaitable<T> task, Finish finish, std::string prefix,
                                  std::shared_ptr<std::atomic<bool>> cancel_requested) {
  std::optional<Outcome<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.emplace(
        std::unexpected(Error(prefix + stopped_text(std::current_exception(), cancel_requested->load()))));
  }
  finish(std::move(*out));
}
}  // namespace detail

// ---- Runtime ----

class Runtime {
 public:
  // Builds the pools (0: one worker per processor; a blocking pool of twice that, at least 4).
  // Fails "Failed building the Runtime" with the cause, when threads can't be started.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> build(size_t workers = 0, size_t blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main() { return main_; }
  Executor main_executor() { return main_.get_executor(); }
  Executor worker_executor() { return workers_->get_executor(); }
  asio::thread_pool& workers() { return *workers_; }
  asio::thread_pool& blocking() { return *blocking_; }

  // Runs `task` on the main io_context, driven by the calling thread, until it completes; then
  // stops the main io_context, so handlers still queued there are abandoned. An exception from
  // the task becomes the error "the main task stopped unexpectedly: ...".
  template <class T>
  Outcome<T> block_on(asio::awaitable<T> task) {
    std::optional<Outcome<T>> out;
    auto guard = asio::make_work_guard(main_);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(main_,
                   detail::run_guarded(
                       std::move(task),
                       [&](Outcome<T> o) {
                         out.emplace(std::move(o));
                         main_.stop();
                       },
                       "the main task stopped unexpectedly: ", flag),
                   asio::detached);
    main_.restart();
    main_.run();
    if (!out) return std::unexpected(Error("the main task stopped unexpectedly: the runtime stopped"));
    return std::move(*out);
  }

  // Stops both pools and waits for the work that is running on them (a job that blocks for good
  // holds this up; console reads therefore run on a thread of their own). Tasks still waiting are
  // dropped. Idempotent; the destructor calls it.
  void shutdown();

 private:
  Runtime() = default;
  asio::io_context main_{1};
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's result. When fn returns
// a Result, an exception inside it becomes the error "the blocking work stopped unexpectedly: ...";
// otherwise the exception is rethrown in the caller. `fn` (with everything it holds) is destroyed on
// the pool before the caller resumes, so a caller may rely on the job having let go of a file, a
// lock or a share of some state once offload returns.
template <class F>
auto offload(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Ends the callable's life when the job's body ends, normally or by an exception; the frame that
  // holds the job itself is only freed after the caller has been resumed.
  struct Release {
    std::optional<F>& held;
    ~Release() { held.reset(); }
  };
  // The job can't be stopped midway, so a cancellation of the caller is not handed on to it: it
  // would only make the job's spawn throw once the job is done, on the pool, where nothing catches
  // it and the program ends. The caller still sees its own cancellation when it resumes.
  auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // The job is a named local, never a temporary inside the co_await expression: GCC 12 destroys
  // such a temporary twice, which releases what the callable holds twice.
  if constexpr (std::is_void_v<R>) {
    auto job = [held = std::optional<F>(std::move(fn))]() mutable -> asio::awaitable<void> {
      Release release{held};
      (*held)();
      co_return;
    };
    co_await asio::co_spawn(pool, std::move(job), unstoppable);
  } else {
    // Carried in an optional, because co_spawn needs a default-constructible result type.
    auto job = [held = std::optional<F>(std::move(fn))]() mutable -> asio::awaitable<std::optional<R>> {
      Release release{held};
      if constexpr (kIsResult<R>) {
        try {
          co_return (*held)();
        } catch (...) {
          co_return R(std::unexpected(Error("the blocking work stopped unexpectedly: " +
                                            detail::stopped_text(std::current_exception(), false))));
        }
      } else {
        co_return (*held)();
      }
    };
    std::optional<R> r = co_await asio::co_spawn(pool, std::move(job), unstoppable);
    co_return std::move(*r);
  }
}

// ---- WakeSignal ----

// A flag that any thread may raise (notify) and coroutines wait for. Raises that come before a wait
// are kept, several of them as one; a raise ends one wait, the oldest. A wait that is cancelled
// leaves the flag as it was. Must outlive the waits on it.
class WakeSignal {
 public:
  // `ex` completes a wait whose waiter brings no executor of its own.
  explicit WakeSignal(Executor ex);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Thread-safe, never blocks beyond a short lock.
  void notify();
  // Returns when raised (at once when raised since the last wait), and lowers the flag.
  asio::awaitable<void> wait();
  // As wait, but gives up at `deadline`; true when woken by a raise. A raise that comes at the very
  // moment of the deadline may be reported as the deadline: callers look at their queues either way.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Lowers the flag without waiting; true when it was raised.
  bool take();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// ---- bounded queue ----

namespace detail {
template <class T>
struct QueueState {
  QueueState(Executor ex, size_t cap, std::shared_ptr<WakeSignal> w)
      : capacity(cap), item_signal(ex), room_signal(ex), wake(std::move(w)) {}

  bool closed() const { return senders == 0 || !receiver_alive; }
  void notify_item() {
    item_signal.notify();
    if (wake) wake->notify();
  }

  std::mutex m;
  std::condition_variable room_cv;  // blocking senders
  std::deque<T> items;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  size_t room_waiters = 0;  // async senders waiting for room
  WakeSignal item_signal;
  WakeSignal room_signal;
  std::shared_ptr<WakeSignal> wake;
};
}  // namespace detail

// The sending end; copies count as further senders. Thread-safe.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room and puts `value` in; false (value dropped) when the queue is closed.
  asio::awaitable<bool> push(T value) {
    struct Waiting {
      detail::QueueState<T>* s = nullptr;
      ~Waiting() {
        if (s != nullptr) {
          std::lock_guard lock(s->m);
          --s->room_waiters;
        }
      }
    };
    for (;;) {
      Waiting waiting;
      {
        std::unique_lock lock(s_->m);
        if (s_->closed()) {
          // Pass the wake-up on to the next waiting sender, which must learn of the close too.
          if (s_->room_waiters > 0) s_->room_signal.notify();
          co_return false;
        }
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(value));
          if (s_->items.size() < s_->capacity && s_->room_waiters > 0) s_->room_signal.notify();
          lock.unlock();
          s_->notify_item();
          co_return true;
        }
        ++s_->room_waiters;
        waiting.s = s_.get();
      }
      co_await s_->room_signal.wait();
    }
  }

  // The same for a plain thread (never call it on a thread that the receiver needs to run).
  bool push_blocking(T value) {
    std::unique_lock lock(s_->m);
    s_->room_cv.wait(lock, [&] { return s_->closed() || s_->items.size() < s_->capacity; });
    if (s_->closed()) return false;
    s_->items.push_back(std::move(value));
    lock.unlock();
    s_->notify_item();
    return true;
  }

  // True while the receiver is there.
  bool is_open() const {
    std::lock_guard lock(s_->m);
    return s_->receiver_alive;
  }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->m);
      last = --s_->senders == 0;
    }
    if (last) {
      s_->notify_item();
      s_->room_cv.notify_all();
      s_->room_signal.notify();
    }
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

// The receiving end (one). Its items are dropped when it goes.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_->room_cv.notify_all();
    s_->room_signal.notify();
  }

  // The oldest item, or none when the queue is empty.
  std::optional<T> try_pop() {
    std::optional<T> v;
    bool wake_sender;
    {
      std::lock_guard lock(s_->m);
      if (s_->items.empty()) return v;
      v.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      wake_sender = s_->room_waiters > 0;
    }
    s_->room_cv.notify_one();
    if (wake_sender) s_->room_signal.notify();
    return v;
  }

  // Waits for the oldest item; none once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (std::optional<T> v = try_pop()) co_return v;
      {
        std::lock_guard lock(s_->m);
        if (s_->senders == 0 && s_->items.empty()) co_return std::nullopt;
      }
      co_await s_->item_signal.wait();
    }
  }

  // Waits until an item is there without taking it (true), or every sender is gone and the queue
  // is empty (false).
  asio::awaitable<bool> wait_item() {
    for (;;) {
      {
        std::lock_guard lock(s_->m);
        if (!s_->items.empty()) co_return true;
        if (s_->senders == 0) co_return false;
      }
      co_await s_->item_signal.wait();
    }
  }

  // True once every sender is gone and nothing is left to take.
  bool finished() const {
    std::lock_guard lock(s_->m);
    return s_->senders == 0 && s_->items.empty();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

// A bounded queue of `capacity` items. `wake`, when given, is raised with every push and when the
// last sender goes, so that one waiter can watch several queues.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(Executor ex, size_t capacity,
                                             std::shared_ptr<WakeSignal> wake = nullptr) {
  auto s =
      std::make_shared<detail::QueueState<T>>(std::move(ex), capacity == 0 ? 1 : capacity, std::move(wake));
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- latest-value channel ----

namespace detail {
template <class T>
struct LatestState {
  LatestState(Executor e, T v) : ex(std::move(e)), value(std::move(v)) {}
  Executor ex;
  mutable std::mutex m;
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<WakeSignal>> receivers;

  void wake_all() {
    std::vector<std::shared_ptr<WakeSignal>> live;
    {
      std::lock_guard lock(m);
      std::erase_if(receivers, [](const std::weak_ptr<WakeSignal>& w) { return w.expired(); });
      for (const auto& w : receivers) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (const auto& s : live) s->notify();
  }
};
}  // namespace detail

template <class T>
class LatestReceiver;

// The one sending end. Thread-safe; never blocks beyond a short lock.
template <class T>
class LatestSender {
 public:
  explicit LatestSender(std::shared_ptr<detail::LatestState<T>> s) : s_(std::move(s)) {}
  LatestSender(LatestSender&&) noexcept = default;
  LatestSender& operator=(LatestSender&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~LatestSender() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->sender_alive = false;
    }
    s_->wake_all();
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    {
      std::lock_guard lock(s_->m);
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->wake_all();
  }
  // Changes the value in place (`fn(T&)`, under the channel's lock) and wakes every receiver.
  template <class F>
  void modify(F fn) {
    {
      std::lock_guard lock(s_->m);
      fn(s_->value);
      ++s_->version;
    }
    s_->wake_all();
  }
  // Runs `fn(T&)` under the channel's lock; only when it returns true does the value count as
  // changed and are the receivers woken. Returns what `fn` returned.
  template <class F>
  bool modify_if(F fn) {
    bool changed;
    {
      std::lock_guard lock(s_->m);
      changed = fn(s_->value);
      if (changed) ++s_->version;
    }
    if (changed) s_->wake_all();
    return changed;
  }
  T get() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // A new receiver that counts the current value as seen.
  LatestReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::LatestState<T>> s_;
};

// A receiving end; copies are independent receivers of the same channel. Use one copy from one
// coroutine at a time.
template <class T>
class LatestReceiver {
 public:
  explicit LatestReceiver(std::shared_ptr<detail::LatestState<T>> s) : s_(std::move(s)) { subscribe(); }
  LatestReceiver(const LatestReceiver& o) : s_(o.s_), seen_(o.seen_) { subscribe(); }
  LatestReceiver& operator=(const LatestReceiver& o) {
    if (this != &o) {
      s_ = o.s_;
      seen_ = o.seen_;
      subscribe();
    }
    return *this;
  }

  // The newest value; it counts as seen.
  T get() {
    std::lock_guard lock(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  // True when a value came that get() has not returned yet.
  bool has_changed() const {
    std::lock_guard lock(s_->m);
    return s_->version != seen_;
  }
  // Waits until a value comes that get() has not returned yet (true), or the sender is gone (false).
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(s_->m);
        if (s_->version != seen_) co_return true;
        if (!s_->sender_alive) co_return false;
      }
      co_await wake_->wait();
    }
  }

 private:
  void subscribe() {
    wake_ = std::make_shared<WakeSignal>(s_->ex);
    std::lock_guard lock(s_->m);
    s_->receivers.push_back(wake_);
  }

  std::shared_ptr<detail::LatestState<T>> s_;
  std::shared_ptr<WakeSignal> wake_;
  uint64_t seen_ = 0;
};

template <class T>
LatestReceiver<T> LatestSender<T>::subscribe() const {
  LatestReceiver<T> receiver(s_);
  (void)receiver.get();
  return receiver;
}

// A latest-value channel holding `initial`; receivers count it as already seen, so the first
// change they wait for is the first send.
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> make_latest(Executor ex, T initial) {
  auto s = std::make_shared<detail::LatestState<T>>(std::move(ex), std::move(initial));
  return {LatestSender<T>(s), LatestReceiver<T>(s)};
}

// ---- stoppable coroutine ----

// A coroutine spawned on a strand of its own, which any thread may stop. An Asio cancellation
// signal, and the slot that the coroutine's current wait holds, are not thread-safe: the signal is
// emitted on the strand only, where the coroutine is either running or waiting. Once the coroutine
// has finished there is nothing left to stop, and what the signal would reach belongs to a coroutine
// that is gone: a stop then does nothing. A stop that comes before the coroutine has begun reaches it
// at its first wait. Whatever the coroutine throws is dropped: it reports its own outcome.
class Stoppable : public std::enable_shared_from_this<Stoppable> {
 public:
  // Spawns `task` on a new strand of `ex`.
  static std::shared_ptr<Stoppable> spawn(Executor ex, asio::awaitable<void> task);

  // Thread-safe: the coroutine's current wait (or its next one) ends with operation_aborted,
  // unless the coroutine has finished.
  void stop();

 private:
  explicit Stoppable(asio::strand<Executor> strand) : strand_(std::move(strand)) {}

  asio::strand<Executor> strand_;
  asio::cancellation_signal signal_;
  bool finished_ = false;  // on the strand only
};

// ---- join set ----

// Jobs of result type T spawned on a pool (each on a strand of its own); their outcomes are taken
// one at a time, in the order they finish. A job that throws or is cancelled yields the error
// `stop_text` + what stopped it ("a transfer stopped unexpectedly: ..." unless the set was given
// another text). Dropping the set cancels the jobs still running. The set itself is used from one
// coroutine.
template <class T>
class JoinSet {
 public:
  explicit JoinSet(Executor jobs, std::string stop_text = "a transfer stopped unexpectedly: ")
      : jobs_(std::move(jobs)), stop_text_(std::move(stop_text)), s_(std::make_shared<State>(jobs_)) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { cancel_all(); }

  void spawn(asio::awaitable<T> job) {
    auto ctl = std::make_shared<Control>();
    uint64_t id;
    {
      // Counted as running before it starts: a job that finishes at once takes itself out again.
      std::lock_guard lock(s_->m);
      id = s_->next_id++;
      s_->running.emplace(id, ctl);
    }
    std::shared_ptr<State> s = s_;
    auto finish = [s, id](Outcome<T> o) {
      {
        std::lock_guard lock(s->m);
        s->running.erase(id);
        s->done.push_back(std::move(o));
      }
      s->wake.notify();
    };
    std::shared_ptr<Stoppable> run = Stoppable::spawn(
        jobs_, detail::run_guarded(std::move(job), std::move(finish), stop_text_, ctl->cancel_requested));
    std::lock_guard lock(s_->m);
    ctl->run = std::move(run);
  }

  // Jobs running or finished but not yet taken.
  size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->running.size() + s_->done.size();
  }
  bool empty() const { return size() == 0; }

  // A finished job's outcome, or none when no job has finished since the last take.
  std::optional<Outcome<T>> try_next() {
    std::lock_guard lock(s_->m);
    if (s_->done.empty()) return std::nullopt;
    std::optional<Outcome<T>> o(std::move(s_->done.front()));
    s_->done.pop_front();
    return o;
  }

  // Waits for the next finished job; none when the set holds no job at all.
  asio::awaitable<std::optional<Outcome<T>>> next() {
    for (;;) {
      if (auto o = try_next()) co_return o;
      {
        std::lock_guard lock(s_->m);
        if (s_->running.empty() && s_->done.empty()) co_return std::nullopt;
      }
      co_await s_->wake.wait();
    }
  }

  // As next, but gives up at `deadline`: none then too (the set is not empty).
  asio::awaitable<std::optional<Outcome<T>>> next_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto o = try_next()) co_return o;
      {
        std::lock_guard lock(s_->m);
        if (s_->running.empty() && s_->done.empty()) co_return std::nullopt;
      }
      if (!co_await s_->wake.wait_until(deadline)) co_return try_next();
    }
  }

  // Asks every running job to stop; each still yields an outcome (its error, when it stopped).
  void cancel_all() {
    std::vector<std::shared_ptr<Stoppable>> running;
    {
      std::lock_guard lock(s_->m);
      for (auto& [id, ctl] : s_->running) {
        ctl->cancel_requested->store(true);
        if (ctl->run) running.push_back(ctl->run);
      }
    }
    for (auto& run : running) run->stop();
  }

 private:
  struct Control {
    std::shared_ptr<Stoppable> run;  // under the state's lock
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  };
  struct State {
    explicit State(Executor ex) : wake(std::move(ex)) {}
    mutable std::mutex m;
    uint64_t next_id = 0;
    std::map<uint64_t, std::shared_ptr<Control>> running;
    std::deque<Outcome<T>> done;
    WakeSignal wake;
  };

  Executor jobs_;
  std::string stop_text_;
  std::shared_ptr<State> s_;
};

// ---- task handle ----

namespace detail {
template <class T>
struct TaskState {
  explicit TaskState(Executor ex) : done(std::move(ex)) {}
  std::shared_ptr<Stoppable> run;
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::optional<Outcome<T>> outcome;
  WakeSignal done;
};
}  // namespace detail

// A spawned task. Dropping the handle leaves the task running; cancel() stops it at its next wait.
template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  // Thread-safe; the task then ends with the error "... the task was cancelled" unless it finishes first.
  void cancel() {
    s_->cancel_requested->store(true);
    s_->run->stop();
  }
  bool finished() const {
    std::lock_guard lock(s_->m);
    return s_->outcome.has_value();
  }
  // Waits for the task's outcome; call it once.
  asio::awaitable<Outcome<T>> join() {
    for (;;) {
      {
        std::lock_guard lock(s_->m);
        if (s_->outcome) co_return std::move(*s_->outcome);
      }
      co_await s_->done.wait();
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Spawns `task` on a strand of `ex`. An exception in it becomes "a task stopped unexpectedly: ...".
template <class T>
TaskHandle<T> spawn(Executor ex, asio::awaitable<T> task) {
  auto s = std::make_shared<detail::TaskState<T>>(ex);
  auto finish = [s](Outcome<T> o) {
    {
      std::lock_guard lock(s->m);
      s->outcome.emplace(std::move(o));
    }
    s->done.notify();
  };
  s->run = Stoppable::spawn(std::move(ex),
                            detail::run_guarded(std::move(task), std::move(finish),
                                                "a task stopped unexpectedly: ", s->cancel_requested));
  return TaskHandle<T>(s);
}

}  // namespace zunt::rt
