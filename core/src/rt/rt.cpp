#include "rt/rt.hpp"

#include <algorithm>
#include <thread>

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

asio::awaitable<void> WakeSignal::wait() {
  co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  // A cancelled wait ends the waiting coroutine the way every cancelled Asio operation does.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (take()) co_return true;
  // The deadline raises the flag itself, so the receive below is never cancelled: a channel whose
  // waiting receive is cancelled refuses every raise until the next receive begins, and a receive
  // that lost a race against a timer may already have taken a raise. A timer that fires after this
  // wait is over must not touch the signal, which may be gone by then.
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
  // A raise that came after the deadline's own is still in the channel: report it as a wake-up.
  co_return take();
}

bool WakeSignal::take() {
  return ch_.try_receive([](boost::system::error_code) {});
}

}  // namespace zunt::rt
