#include "engine/act/outcome.hpp"

#include <type_traits>

namespace zunt::engine {

std::string action_path(const planner::Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, planner::Action::MoveLocal> ||
                      std::is_same_v<A, planner::Action::MoveRemote>) {
          return a.to;
        } else if constexpr (std::is_same_v<A, planner::Action::HoldDeletes>) {
          return std::string();
        } else {
          return a.rel;
        }
      },
      static_cast<const planner::actions::Variant&>(action));
}

}  // namespace zunt::engine
