// Sending commands to a running engine, from any thread.
#include "engine/engine.hpp"
#include "engine/overloaded.hpp"

namespace zunt::engine {
namespace {

// Quit, pause and a new configuration stop a pair sync in progress at its next check.
bool interrupts(const Command& command) {
  using C = Command;
  return std::visit(Overloaded{
                        [](const OneOf<C::Quit, C::ReplaceConfig> auto&) { return true; },
                        [](const C::SetPaused& pause) { return pause.paused; },
                        // They wait for the sync to end.
                        [](const OneOf<C::Sync, C::AllowDeletes, C::Restore> auto&) { return false; },
                    },
                    command.value);
}

}  // namespace

asio::awaitable<bool> send_command(const EngineHandle& handle, Command command) {
  // The flag goes up before the wait for room, so a long pass stops even while the queue is full.
  if (interrupts(command)) handle.interrupt->store(true);
  CommandSender sender = handle.commands;
  co_return co_await sender.push(std::move(command));
}

bool send_command_blocking(const EngineHandle& handle, Command command) {
  if (interrupts(command)) handle.interrupt->store(true);
  CommandSender sender = handle.commands;
  return sender.push_blocking(std::move(command));
}

EngineHandle clone_handle(const EngineHandle& handle) { return handle; }

}  // namespace zunt::engine
