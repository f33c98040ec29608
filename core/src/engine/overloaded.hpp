// An overload set of lambdas for std::visit: a visit names every alternative, so adding one to a
// variant stops each visit that does not handle it from compiling.
#pragma once

#include <variant>

namespace zunt::engine {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The std::variant a record such as planner::Action or TransferJob derives from, for std::visit.
template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}

}  // namespace zunt::engine
