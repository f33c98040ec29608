// Standard input and Ctrl-C on Windows: the console read as UTF-16 (a pipe or file as its bytes),
// and the console's control handler.

// Before windows.h, as Asio needs it.
#include <winsock2.h>
// After it.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/win32.hpp"
#include "console.hpp"
#include "console_system.hpp"

// GCC 12 warns about the coroutine frames' own operator delete here, wrongly: the frames are
// allocated and freed by the same awaitable frame functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zunt::cli {
namespace {

namespace asio = boost::asio;

// How long the handler holds the process at the console's closing, log-off or shut-down: Windows
// ends it anyway about 5 s after the event.
constexpr auto kCloseGrace = std::chrono::milliseconds(4000);

// What the control handler, which the system calls on a thread of its own, shares with the task.
struct CtrlState {
  std::mutex m;
  std::condition_variable over_changed;
  std::function<void()> wake;  // set while a run listens
  bool fired = false;          // the first event has asked for a quit
  bool over = true;            // no run is listening (any more)
};

CtrlState& ctrl_state() {
  static CtrlState state;
  return state;
}

BOOL WINAPI on_console_event(DWORD type) {
  CtrlState& s = ctrl_state();
  std::unique_lock lock(s.m);
  if (s.over) return FALSE;  // the default: the process ends
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  // A second Ctrl-C is the user's word that the quit takes too long: the default ends the process.
  if (s.fired && interrupt) return FALSE;
  if (!s.fired) {
    s.fired = true;
    s.wake();
  }
  if (!interrupt) {
    // The console is going away: the process ends when this returns, so the quit gets its time.
    s.over_changed.wait_for(lock, kCloseGrace, [&] { return s.over; });
  }
  return TRUE;
}

// Ends the listening when the task ends (a quit sent, or cancelled at the end of the run).
struct Listening {
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  explicit Listening(std::function<void()> wake) {
    CtrlState& s = ctrl_state();
    std::lock_guard lock(s.m);
    s.wake = std::move(wake);
    s.fired = false;
    s.over = false;
  }
  ~Listening() {
    CtrlState& s = ctrl_state();
    {
      std::lock_guard lock(s.m);
      s.over = true;
      s.wake = nullptr;
    }
    s.over_changed.notify_all();
  }
};

// Waits for the first event (`fired` raised), sends one quit, then stays until cancelled at the end
// of the run, which the handler of a closing console waits for.
asio::awaitable<void> wait_for_ctrl_c(std::shared_ptr<rt::WakeSignal> fired,
                                      [[maybe_unused]] std::shared_ptr<Listening> listening,
                                      engine::EngineHandle handle) {
  co_await fired->wait();
  engine::Command quit{engine::Command::Quit{}};
  (void)co_await engine::send_command(handle, std::move(quit));
  co_await fired->wait();  // never raised again: ends by the cancellation
}

// A high surrogate that ended the last console read: its pair comes with the next one.
wchar_t g_pending_high = 0;

}  // namespace

bool read_standard_input(std::string& out) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) {
    wchar_t buffer[2048];
    DWORD n = 0;
    if (g_pending_high != 0) buffer[0] = g_pending_high;
    const DWORD kept = g_pending_high != 0 ? 1 : 0;
    if (!ReadConsoleW(input, buffer + kept, static_cast<DWORD>(std::size(buffer)) - kept, &n, nullptr) ||
        n == 0) {
      return false;
    }
    n += kept;
    g_pending_high = 0;
    if (buffer[n - 1] >= 0xD800 && buffer[n - 1] <= 0xDBFF) g_pending_high = buffer[--n];
    out += base::from_wide(std::wstring_view(buffer, n));
    return true;
  }
  char buffer[4096];
  DWORD n = 0;
  if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
  out.append(buffer, n);
  return true;
}

rt::TaskHandle<void> start_ctrl_c_task(rt::Runtime& runtime, engine::EngineHandle handle) {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  auto fired = std::make_shared<rt::WakeSignal>(runtime.worker_executor());
  if (!installed) fired->notify();  // no listener: the quit at once
  // Listening from now on; an event before the task waits stays raised for it.
  auto listening = std::make_shared<Listening>([fired] { fired->notify(); });
  return rt::spawn(runtime.worker_executor(),
                   wait_for_ctrl_c(std::move(fired), std::move(listening), std::move(handle)));
}

}  // namespace zunt::cli
