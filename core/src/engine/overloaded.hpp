// std::visit over the engine's records: the overload set (base/overloaded.hpp), and the variant a
// record such as planner::Action or TransferJob derives from.
#pragma once

#include <variant>

#include "base/overloaded.hpp"

namespace zunt::engine {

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
