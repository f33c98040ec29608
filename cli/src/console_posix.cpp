// Standard input and Ctrl-C on Linux: read(2) on descriptor 0, SIGINT and SIGTERM through Asio.

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <memory>

#include "console.hpp"
#include "console_system.hpp"

// GCC 12 warns about the coroutine frames' own operator delete here, wrongly: the frames are
// allocated and freed by the same awaitable frame functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zunt::cli {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_for_ctrl_c(std::shared_ptr<asio::signal_set> signals,
                                      engine::EngineHandle handle) {
  if (signals) co_await signals->async_wait(asio::use_awaitable);
  engine::Command quit{engine::Command::Quit{}};
  (void)co_await engine::send_command(handle, std::move(quit));
}

}  // namespace

bool read_standard_input(std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

rt::TaskHandle<void> start_ctrl_c_task(rt::Runtime& runtime, engine::EngineHandle handle) {
  auto signals = std::make_shared<asio::signal_set>(runtime.worker_executor());
  boost::system::error_code failed;
  signals->add(SIGINT, failed);
  if (!failed) signals->add(SIGTERM, failed);
  if (failed) signals.reset();
  return rt::spawn(runtime.worker_executor(), wait_for_ctrl_c(std::move(signals), std::move(handle)));
}

}  // namespace zunt::cli
