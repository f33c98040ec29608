/*
 * Checks that JSON text turns into structs, or into one exact error message, and that values are
 * written back as text. The tables near the top tie keys to struct members; read() takes a text
 * and a table, read_value() a text and a reader for a single value. Many tests walk rows of input
 * and expected message, each message ending in a line and a column, so a change in wording or in
 * counting shows up here. The tables are constant and shared, and the tests keep no other state,
 * so they don't depend on their order.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zunt::json {
namespace {

enum class Kind { File, Dir };

// Has members of all three needs in kEntry: parent_id is optional, hash is defaulted, the other
// five are required. In the object form the first two behave alike, a missing key or null reading
// as none. They differ in the array form, where null must hold the place of parent_id while hash,
// being last, can be left out.
struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  Kind kind = Kind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string> hash;
};

// One required record in a table of one field, which covers null in place of a nested record and
// the singular wording `1 element`.
struct Item {
  Entry item;
};

// All four fields are defaulted in kListing, so an object without them reads without a
// missing-field error. The tests of skipped values rely on this.
struct Listing {
  std::vector<Entry> items;
  std::vector<uint64_t> parts;
  std::vector<std::string> names;
  bool more = false;
};

// A record that holds itself, to nest read values as deep as a test needs.
struct Node {
  std::vector<Node> kids;
};

// The `unknown variant` message lists the words in the order given here.
const Words<Kind> kKindWords{{{"file", Kind::File}, {"dir", Kind::Dir}}, ""};

// The order of the fields matters twice. It gives the positions of the array form, and it decides
// which missing field is named: `{"name":"n","size":1}` lacks id, type and mtime, and the error
// names id, the first in the table.
const Record<Entry> kEntry{"Entry",
                           {
                               field("id", &Entry::id),
                               field("parentId", &Entry::parent_id, Need::optional),
                               field("name", &Entry::name),
                               field("type", &Entry::kind, word(kKindWords)),
                               field("size", &Entry::size),
                               field("mtime", &Entry::mtime),
                               field("hash", &Entry::hash, Need::defaulted),
                           }};

const Record<Item> kItem{"Item", {field("item", &Item::item, record(kEntry))}};

const Record<Listing> kListing{"Listing",
                               {
                                   field("items", &Listing::items, list(record(kEntry)), Need::defaulted),
                                   field("parts", &Listing::parts, Need::defaulted),
                                   field("names", &Listing::names, Need::defaulted),
                                   field("more", &Listing::more, Need::defaulted),
                               }};

// The table refers to itself while it is still being built, so record() must not look inside it
// before a read runs.
const Record<Node> kNode{"Node", {field("kids", &Node::kids, list(record(kNode)), Need::defaulted)}};

// The error message of reading `text` as T, or "ok".
template <class T>
std::string outcome(std::string_view text, const Record<T>& table) {
  Result<T> r = read(text, table);
  return r ? "ok" : r.error().message();
}

// Nested arrays, read as values all the way down.
struct Tree {
  std::vector<Tree> kids;
};
// Each call builds the reader of one level only. The next tree() is called inside the lambda, when
// an array is actually being read; calling it outside would recurse without end.
ValueReader<Tree> tree() {
  return [](Reader& r, Tree& t) { return list(tree())(r, t.kids); };
}

// Builds `levels` objects, one inside the other: the loops add levels - 1 wrappers around the
// innermost `{}`. For 2 the text is `{"kids":[{}]}`. Each wrapper opens with 9 characters, which
// the recursion test needs for its column.
std::string nested_kids(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += "{\"kids\":[";
  s += "{}";
  for (int i = 1; i < levels; ++i) s += "]}";
  return s;
}

TEST(JsonReadTest, MessagesCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The five required fields without braces. The rows below add the braces and compute the column
  // from its length: in `{` + e + `} x` the x stands at size + 4, after two braces and a space.
  const std::string e = R"("id":"a","name":"n","type":"file","size":1,"mtime":2)";
  // The column counts from 1 and names the last character the reader had taken or looked at, so
  // empty input gives 0. A wrong type is reported at the end of the value: in `{"id":5}` the 5 is
  // character 7. A missing field is reported at the closing brace, a duplicate right after the
  // second key and before its value.
  const Case kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({"name":"n","size":1})", "missing field `id` at line 1 column 21"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"{\n\"id\":\"a\",\n\"type\":\"folder\"}",
       "unknown variant `folder`, expected `file` or `dir` at line 3 column 15"},
      {R"({"type":"File"})", "unknown variant `File`, expected `file` or `dir` at line 1 column 14"},
      {R"({"type":null})", "expected value at line 1 column 9"},
      {"null", "invalid type: null, expected struct Entry at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"size":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 11"},
      {R"({"mtime":true})", "invalid type: boolean `true`, expected i64 at line 1 column 13"},
      {R"(["a",null,"n","file",1])",
       "invalid length 5, expected struct Entry with 7 elements at line 1 column 23"},
      {"[]", "invalid length 0, expected struct Entry with 7 elements at line 1 column 2"},
      {R"(["a",null,"n","file",1,2,null,3])", "trailing characters at line 1 column 31"},
      {R"(["a",null,"n","file",1,2,])", "trailing comma at line 1 column 26"},
      {"{" + e + "} x", "trailing characters at line 1 column " + std::to_string(e.size() + 4)},
      {"{" + e + "}{}", "trailing characters at line 1 column " + std::to_string(e.size() + 3)},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "name":"n"})", "expected `,` or `}` at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"size":01})", "invalid number at line 1 column 10"},
      {R"({"x":[1,2})", "expected `,` or `]` at line 1 column 10"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Unknown keys such as `x` are skipped, yet their values are still checked, so a syntax error
    // inside one is reported before any missing field.
    EXPECT_EQ(c.message, outcome(c.text, kEntry));
  }
}

TEST(JsonReadTest, ErrorPayloadHoldsMessageAndPosition) {
  Result<Entry> r = read("{\n  \"id\": \"a\"\n}", kEntry);
  ASSERT_FALSE(r);
  const ReadError* p = r.error().find<ReadError>();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("missing field `name`", p->message);
  EXPECT_EQ(3u, p->line);
  EXPECT_EQ(1u, p->column);
}

TEST(JsonReadTest, ObjectAndArrayFormsReadAlike) {
  Result<Entry> obj =
      read(R"({"id":"a","parentId":"p","name":"n","type":"dir","size":7,"mtime":-5,"hash":"h"})", kEntry);
  ASSERT_TRUE(obj) << obj.error().message();
  Result<Entry> arr = read(R"(["a","p","n","dir",7,-5,"h"])", kEntry);
  ASSERT_TRUE(arr) << arr.error().message();
  // One set of checks for both results, so the two forms can't drift apart unnoticed.
  for (const Entry* e : {&*obj, &*arr}) {
    EXPECT_EQ("a", e->id);
    EXPECT_EQ("p", e->parent_id.value_or("-"));
    EXPECT_EQ(Kind::Dir, e->kind);
    EXPECT_EQ(7u, e->size);
    EXPECT_EQ(-5, e->mtime);
    EXPECT_EQ("h", e->hash.value_or("-"));
  }
  // The defaulted last position may be left out; the optional one must stand, as null.
  Result<Entry> short_form = read(R"(["a",null,"n","file",1,2])", kEntry);
  ASSERT_TRUE(short_form) << short_form.error().message();
  EXPECT_FALSE(short_form->parent_id);
  EXPECT_FALSE(short_form->hash);
}

TEST(JsonReadTest, OptionalKeysMissingOrNullReadAsNone) {
  // The first text leaves both keys out, the second sets both to null; neither may count as an
  // error or as an empty string.
  for (const char* text :
       {R"({"id":"a","name":"n","type":"file","size":1,"mtime":2})",
        R"({"id":"a","parentId":null,"name":"n","type":"file","size":1,"mtime":2,"hash":null})"}) {
    SCOPED_TRACE(text);
    Result<Entry> r = read(text, kEntry);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->parent_id);
    EXPECT_FALSE(r->hash);
  }
}

TEST(JsonReadTest, EnumerationWords) {
  struct Case {
    const char* text;
    std::string outcome;
  };
  const Words<Kind> kTyped{{{"file", Kind::File}, {"dir", Kind::Dir}}, "enum Kind"};
  // Two words may stand for the same value. Three words also switch the message from `a` or `b` to
  // the `one of` list.
  const Words<Kind> kThree{{{"file", Kind::File}, {"dir", Kind::Dir}, {"dir2", Kind::Dir}}, ""};
  const ValueReader<Kind> strict = word(kKindWords);
  // Besides the plain string, a word may come as an object with that word as its only key and null
  // as its value. A second key fails at the comma, column 12, before the key is read.
  const Case kCases[] = {
      {R"("dir")", "ok"},
      {R"({"dir":null})", "ok"},
      {R"({"dir":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"Dir":null})", "unknown variant `Dir`, expected `file` or `dir` at line 1 column 6"},
      {R"({"dir":null,"file":null})", "trailing comma at line 1 column 12"},
      {"{}", "expected value at line 1 column 2"},
      {"7", "expected value at line 1 column 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Kind> r = read_value<Kind>(c.text, strict);
    EXPECT_EQ(c.outcome, r ? "ok" : r.error().message());
  }
  // The second argument of kTyped is the name the message gives when null stands where a word
  // should be.
  Result<Kind> typed = read_value<Kind>("null", word(kTyped));
  EXPECT_EQ("invalid type: null, expected enum Kind at line 1 column 4", typed.error().message());
  Result<Kind> three = read_value<Kind>(R"("x")", word(kThree));
  EXPECT_EQ("unknown variant `x`, expected one of `file`, `dir`, `dir2` at line 1 column 3",
            three.error().message());
  EXPECT_EQ("dir", kKindWords.word_of(Kind::Dir));
}

TEST(JsonReadTest, IntegerBounds) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const ValueReader<uint64_t> u = u64();
  const ValueReader<int64_t> s = i64();
  // An integer one above the 64-bit maximum no longer fits and is taken as floating point, hence
  // `invalid type`. By contrast -1 is a proper integer outside the range of u64, hence `invalid
  // value`. Whole numbers written as 1.0 or 1e3 are refused too, and 1e400 is too large even for a
  // double.
  const Case kUnsigned[] = {
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
  };
  for (const Case& c : kUnsigned) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> r = read_value<uint64_t>(c.text, u);
    EXPECT_EQ(c.outcome, r ? "ok" : r.error().message());
  }
  EXPECT_EQ(UINT64_MAX, *read_value<uint64_t>("18446744073709551615", u));

  // 9223372036854775808 is too large for i64 but still fits an unsigned integer, so it is an
  // `invalid value`. One below the i64 minimum fits neither kind and turns into floating point. So
  // does -0, because an integer can't keep its sign.
  const Case kSigned[] = {
      {"-9223372036854775808", "ok"},
      {"9223372036854775807", "ok"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected i64 at line 1 column 3"},
  };
  for (const Case& c : kSigned) {
    SCOPED_TRACE(c.text);
    Result<int64_t> r = read_value<int64_t>(c.text, s);
    EXPECT_EQ(c.outcome, r ? "ok" : r.error().message());
  }
  // The rows above only tell that the limits are accepted; these lines check that they arrive
  // unrounded.
  EXPECT_EQ(INT64_MIN, *read_value<int64_t>("-9223372036854775808", s));
  EXPECT_EQ(INT64_MAX, *read_value<int64_t>("9223372036854775807", s));
}

TEST(JsonReadTest, ListsOfRecordsIntegersAndTexts) {
  // The two items mix the array and the object form, since each element of a list chooses its own.
  Result<Listing> r =
      read(R"({"items":[["a",null,"n","file",1,2],{"id":"b","name":"m","type":"dir","size":0,"mtime":0}],
                               "parts":[0,3],"names":["x","y"],"more":true})",
           kListing);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(2u, r->items.size());
  EXPECT_EQ("b", r->items[1].id);
  EXPECT_EQ((std::vector<uint64_t>{0, 3}), r->parts);
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), r->names);
  EXPECT_TRUE(r->more);

  EXPECT_EQ("ok", outcome(R"({"parts":[]})", kListing));
  EXPECT_EQ("invalid type: map, expected a sequence at line 1 column 9",
            outcome(R"({"parts":{}})", kListing));
  EXPECT_EQ("invalid value: integer `-1`, expected u64 at line 1 column 15",
            outcome(R"({"parts":[0, -1]})", kListing));
  // The position is the closing brace of the inner record, not the end of the text: 10 characters
  // up to the list's bracket plus 44 of the record make 54.
  EXPECT_EQ("missing field `mtime` at line 1 column 54",
            outcome(R"({"items":[{"id":"a","name":"n","type":"file","size":1}]})", kListing));
  EXPECT_EQ("invalid type: null, expected struct Entry at line 1 column 12",
            outcome(R"({"item":null})", kItem));
  EXPECT_EQ("invalid length 0, expected struct Item with 1 element at line 1 column 2", outcome("[]", kItem));
  EXPECT_EQ("missing field `item` at line 1 column 2", outcome("{}", kItem));
}

TEST(JsonReadTest, RecursionLimitAppliesToReadValuesOnly) {
  // Every array and object of a read value counts, the top-level one as level 1.
  for (int levels : {1, 127, 128}) {
    SCOPED_TRACE(levels);
    Result<Tree> r = read_value<Tree>(std::string(levels, '[') + std::string(levels, ']'), tree());
    // 127 levels is the deepest that reads. The 128th opening bracket fails as soon as it is met,
    // so its column is 128.
    EXPECT_EQ(levels <= 127 ? "ok" : "recursion limit exceeded at line 1 column 128",
              r ? "ok" : r.error().message());
  }
  // A record and its list are a level each: 64 nodes reach level 127, the 65th node's list is the 128th.
  EXPECT_EQ("ok", outcome(nested_kids(64), kNode));
  // Node n is level 2n - 1 and its list level 2n, so the list of the 64th node is level 128. Its
  // bracket ends the 64th wrapper opening, at column 64 * 9 = 576.
  EXPECT_EQ("recursion limit exceeded at line 1 column 576", outcome(nested_kids(65), kNode));

  // Unknown keys holding far deeper values are walked without recursion and without a limit.
  const int kLevels = 100000;
  // The key `more` after the deep value proves that the skip ended at the right bracket and that
  // reading went on from there.
  std::string skipped = R"({"junk":)" + std::string(kLevels, '[') + R"({"a":{"b":[1,"x",null]}})" +
                        std::string(kLevels, ']') + R"(,"more":true})";
  Result<Listing> r = read(skipped, kListing);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->more);
  // A malformed skipped value still fails.
  std::string broken = R"({"junk":)" + std::string(kLevels, '[') + std::string(kLevels - 1, ']') + "}";
  // One closing bracket is missing, so the final brace arrives while the outermost list is still
  // open. It is the last character, which makes its column the length of the text.
  EXPECT_EQ("expected `,` or `]` at line 1 column " + std::to_string(broken.size()),
            outcome(broken, kListing));
}

TEST(JsonReadTest, StringEscapesAndSurrogatePairs) {
  struct Case {
    std::string text;
    std::string outcome;  // the decoded text, or the error message
  };
  const Case kCases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\u00e9"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // text() is the reader for strings from the library, not the member of the same name in Case.
    Result<std::string> r = read_value<std::string>(c.text, text());
    EXPECT_EQ(c.outcome, r ? *r : r.error().message());
    // A skipped value obeys the same rules: whatever the reader accepts is JSON.
    Result<Listing> skipped = read(R"({"junk":)" + c.text + R"(,"more":true})", kListing);
    // Only success is compared, because the text around the skipped value shifts the column.
    EXPECT_EQ(r.has_value(), skipped.has_value());
  }
  // Keys are compared after their escapes are decoded.
  Result<Listing> r = read(R"({"mor\u0065":true})", kListing);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->more);
}

TEST(JsonWriteTest, PrettyAndCompactFormsNeverThrow) {
  Value v = Value::object();
  // A quote, a backslash and control characters have to be escaped in the output, while the slash
  // and the é go out as they are.
  v["name"] = "a\"b\\c\td\x01/\u00e9";
  v["size"] = uint64_t{18446744073709551615u};
  v["mtime"] = int64_t{-5};
  v["pairs"] = Value::array();
  // Keys come out in the order they were set, not sorted: `size` stands before `mtime`.
  EXPECT_EQ(R"({"name":"a\"b\\c\td\u0001/é","size":18446744073709551615,"mtime":-5,"pairs":[]})",
            dump_compact(v));
  EXPECT_EQ(
      "{\n  \"name\": \"a\\\"b\\\\c\\td\\u0001/é\",\n  \"size\": 18446744073709551615,\n"
      "  \"mtime\": -5,\n  \"pairs\": []\n}",
      dump_pretty(v));

  Value bad = Value::object();
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  bad["path"] = std::string(
      "a\xFF"
      "b");
  // The byte that isn't UTF-8 becomes U+FFFD, the three bytes EF BF BD, instead of making the dump
  // throw.
  EXPECT_EQ(
      "{\"path\":\"a\xEF\xBF\xBD"
      "b\"}",
      dump_compact(bad));
  // The lone C3 at the end starts a sequence that never finishes, and it is replaced as well.
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD",
      lossy_utf8("a\xFF"
                 "b\xC3"));
  EXPECT_EQ("caf\u00e9", lossy_utf8("caf\u00e9"));
}

}  // namespace
}  // namespace zunt::json
