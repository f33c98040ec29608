#include "json/json_write.hpp"

#include "json/json.hpp"

namespace zunt::json {

namespace {

std::string dump(const Value& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception&) {
    // With the replace handler only allocation can fail; an empty text is the safe answer.
    return {};
  }
}

}  // namespace

std::string dump_pretty(const Value& value) { return dump(value, 2); }
std::string dump_compact(const Value& value) { return dump(value, -1); }

std::string lossy_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    // Take the longest prefix of at most four bytes that is one valid character.
    size_t len = 0;
    for (size_t k = 1; k <= 4 && i + k <= text.size(); ++k) {
      if (is_utf8(text.substr(i, k))) {
        len = k;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zunt::json
