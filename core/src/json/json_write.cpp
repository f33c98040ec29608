
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zunt::json {

namespace {

template <class Json>
std::string dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // With the replace handler only allocation can fail; an empty text is the safe answer.
    return {};
  }
}

}  // namespace

std::string dump_pretty(const Value& value) { return dump(value, 2); }
std::string dump_compact(const Value& value) { return dump(value, -1); }
std::string dump_compact(const nlohmann::json& value) { return dump(value, -1); }

}  // namespace zunt::json
