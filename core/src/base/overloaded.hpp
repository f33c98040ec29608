// An overload set of lambdas for std::visit. A visit that names every alternative, alone or in a
// OneOf group, stops compiling when an alternative is added that it does not handle, where a chain
// of std::get_if would take the new one for the last case it falls through to.
#pragma once

#include <concepts>
#include <variant>

namespace zunt {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// One case for a group of alternatives, each of them named:
// `[](const OneOf<Action::Problem, Action::HoldDeletes> auto&) { ... }`.
template <class T, class... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

}  // namespace zunt
