// Strict reading of typed records from JSON text.
//
// A record is declared once as a table of fields: the key, whether the key must come, and how its
// value is read into the struct. One call reads a whole text into the record and hands back either
// the record or an error whose message ends with " at line L column C". Keys the table does not
// declare are skipped with their values, without recursion, so deep nesting never exhausts the
// stack; a declared key that comes twice, a required key that never comes, a value of the wrong
// type and anything after the top-level value are refused. A record may also come as a JSON array
// that holds its values by position, in declared order. Reading never throws.
//
//   struct Pair { std::string id; std::optional<std::string> note; model::Mode mode{}; };
//
//   const json::Words<model::Mode> kModeWords{{{"two-way", model::Mode::TwoWay},
//                                              {"backup", model::Mode::Backup}}};
//   const json::Record<Pair> kPair{"Pair", {
//       json::field("id", &Pair::id),                                   // required text
//       json::field("note", &Pair::note, json::Need::optional),         // missing or null: none
//       json::field("mode", &Pair::mode, json::word(kModeWords), json::Need::defaulted),
//   }};
//   const json::Record<Config> kConfig{"Config", {
//       json::field("pairs", &Config::pairs, json::list(json::record(kPair)), json::Need::defaulted),
//   }};
//
//   Result<Config> c = json::read(text, kConfig);
//   // c.error().message(): "missing field `id` at line 3 column 5"
//
// Tables are immutable after construction and may be shared between threads; a Reader is used by
// one thread at a time. Tables that refer to other tables (json::record) keep a pointer to them,
// so referenced tables must outlive every read: declare them at namespace scope or as function
// statics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace zunt::json {

// Payload of a failed read: the reader's message without its position, and the position
// (line from 1; column = bytes of that line up to and including the one where reading stopped).
struct ReadError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
};

// Objects and arrays of read values may nest this deep (the top-level value is level 1).
inline constexpr int kMaxDepth = 127;

// A pull reader over one JSON text. Value readers (below) use it; most code only calls json::read.
// Every failing call returns an error that already carries the position, so callers pass it on.
class Reader {
 public:
  enum class Kind { end, null, boolean, number, string, array, object, other };

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and tells what the next value is by its first byte.
  Kind peek();

  // A JSON string, escapes decoded; anything else fails "invalid type: ..., expected <expecting>".
  [[nodiscard]] Status read_string(std::string& out, std::string_view expecting = "a string");
  [[nodiscard]] Status read_bool(bool& out);
  // Integers without fraction or exponent, with the exact 64-bit bounds.
  [[nodiscard]] Status read_u64(uint64_t& out);
  [[nodiscard]] Status read_i64(int64_t& out);
  // Consumes a null when one comes next; false (nothing consumed) otherwise.
  [[nodiscard]] Result<bool> take_null();
  // Walks over one well-formed value of any depth without recursion.
  [[nodiscard]] Status skip_value();

  // Arrays: begin_array (type and depth check), then while next_element() gives true read one
  // element, then end_array. next_element gives false when the closing bracket is next.
  [[nodiscard]] Status begin_array(std::string_view expecting);
  [[nodiscard]] Result<bool> next_element();
  [[nodiscard]] Status end_array();
  // Objects: begin_object, then while next_key(key) gives true: colon(), then read or skip the value;
  // then end_object. The key is decoded before it is handed back.
  [[nodiscard]] Status begin_object(std::string_view expecting);
  [[nodiscard]] Result<bool> next_key(std::string& key);
  [[nodiscard]] Status colon();
  [[nodiscard]] Status end_object();
  // After the top-level value: only white space may follow.
  [[nodiscard]] Status finish();

  // "invalid type: <what comes next>, expected <expecting>"; consumes a scalar so that the
  // position points at its end.
  [[nodiscard]] Error invalid_type(std::string_view expecting);
  // An error with `message` at the last consumed byte, or at the next byte (`at_next`).
  [[nodiscard]] Error error(std::string message, bool at_next = false) const;

  size_t offset() const { return pos_; }
  int depth() const { return depth_; }

 private:
  struct Number;
  [[nodiscard]] Status parse_number(Number& n);
  [[nodiscard]] Status parse_ident(std::string_view rest);
  [[nodiscard]] Status parse_string(std::string* out);
  [[nodiscard]] Status enter();
  void skip_ws();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;  // no element or key read yet in the innermost open array or object
};

// Reads a value of type V; the building block of field tables.
template <class V>
using ValueReader = std::function<Status(Reader&, V&)>;

// When a key may be missing.
enum class Need {
  required,   // object: the key must come ("missing field"); array form: its position must be there
  optional,   // object: missing leaves the field as built (none); array form: its position must be there
  defaulted,  // object and array form: may be left out; the field keeps its built value
};

template <class T>
struct Field {
  std::string key;
  Need need = Need::required;
  std::function<Status(Reader&, T&)> read;
};

namespace detail {
// A record table with its type erased, so that the reading algorithm is compiled once.
struct RecordTable {
  std::string expecting;  // "struct Entry"
  std::string length;     // "struct Entry with 9 elements"
  std::vector<std::string> keys;
  std::vector<Need> needs;
  std::vector<std::function<Status(Reader&, void*)>> reads;
};
RecordTable make_table(std::string_view name, std::vector<std::string> keys, std::vector<Need> needs);
[[nodiscard]] Status read_record(Reader& r, const RecordTable& table, void* out);
[[nodiscard]] Error with_position(std::string message, std::string_view text, size_t offset);
}  // namespace detail

// The table of one record type. `name` gives the texts of the messages: "struct <name>" and
// "struct <name> with N elements". Fields are in declared order, which is the array form's order
// and the order in which missing required keys are looked for.
template <class T>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Field<T>> fields) {
    std::vector<std::string> keys;
    std::vector<Need> needs;
    for (const Field<T>& f : fields) {
      keys.push_back(f.key);
      needs.push_back(f.need);
    }
    table_ = detail::make_table(name, std::move(keys), std::move(needs));
    for (const Field<T>& f : fields) {
      table_.reads.push_back(
          [read = f.read](Reader& r, void* out) { return read(r, *static_cast<T*>(out)); });
    }
  }
  const detail::RecordTable& table() const { return table_; }

 private:
  detail::RecordTable table_;
};

// The words of an enumeration, in declared order. `expecting` names the type in the message for a
// value that is neither a string nor an object; when empty, such a value fails "expected value".
template <class E>
struct Words {
  std::vector<std::pair<std::string, E>> words;
  std::string expecting;

  // The word of `value` (empty when the table lacks it).
  std::string_view word_of(E value) const {
    for (const auto& [w, v] : words) {
      if (v == value) return w;
    }
    return {};
  }
};

namespace detail {
// Reads an enumeration word (a string, or an object whose only key is the word with a null value)
// and gives its index in `words`.
[[nodiscard]] Result<size_t> read_word(Reader& r, const std::vector<std::string_view>& words,
                                       std::string_view expecting);
}  // namespace detail

// ---- value readers ----

ValueReader<std::string> text();
ValueReader<uint64_t> u64();
ValueReader<int64_t> i64();
ValueReader<bool> boolean();

// Null reads as none; anything else through `inner`.
template <class V>
ValueReader<std::optional<V>> optional(ValueReader<V> inner) {
  return [inner = std::move(inner)](Reader& r, std::optional<V>& out) -> Status {
    Result<bool> null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    V v{};
    if (Status s = inner(r, v); !s) return s;
    out = std::move(v);
    return {};
  };
}

// A JSON array, each element through `inner`; the first bad element fails the whole list.
template <class V>
ValueReader<std::vector<V>> list(ValueReader<V> inner) {
  return [inner = std::move(inner)](Reader& r, std::vector<V>& out) -> Status {
    if (Status s = r.begin_array("a sequence"); !s) return s;
    std::vector<V> items;
    for (;;) {
      Result<bool> more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      V v{};
      if (Status s = inner(r, v); !s) return s;
      items.push_back(std::move(v));
    }
    if (Status s = r.end_array(); !s) return s;
    out = std::move(items);
    return {};
  };
}

// A nested record through its table (kept by pointer: it must outlive the reads).
template <class T>
ValueReader<T> record(const Record<T>& table) {
  const Record<T>* t = &table;
  return [t](Reader& r, T& out) -> Status {
    T v{};
    if (Status s = detail::read_record(r, t->table(), &v); !s) return s;
    out = std::move(v);
    return {};
  };
}

// An enumeration by word (kept by pointer: the table must outlive the reads).
template <class E>
ValueReader<E> word(const Words<E>& table) {
  const Words<E>* t = &table;
  std::vector<std::string_view> names;
  names.reserve(t->words.size());
  for (const auto& w : t->words) names.push_back(w.first);
  return [t, names = std::move(names)](Reader& r, E& out) -> Status {
    Result<size_t> i = detail::read_word(r, names, t->expecting);
    if (!i) return std::unexpected(i.error());
    out = t->words[*i].second;
    return {};
  };
}

namespace detail {
template <class V>
struct DefaultReader {
  static_assert(sizeof(V) == 0, "no default reader for this type: pass json::record, json::word or your own");
};
template <>
struct DefaultReader<std::string> {
  static ValueReader<std::string> get() { return text(); }
};
template <>
struct DefaultReader<uint64_t> {
  static ValueReader<uint64_t> get() { return u64(); }
};
template <>
struct DefaultReader<int64_t> {
  static ValueReader<int64_t> get() { return i64(); }
};
template <>
struct DefaultReader<bool> {
  static ValueReader<bool> get() { return boolean(); }
};
template <class V>
struct DefaultReader<std::optional<V>> {
  static ValueReader<std::optional<V>> get() { return optional(DefaultReader<V>::get()); }
};
template <class V>
struct DefaultReader<std::vector<V>> {
  static ValueReader<std::vector<V>> get() { return list(DefaultReader<V>::get()); }
};
}  // namespace detail

// The reader for text, u64, i64, bool, and optionals and lists of those.
template <class V>
ValueReader<V> default_reader() {
  return detail::DefaultReader<V>::get();
}

// A field that reads its value into `member` with `reader`.
template <class T, class V>
Field<T> field(std::string_view key, V T::*member, std::type_identity_t<ValueReader<V>> reader,
               Need need = Need::required) {
  return Field<T>{std::string(key), need,
                  [member, reader = std::move(reader)](Reader& r, T& out) { return reader(r, out.*member); }};
}
// A field of a type that has a default reader.
template <class T, class V>
Field<T> field(std::string_view key, V T::*member, Need need = Need::required) {
  return field<T, V>(key, member, default_reader<V>(), need);
}

// ---- reading a whole text ----

// Reads `text` as one value with `reader`; only white space may follow it.
template <class V>
[[nodiscard]] Result<V> read_value(std::string_view text, const ValueReader<V>& reader) {
  try {
    Reader r(text);
    V v{};
    if (Status s = reader(r, v); !s) return std::unexpected(s.error());
    if (Status s = r.finish(); !s) return std::unexpected(s.error());
    return v;
  } catch (const std::exception& e) {
    // Only allocation can throw here; it is reported like any failed read.
    return std::unexpected(detail::with_position(e.what(), text, 0));
  }
}

// Reads `text` as one record of type T.
template <class T>
[[nodiscard]] Result<T> read(std::string_view text, const Record<T>& table) {
  return read_value<T>(text, record(table));
}

// ---- writing ----
// Writing JSON text with nlohmann-json, without exceptions. Only the value types are declared
// here; code that builds values includes <nlohmann/json.hpp>.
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

using Value = nlohmann::ordered_json;

// Indented by two spaces per level, ": " after keys, "[]" and "{}" for empty containers.
std::string dump_pretty(const Value& value);
// No white space between tokens, as request bodies are sent. The second form takes nlohmann's
// plain value, whose objects keep their keys sorted by byte order.
std::string dump_compact(const Value& value);
std::string dump_compact(const nlohmann::json& value);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, for texts that must be written
// even when a name on disk is not valid UTF-8.
using base::lossy_utf8;

using base::is_utf8;

}  // namespace zunt::json
