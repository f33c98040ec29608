// Writing JSON text with nlohmann-json, without exceptions.
//
// Values are `json::Value` (nlohmann::ordered_json), so keys are written in the order they were
// added. Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes; writing
// never throws. Strings use the standard escapes: quotation mark, backslash, \b \t \n \f \r and
// \u00XX (lower-case hexadecimal) for the other control characters; everything else, the solidus and
// all non-ASCII characters included, is written unchanged as UTF-8.
//
//   json::Value v = json::Value::object();
//   v["name"] = name;        // keys stay in this order
//   v["size"] = size;
//   std::string body = json::dump_compact(v);   // {"name":"a","size":3}
//   std::string file = json::dump_pretty(v);    // two-space indent, no line break at the end
//
// Safe to call from any thread on values that no other thread changes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zunt::json {

using Value = nlohmann::ordered_json;

// Indented by two spaces per level, ": " after keys, "[]" and "{}" for empty containers.
std::string dump_pretty(const Value& value);
// No white space between tokens, as request bodies are sent.
std::string dump_compact(const Value& value);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, for texts that must be written
// even when a name on disk is not valid UTF-8.
std::string lossy_utf8(std::string_view text);

}  // namespace zunt::json
