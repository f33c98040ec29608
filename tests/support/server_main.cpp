// zunt-test-server: the fake file server as a program, for the command-line tests and the demo.
// Listens on 127.0.0.1 at a port the system picks, prints "port N" and "url http://127.0.0.1:N" on
// standard output, and serves until standard input closes or SIGTERM or SIGINT arrives. It serves
// file contents and a live event stream besides the built-in routes.
//
//   zunt-test-server [--user NAME] [--password TEXT] [--code TWO-FACTOR-CODE] [--ignore-stdin]
//
// A line "tree" on standard input prints every item of the server's tree, one line each (a folder's
// path ends in "/", a file's line gives its size and the start of its SHA-256), then a line "end".
// Other lines are ignored.
//
// --ignore-stdin serves until a signal only, for a server started in the background with its
// standard input on /dev/null.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "support/fake_content.hpp"
#include "support/fake_events.hpp"
#include "support/fake_server.hpp"

namespace {

void print_tree(const zunt::test::FakeServer& server) {
  for (const zunt::test::Node& n : server.nodes()) {
    if (n.path == "/") continue;
    if (n.dir) {
      std::cout << n.path << "/\n";
    } else {
      std::cout << n.path << "  " << n.size() << " bytes  sha256 " << n.hash.substr(0, 12) << "\n";
    }
  }
  std::cout << "end" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string user = "demo";
  std::string password = "demo-password";
  std::optional<std::string> code;
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "zunt-test-server: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--user") {
      user = value();
    } else if (arg == "--password") {
      password = value();
    } else if (arg == "--code") {
      code = value();
    } else if (arg == "--ignore-stdin") {
      watch_stdin = false;
    } else {
      std::cerr << "usage: zunt-test-server [--user NAME] [--password TEXT] [--code CODE] [--ignore-stdin]\n";
      return 2;
    }
  }

  // Block the stop signals so that only the wait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zunt::test::FakeServer server;
  server.add_user(user, password, code);
  zunt::test::install_content_route(server);
  zunt::test::install_live_events_route(server);
  std::cout << "port " << server.port() << "\n"
            << "url " << server.base_url() << std::endl;

  // Wait for end of input on stdin or a stop signal, polling both.
  // signalfd keeps this loop free of async-signal-safety concerns.
  int sfd = signalfd(-1, &stop, 0);
  std::string line;
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char buf[256];
      ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      if (r <= 0) break;
      line.append(buf, static_cast<size_t>(r));
      for (size_t end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
        if (line.compare(0, end, "tree") == 0) print_tree(server);
        line.erase(0, end + 1);
      }
      if (line.size() > 4096) line.clear();  // a line that long is no command
    }
  }
  return 0;
}
