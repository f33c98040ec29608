// The subcommand arms that the program entry dispatches to, one per subcommand, each in a file of
// its own (cmd_<name>.cpp).
//
// Every arm runs on the main task, gets the state folder and its record of the command line, prints
// its results as plain lines on standard output and returns success or an error, which the entry
// prints as the ending error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "base/error.hpp"
#include "cli.hpp"

namespace zunt::rt {
class Runtime;
}

namespace zunt::cli {

namespace asio = boost::asio;

asio::awaitable<Status> cmd_login(std::filesystem::path state, Login login);
asio::awaitable<Status> cmd_add(std::filesystem::path state, Add add);
asio::awaitable<Status> cmd_remove(std::filesystem::path state, Remove remove);
// `runtime` gives the pools that a continuous run spawns its console tasks on.
asio::awaitable<Status> cmd_run(rt::Runtime& runtime, std::filesystem::path state, Run run);
asio::awaitable<Status> cmd_status(std::filesystem::path state);
asio::awaitable<Status> cmd_logout(std::filesystem::path state);

// The error of an arm whose command this build does not carry out yet.
Error not_available(std::string_view command);

}  // namespace zunt::cli
