#include "support/process.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include "base/win32.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace zunt::test_support {

#ifdef _WIN32
using Native = HANDLE;
#else
using Native = int;
#endif

namespace {

#ifdef _WIN32

// A Windows program's C runtime writes each LF of its text output as CRLF.
constexpr bool kCrlfLineEnds = true;

// `arg` quoted the way the Windows runtime splits a command line (CommandLineToArgvW): inside
// quotes, backslashes count only before a quote, where each of them and the quote itself is escaped.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    for (; i < arg.size() && arg[i] == L'\\'; ++i) ++backslashes;
    if (i == arg.size()) {
      q.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      q.append(backslashes * 2 + 1, L'\\');
    } else {
      q.append(backslashes, L'\\');
    }
    q.push_back(arg[i]);
  }
  q.push_back(L'"');
  return q;
}

// The environment block of `env`, with the Windows folder's variables of this process that `env`
// does not set: without them a Windows program can't load parts of the system.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::wstring block;
  auto named = [&](const std::string& name) {
    for (const std::string& e : env) {
      if (e.size() > name.size() && e[name.size()] == '=' &&
          CompareStringOrdinal(base::to_wide(e.substr(0, name.size())).c_str(), -1,
                               base::to_wide(name).c_str(), -1, TRUE) == CSTR_EQUAL) {
        return true;
      }
    }
    return false;
  };
  for (const std::string& e : env) block += base::to_wide(e) + L'\0';
  for (const char* name : {"SystemRoot", "windir"}) {
    wchar_t value[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(base::to_wide(name).c_str(), value, MAX_PATH);
    if (!named(name) && n > 0 && n < MAX_PATH) block += base::to_wide(name) + L"=" + value + L'\0';
  }
  block += L'\0';
  return block;
}

// A pipe whose end `child_end` (0 reading, 1 writing) the child inherits; the other end is this
// process's alone.
bool make_pipe(HANDLE ends[2], int child_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&ends[0], &ends[1], &inherit, 0)) return false;
  SetHandleInformation(ends[1 - child_end], HANDLE_FLAG_INHERIT, 0);
  return true;
}

void close_native(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

#else

constexpr bool kCrlfLineEnds = false;

// `env` with the sanitizer settings of this process (suppressions, halting on the first report)
// that it doesn't set itself: under a sanitizer build a program the test starts would otherwise run
// with the sanitizer's defaults, its suppressions unread.
std::vector<std::string> with_sanitizer_settings(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    const char* value = getenv(name);
    bool named = false;
    for (const std::string& e : env) named = named || e.starts_with(prefix);
    if (value != nullptr && !named) env.push_back(prefix + value);
  }
  return env;
}

void close_native(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

#endif

// After the start: the child's ends of the pipes (the child has its own copies, or never came), and
// when it did not start, this process's ends too.
void close_child_ends(Native in[2], Native out[2], Native err[2], bool started) {
  close_native(in[0]);
  close_native(out[1]);
  close_native(err[1]);
  if (!started) {
    close_native(in[1]);
    close_native(out[0]);
    close_native(err[0]);
  }
}

}  // namespace

struct Process::Impl {
  std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  int reading = 0;  // outputs not yet at their end
  std::vector<std::thread> readers;
  std::optional<int> status;
#ifdef _WIN32
  HANDLE process = nullptr;
  HANDLE input = nullptr;
#else
  pid_t pid = -1;
  int input = -1;
#endif

  // Reads `from` until its end into `text`, then closes it; with `crlf_as_lf`, a CR right before an
  // LF is left out (a CR at the end of a read waits for the next one to know).
  void read_output(Native from, std::string Impl::*text, bool crlf_as_lf) {
    char buf[65536];
    bool held_cr = false;
    for (;;) {
#ifdef _WIN32
      DWORD n = 0;
      if (!ReadFile(from, buf, sizeof buf, &n, nullptr) || n == 0) break;
#else
      const ssize_t n = read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
#endif
      std::string_view got(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu);
      std::string& to = this->*text;
      if (!crlf_as_lf) {
        to.append(got);
      } else {
        for (const char c : got) {
          if (held_cr && c != '\n') to.push_back('\r');
          held_cr = c == '\r';
          if (!held_cr) to.push_back(c);
        }
      }
      changed.notify_all();
    }
    close_native(from);
    std::lock_guard lock(mu);
    if (held_cr) (this->*text).push_back('\r');
    --reading;
    changed.notify_all();
  }
  void start_reader(Native from, std::string Impl::*text, bool crlf_as_lf) {
    {
      // The reader started before this one may already be at its end and counting down.
      std::lock_guard lock(mu);
      ++reading;
    }
    readers.emplace_back([this, from, text, crlf_as_lf] { read_output(from, text, crlf_as_lf); });
  }
};

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  HANDLE in[2] = {}, out[2] = {}, err[2] = {};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr);
  const bool piped = (options.null_input || make_pipe(in, 0)) &&
                     (options.out == ProcessOptions::Output::Dropped || make_pipe(out, 1)) &&
                     make_pipe(err, 1);
  if (options.out == ProcessOptions::Output::Unread) close_native(out[0]);
  std::wstring command = quoted(program.wstring());
  for (const std::string& a : args) command += L" " + quoted(base::to_wide(a));
  std::wstring env = environment_block(options.env);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = options.null_input ? null : in[0];
  si.hStdOutput = options.out == ProcessOptions::Output::Dropped ? null : out[1];
  si.hStdError = err[1];
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = options.cwd.wstring();
  if (piped && null != INVALID_HANDLE_VALUE &&
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                     cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
  }
#else
  const std::string path = program.string();
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = with_sanitizer_settings(options.env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const bool piped = (options.null_input || pipe2(in, O_CLOEXEC) == 0) &&
                     (options.out == ProcessOptions::Output::Dropped || pipe2(out, O_CLOEXEC) == 0) &&
                     pipe2(err, O_CLOEXEC) == 0;
  if (options.out == ProcessOptions::Output::Unread) close_native(out[0]);
  ::signal(SIGPIPE, SIG_IGN);  // the child may leave without reading its input
  if (piped && null >= 0) {
    impl_->pid = fork();
    if (impl_->pid == 0) {
      dup2(options.null_input ? null : in[0], 0);
      dup2(options.out == ProcessOptions::Output::Dropped ? null : out[1], 1);
      dup2(err[1], 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (options.before_exec != nullptr) options.before_exec();
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
#endif
  close_native(null);
  close_child_ends(in, out, err, started());
  if (!started()) return;
  impl_->input = in[1];
  const bool crlf_as_lf = kCrlfLineEnds && options.text;
  if (options.out == ProcessOptions::Output::Captured) impl_->start_reader(out[0], &Impl::out, crlf_as_lf);
  impl_->start_reader(err[0], &Impl::err, crlf_as_lf);
}

Process::~Process() {
  close_input();
  if (started()) {
    kill();
    wait(std::chrono::minutes(1));
  }
#ifdef _WIN32
  close_native(impl_->process);
#endif
}

bool Process::started() const {
#ifdef _WIN32
  return impl_->process != nullptr;
#else
  return impl_->pid > 0;
#endif
}

bool Process::write(std::string_view text) {
  while (!text.empty()) {
#ifdef _WIN32
    DWORD n = 0;
    if (impl_->input == nullptr ||
        !WriteFile(impl_->input, text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
      return false;
#else
    if (impl_->input < 0) return false;
    const ssize_t n = ::write(impl_->input, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
#endif
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::close_input() { close_native(impl_->input); }

std::string Process::out() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string Process::err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

bool Process::wait_output(const std::function<bool(const std::string& out, const std::string& err)>& done,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    return done(impl_->out, impl_->err) || impl_->reading == 0;
  }) && done(impl_->out, impl_->err);
}

bool Process::running() {
  if (!started() || impl_->status) return false;
#ifdef _WIN32
  if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->status = static_cast<int>(code);
#else
  int ws = 0;
  const pid_t got = waitpid(impl_->pid, &ws, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return true;
  impl_->status = got < 0 ? -1 : WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
#endif
  return false;
}

int Process::wait(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) kill();
    std::this_thread::sleep_for(5ms);
  }
  for (std::thread& t : impl_->readers) t.join();
  impl_->readers.clear();
  return impl_->status.value_or(-1);
}

void Process::kill() {
  if (!running()) return;
#ifdef _WIN32
  TerminateProcess(impl_->process, kKilledStatus);
#else
  ::kill(impl_->pid, SIGKILL);
#endif
}

#ifndef _WIN32
void Process::signal(int sig) {
  if (running()) ::kill(impl_->pid, sig);
}
#endif

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const ProcessOptions& options, const std::string& input,
                       std::chrono::milliseconds limit) {
  Process p(program, args, options);
  if (!p.started()) return {};
  // Written from a thread of its own: a program may write its outputs before it reads its input.
  std::thread writer([&] {
    p.write(input);
    p.close_input();
  });
  ProgramRun run;
  run.status = p.wait(limit);
  writer.join();
  run.out = p.out();
  run.err = p.err();
  return run;
}

}  // namespace zunt::test_support
