#include "rt/rt.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zunt::rt {

namespace detail {

std::string stopped_text(std::exception_ptr e, bool cancel_requested) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (cancel_requested && se.code() == asio::error::operation_aborted) return "the task was cancelled";
    return se.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace detail

Result<std::unique_ptr<Runtime>> Runtime::build(size_t workers, size_t blocking) {
  size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
  if (workers == 0) workers = cpus;
  if (blocking == 0) blocking = std::max<size_t>(4, 2 * cpus);
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->workers_ = std::make_unique<asio::thread_pool>(workers);
    rt->blocking_ = std::make_unique<asio::thread_pool>(blocking);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("Failed building the Runtime"));
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  for (asio::thread_pool* pool : {workers_.get(), blocking_.get()}) {
    if (pool == nullptr) continue;
    pool->stop();
    pool->join();
  }
  main_.stop();
}

// The flag and the waits pending on it. A raise ends the oldest pending wait, or stays up when none
// is pending; a wait's cancellation ends that wait alone and leaves the flag as it was.
struct WakeSignal::State {
  using Complete = std::move_only_function<void(boost::system::error_code)>;
  struct Waiter {
    uint64_t number;
    Complete complete;
  };

  explicit State(Executor e) : ex(std::move(e)) {}

  // Ends wait number `number` as cancelled, unless a raise ended it already.
  void cancel(uint64_t number) {
    Complete complete;
    {
      std::lock_guard lock(m);
      auto it =
          std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.number == number; });
      if (it == waiters.end()) return;
      complete = std::move(it->complete);
      waiters.erase(it);
    }
    complete(asio::error::operation_aborted);
  }

  Executor ex;
  std::mutex m;
  bool raised = false;
  uint64_t waits = 0;  // numbers the waits, so that a late cancellation can't end a later one
  std::deque<Waiter> waiters;
};

namespace {

// Starts a wait: it completes at once when the flag is raised, else when it is raised or cancelled.
// The completion is posted to the waiter's executor, never run inside a notify or a cancellation.
struct StartWait {
  std::shared_ptr<WakeSignal::State> s;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor ex = asio::get_associated_executor(handler, s->ex);
    Executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    WakeSignal::State::Complete complete = [handler = std::move(handler), ex = std::move(ex),
                                            work = std::move(work)](boost::system::error_code ec) mutable {
      // Let go of here, the work last: the waiter's side can't run out of work and end while the
      // post is still busy with its executor, and is not left with its executor held by a raising
      // thread that may outlive it.
      Executor held = std::move(work);
      Executor target = std::move(ex);
      auto call = [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); };
      asio::post(target, std::move(call));
    };
    std::unique_lock lock(s->m);
    if (s->raised) {
      s->raised = false;
      lock.unlock();
      complete(boost::system::error_code{});
      return;
    }
    const uint64_t number = ++s->waits;
    // Set up before the wait can be ended by a raise on another thread, after which the waiter lets
    // go of its slot. The handler may outlive the signal: it holds the state weakly.
    if (slot.is_connected()) {
      std::weak_ptr<WakeSignal::State> weak = s;
      slot.assign([weak, number](asio::cancellation_type) {
        if (std::shared_ptr<WakeSignal::State> state = weak.lock()) state->cancel(number);
      });
    }
    s->waiters.push_back(WakeSignal::State::Waiter{number, std::move(complete)});
  }
};

}  // namespace

WakeSignal::WakeSignal(Executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

WakeSignal::~WakeSignal() {
  // Waits still pending are dropped with their waiters, outside the lock.
  std::deque<State::Waiter> dropped;
  std::lock_guard lock(s_->m);
  dropped.swap(s_->waiters);
}

void WakeSignal::notify() {
  State::Complete complete;
  {
    std::lock_guard lock(s_->m);
    if (s_->waiters.empty()) {
      s_->raised = true;
      return;
    }
    complete = std::move(s_->waiters.front().complete);
    s_->waiters.pop_front();
  }
  complete(boost::system::error_code{});
}

asio::awaitable<void> WakeSignal::wait() {
  StartWait start{s_};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(start), asio::use_awaitable);
  // A cancellation that came after the raise had ended the wait still ends the waiting coroutine,
  // the way every cancelled Asio operation does.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (take()) co_return true;
  // The deadline raises the flag itself, so the wait below ends one way only: a wait cancelled by a
  // timer that won a race may already have taken a raise. A timer that fires after this wait is over
  // must not touch the signal, which may be gone by then.
  struct Deadline {
    std::mutex m;
    WakeSignal* signal = nullptr;
    bool fired = false;
  };
  auto due = std::make_shared<Deadline>();
  due->signal = this;
  struct Over {
    Deadline& due;
    ~Over() {
      std::lock_guard lock(due.m);
      due.signal = nullptr;
    }
  } over{*due};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto fire = [due](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lock(due->m);
    if (due->signal == nullptr) return;
    due->fired = true;
    due->signal->notify();
  };
  timer.async_wait(std::move(fire));
  co_await wait();
  bool fired;
  {
    std::lock_guard lock(due->m);
    fired = due->fired;
  }
  if (!fired) co_return true;
  // A raise that came after the deadline's own is still there: report it as a wake-up.
  co_return take();
}

bool WakeSignal::take() {
  std::lock_guard lock(s_->m);
  return std::exchange(s_->raised, false);
}

std::shared_ptr<Stoppable> Stoppable::spawn(Executor ex, asio::awaitable<void> task) {
  std::shared_ptr<Stoppable> s(new Stoppable(asio::make_strand(std::move(ex))));
  // The completion runs on the strand (the handler has no executor of its own), right after the
  // coroutine's last step there; it also keeps the signal alive until the coroutine has let go of
  // its slot.
  auto done = [s](std::exception_ptr) { s->finished_ = true; };
  asio::co_spawn(s->strand_, std::move(task),
                 asio::bind_cancellation_slot(s->signal_.slot(), std::move(done)));
  return s;
}

void Stoppable::stop() {
  // Queued behind the coroutine's start on the strand, so a stop that comes first still finds it.
  auto emit = [s = shared_from_this()] {
    if (!s->finished_) s->signal_.emit(asio::cancellation_type::terminal);
  };
  asio::post(strand_, std::move(emit));
}

}  // namespace zunt::rt
