/*
 * Reads JSON by pulling: the caller asks for one value at a time and a single cursor, pos_, moves
 * forward through the text. A container is walked by its begin call, then next_element or next_key
 * with colon before each value, until they answer false, then its end call; finish checks that
 * nothing but whitespace is left. The depth_ and first_ fields carry the container state between
 * those calls. On top of this, read_record fills a struct from a table of fields and read_word
 * maps a string to its index in a list. Errors carry a line and column, and a failed read leaves
 * the cursor where it stopped.
 */
#include "json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zunt::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 in parse_string turns into "invalid
// escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs a scalar value: parse_string has refused lone surrogates and joined pairs before it calls
// this. The leading byte's high bits give the sequence length and each later byte carries six
// bits, so 0xE9 becomes C3 A9 (0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A found string as a message shows it: quoted, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Compared as unsigned, since where char is signed the bytes of a multi-byte character would
    // be negative and pass for control bytes below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A floating-point value as a message shows it: always with a decimal point or an exponent.
std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  // The letters "i" and "n" keep infinity and NaN from gaining a ".0"; a plain "3" becomes "3.0",
  // so a message can't confuse it with an integer.
  if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
  return s;
}

// The tail of an "unknown variant" message: two words give "`a` or `b`", three give "one of `a`,
// `b`, `c`".
std::string expected_words(const std::vector<std::string_view>& words) {
  switch (words.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", words[0]);
    case 2:
      return fmt::format("`{}` or `{}`", words[0], words[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", words[i]);
      }
      return out;
    }
  }
}

}  // namespace

// The result of parse_number; `kind` tells which one of u, i and f holds the value. signed_int is
// set for negative integers alone, which lets read_u64 refuse that kind without looking at the
// value.
struct Reader::Number {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::unsigned_int:
        return fmt::format("integer `{}`", u);
      case Kind::signed_int:
        return fmt::format("integer `{}`", i);
      case Kind::floating:
        break;
    }
    return fmt::format("floating point `{}`", float_text(f));
  }
};

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Decides by the first byte alone and consumes only whitespace, so "nope" is reported as null and
// fails later in parse_ident. Unless the answer is end, pos_ is then on the first byte of the
// value, and the parse functions rely on that.
Reader::Kind Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Kind::end;
  char c = text_[pos_];
  switch (c) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      return c == '-' || is_digit(c) ? Kind::number : Kind::other;
  }
}

// Columns come from the number of bytes before the offset. With at_next the byte at pos_ is
// counted too, which suits a check that looked at a byte without consuming it; without it, the
// last consumed byte is the one pointed at.
Error Reader::error(std::string message, bool at_next) const {
  size_t off = at_next ? std::min(pos_ + 1, text_.size()) : pos_;
  return detail::with_position(std::move(message), text_, off);
}

// Matches the rest of null, true or false after the caller has consumed the first letter. It
// doesn't look past the word: in "nullx" the "x" is left for whatever reads next.
Status Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// REQUIRES: pos_ is on "-" or a digit. The digits are summed up as an unsigned magnitude while the
// grammar is checked, and only then is the kind chosen: integers stay exact where they fit, and
// everything else goes through strtod on the original text.
Status Reader::parse_number(Number& n) {
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::unexpected(error("invalid number"));
  // The lexeme handed to strtod has to include the minus sign, which has already been consumed.
  size_t start = negative ? pos_ - 1 : pos_;
  char c = text_[pos_++];
  uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "012" stops here.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(error("invalid number", true));
  } else if (is_digit(c)) {
    sig = static_cast<uint64_t>(c - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto d = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so sig itself never wraps. With sig at 1844674407370955161, a
      // next digit of 5 still fits and gives the largest uint64_t, while a 6 sets overflow. The
      // loop keeps consuming digits after that, because the lexeme must span the whole number.
      if (!overflow && (sig > (std::numeric_limits<uint64_t>::max() - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  // An integer too large for 64 bits isn't an error; it is read as floating point, with that
  // type's rounding.
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(error("invalid number", true));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    // The digit is consumed by the test itself, so this error is raised without at_next.
    if (pos_ >= text_.size() || !is_digit(text_[pos_++])) return std::unexpected(error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  // The magnitude of the smallest int64_t, one more than the largest positive value.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // Minus zero and integers below the signed range read as floating point, as the text says.
  if (!is_float && negative && (sig == 0 || sig > kMinMagnitude)) is_float = true;
  if (is_float) {
    std::string lexeme(text_.substr(start, pos_ - start));
    n.kind = Number::Kind::floating;
    n.f = std::strtod(lexeme.c_str(), nullptr);
    // A value such as 1e999 becomes infinity in strtod and is refused, as JSON has no way to write
    // infinity.
    if (std::isinf(n.f)) return std::unexpected(error("number out of range"));
  } else if (negative) {
    n.kind = Number::Kind::signed_int;
    // The smallest value is handled apart because 2^63 doesn't fit in int64_t and so can't be
    // converted and then negated. Other magnitudes can: "-5" has sig 5 and gives -5.
    n.i = sig == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(sig);
  } else {
    n.kind = Number::Kind::unsigned_int;
    n.u = sig;
  }
  return {};
}

// REQUIRES: pos_ is on the opening quote. On success pos_ is just past the closing one. A null
// `out` checks the string without keeping it, which is how skip_value passes over keys and
// strings; otherwise `out` is overwritten, and after an error it may hold part of the string.
Status Reader::parse_string(std::string* out) {
  ++pos_;  // the opening quote
  const size_t first = pos_;
  if (out != nullptr) out->clear();
  unsigned char high = 0;  // non-zero once a byte above ASCII came: only then is UTF-8 checked
  for (;;) {
    // Plain text is taken in runs up to the next quote, backslash or control byte, and each run is
    // appended at once instead of byte by byte.
    size_t run = pos_;
    while (run < text_.size()) {
      auto u = static_cast<unsigned char>(text_[run]);
      if (u == '"' || u == '\\' || u < 0x20) break;
      high |= u & 0x80;
      ++run;
    }
    if (out != nullptr) out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\')
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return std::unexpected(error("invalid escape"));
    }
    if (plain != 0) {
      if (out != nullptr) *out += plain;
      continue;
    }
    // Reads four hex digits at pos_. The subtraction can't wrap, since pos_ never passes the end
    // of the text. With fewer than four bytes left the cursor goes to the end, so the error points
    // there.
    auto hex4 = [&]() -> Result<uint32_t> {
      if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return std::unexpected(error("EOF while parsing a string"));
      }
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        int h = hex_value(text_[pos_++]);
        if (h < 0) return std::unexpected(error("invalid escape"));
        v = v * 16 + static_cast<uint32_t>(h);
      }
      return v;
    };
    Result<uint32_t> cp = hex4();
    if (!cp) return std::unexpected(cp.error());
    uint32_t code = *cp;
    // A skipped string obeys the same rules as a kept one: whatever the reader accepts is JSON.
    if (code >= 0xDC00 && code <= 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    // Characters above U+FFFF are written as two escapes, and a leading surrogate must be followed
    // directly by the second one.
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        pos_ = std::min(pos_ + 1, text_.size());
        return std::unexpected(error("unexpected end of hex escape"));
      }
      pos_ += 2;
      Result<uint32_t> low = hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF)
        return std::unexpected(error("lone leading surrogate in hex escape"));
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, code);
  }
  // Escapes are ASCII, so the raw text between the quotes is valid UTF-8 exactly when its bytes are.
  if (high != 0 && !is_utf8(out != nullptr ? std::string_view(*out) : text_.substr(first, pos_ - 1 - first)))
    return std::unexpected(error("invalid unicode code point"));
  return {};
}

// Called once peek has shown the wrong kind. It parses the scalar it found, both to show its value
// and to let a syntax error inside it win over the type error. Arrays and objects are only named,
// not entered. The value may be consumed, so the caller can't try another read on it.
Error Reader::invalid_type(std::string_view expecting) {
  std::string found;
  switch (peek()) {
    case Kind::end:
      return error("EOF while parsing a value", true);
    case Kind::other:
      return error("expected value", true);
    case Kind::null:
      ++pos_;
      if (Status s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case Kind::boolean: {
      bool t = text_[pos_++] == 't';
      if (Status s = parse_ident(t ? "rue" : "alse"); !s) return s.error();
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      Number n;
      if (Status s = parse_number(n); !s) return s.error();
      found = n.describe();
      break;
    }
    case Kind::string: {
      std::string s;
      if (Status st = parse_string(&s); !st) return st.error();
      found = "string " + quoted(s);
      break;
    }
    case Kind::array:
      found = "sequence";
      break;
    case Kind::object:
      found = "map";
      break;
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

Status Reader::read_string(std::string& out, std::string_view expecting) {
  if (peek() != Kind::string) return std::unexpected(invalid_type(expecting));
  return parse_string(&out);
}

Status Reader::read_bool(bool& out) {
  if (peek() != Kind::boolean) return std::unexpected(invalid_type("a boolean"));
  // Set from the first letter, before the rest of the word is checked, so `out` counts only when
  // the call succeeds.
  out = text_[pos_++] == 't';
  return parse_ident(out ? "rue" : "alse");
}

// A negative integer has the right type but an invalid value; a fraction, an exponent or an
// integer beyond 64 bits is an invalid type. So 1.0 and 1e2 are refused even though they are whole
// numbers.
Status Reader::read_u64(uint64_t& out) {
  if (peek() != Kind::number) return std::unexpected(invalid_type("u64"));
  Number n;
  if (Status s = parse_number(n); !s) return s;
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      out = n.u;
      return {};
    case Number::Kind::signed_int:
      return std::unexpected(error(fmt::format("invalid value: {}, expected u64", n.describe())));
    case Number::Kind::floating:
      break;
  }
  return std::unexpected(error(fmt::format("invalid type: {}, expected u64", n.describe())));
}

Status Reader::read_i64(int64_t& out) {
  if (peek() != Kind::number) return std::unexpected(invalid_type("i64"));
  Number n;
  if (Status s = parse_number(n); !s) return s;
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      // parse_number gives non-negative integers as unsigned, so the upper half of the uint64_t
      // range has to be refused before the cast.
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected(error(fmt::format("invalid value: {}, expected i64", n.describe())));
      }
      out = static_cast<int64_t>(n.u);
      return {};
    case Number::Kind::signed_int:
      out = n.i;
      return {};
    case Number::Kind::floating:
      break;
  }
  return std::unexpected(error(fmt::format("invalid type: {}, expected i64", n.describe())));
}

// Answers false without consuming the value, so the caller can go on to read it as something else.
// A misspelled null is an error, not false.
Result<bool> Reader::take_null() {
  if (peek() != Kind::null) return false;
  ++pos_;
  if (Status s = parse_ident("ull"); !s) return std::unexpected(s.error());
  return true;
}

// REQUIRES: pos_ is on the opening bracket, as checked by begin_array and begin_object. The end
// calls undo the depth count.
Status Reader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(error("recursion limit exceeded", true));
  ++depth_;
  ++pos_;
  // One flag serves all levels: it is true only between an opening bracket and the first element
  // or key. The end calls clear it, because the container around a closed one already holds that
  // value.
  first_ = true;
  return {};
}

Status Reader::begin_array(std::string_view expecting) {
  if (peek() != Kind::array) return std::unexpected(invalid_type(expecting));
  return enter();
}

// On true the cursor is before an element, which the caller must read before asking again. In
// "[1,2]" the first call answers true at once, the second consumes the comma, and the third sees
// "]" and answers false. The bracket stays for end_array, so further calls answer false too.
Result<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list", true));
  char c = text_[pos_];
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(error("expected `,` or `]`", true));
  ++pos_;
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value", true));
  if (text_[pos_] == ']') return std::unexpected(error("trailing comma", true));
  return true;
}

// May also be called before next_element has answered false, by a caller that wants no more
// elements. Any further element is then an error here.
Status Reader::end_array() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list", true));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;  // the enclosing array or object now holds at least this value
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error("trailing comma", true));
  }
  return std::unexpected(error("trailing characters", true));
}

Status Reader::begin_object(std::string_view expecting) {
  if (peek() != Kind::object) return std::unexpected(invalid_type(expecting));
  return enter();
}

// Works as next_element does, but also reads the key into `key`. The caller must then call colon
// and read or skip the value before asking for the next key.
Result<bool> Reader::next_key(std::string& key) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object", true));
  char c = text_[pos_];
  if (c == '}') return false;
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value", true));
  } else {
    return std::unexpected(error("expected `,` or `}`", true));
  }
  c = text_[pos_];
  // Reached only after a comma, since a "}" without one has already returned false above.
  if (c == '}') return std::unexpected(error("trailing comma", true));
  if (c != '"') return std::unexpected(error("key must be a string", true));
  if (Status s = parse_string(&key); !s) return std::unexpected(s.error());
  return true;
}

Status Reader::colon() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object", true));
  if (text_[pos_] != ':') return std::unexpected(error("expected `:`", true));
  ++pos_;
  return {};
}

// read_word calls this right after its single value, so a second key is refused at its comma.
Status Reader::end_object() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object", true));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  if (c == ',') return std::unexpected(error("trailing comma", true));
  return std::unexpected(error("trailing characters", true));
}

// Meant for after the outermost value: it refuses a second value or stray text behind it.
Status Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(error("trailing characters", true));
  return {};
}

// Checks the skipped text against the same grammar as a kept value, but leaves depth_ and first_
// alone, so the caller's container state still holds afterwards. In [1,{"a":2}] the stack grows to
// "]", then "]}", and is empty again when the function returns.
Status Reader::skip_value() {
  // Closing brackets still owed, innermost last: an explicit stack instead of recursion, and no
  // depth limit, so that a skipped value of any depth is walked in constant stack space.
  std::string open;
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value", true));
    char c = text_[pos_];
    // Tells a non-empty container, whose first value comes next, from a value that has just ended.
    bool opened = false;
    if (c == '"') {
      if (Status s = parse_string(nullptr); !s) return s;
    } else if (c == 'n' || c == 't' || c == 'f') {
      ++pos_;
      std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (Status s = parse_ident(rest); !s) return s;
    } else if (c == '-' || is_digit(c)) {
      Number n;
      if (Status s = parse_number(n); !s) return s;
    } else if (c == '[' || c == '{') {
      ++pos_;
      skip_ws();
      char close = c == '[' ? ']' : '}';
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
      } else {
        open += close;
        opened = true;
        // The first key and its colon are consumed here, and later ones after their comma, so that
        // the top of the outer loop finds the cursor where a value belongs, in arrays and objects
        // alike.
        if (close == '}') {
          if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object", true));
          if (text_[pos_] != '"') return std::unexpected(error("key must be a string", true));
          if (Status s = parse_string(nullptr); !s) return s;
          if (Status s = colon(); !s) return s;
        }
      }
    } else {
      return std::unexpected(error("expected value", true));
    }
    if (opened) continue;
    // A value ended: close what ends here, up to the next separator.
    for (;;) {
      if (open.empty()) return {};
      skip_ws();
      char close = open.back();
      if (pos_ >= text_.size()) {
        return std::unexpected(
            error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object", true));
      }
      char d = text_[pos_];
      if (d == close) {
        ++pos_;
        open.pop_back();
        // Closing a container ends a value in the one around it, so the same checks run again one
        // level up.
        continue;
      }
      if (d != ',') {
        return std::unexpected(error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`", true));
      }
      ++pos_;
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == close) return std::unexpected(error("trailing comma", true));
      if (close == '}') {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value", true));
        if (text_[pos_] != '"') return std::unexpected(error("key must be a string", true));
        if (Status s = parse_string(nullptr); !s) return s;
        if (Status s = colon(); !s) return s;
      }
      break;
    }
  }
}

namespace detail {

Error with_position(std::string message, std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  uint64_t line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  uint64_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  // Built before `message` is moved into the ReadError, which keeps the bare message beside the
  // positioned text.
  std::string full = fmt::format("{} at line {} column {}", message, line, column);
  return Error::with(ReadError{std::move(message), line, column}, std::move(full));
}

// keys, needs and reads are parallel, indexed by field, so keys and needs must have the same
// length. The table's reads are not set here and must be in place before read_record uses it.
RecordTable make_table(std::string_view name, std::vector<std::string> keys, std::vector<Need> needs) {
  RecordTable t;
  t.expecting = fmt::format("struct {}", name);
  // Must come before keys is moved from, as it takes the count from there.
  t.length = fmt::format("struct {} with {} element{}", name, keys.size(), keys.size() == 1 ? "" : "s");
  t.keys = std::move(keys);
  t.needs = std::move(needs);
  return t;
}

namespace {

// Fields may come in any order. Unknown keys are skipped with their values, even when they repeat.
Status read_object_form(Reader& r, const RecordTable& table, void* out) {
  if (Status s = r.begin_object(table.expecting); !s) return s;
  // Records have few fields: a small inline set of flags, grown only for unusually wide records.
  std::vector<char> wide;
  char inline_seen[32] = {};
  char* seen = inline_seen;
  if (table.keys.size() > sizeof inline_seen) {
    wide.assign(table.keys.size(), 0);
    // `wide` isn't resized after this, so the pointer stays valid for the whole read.
    seen = wide.data();
  }
  std::string key;
  for (;;) {
    Result<bool> more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto it = std::find(table.keys.begin(), table.keys.end(), key);
    if (it == table.keys.end()) {
      if (Status s = r.colon(); !s) return s;
      if (Status s = r.skip_value(); !s) return s;
      continue;
    }
    auto i = static_cast<size_t>(it - table.keys.begin());
    // Refused at once, before the second value is looked at, even when both values are equal.
    if (seen[i] != 0) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
    seen[i] = 1;
    if (Status s = r.colon(); !s) return s;
    if (Status s = table.reads[i](r, out); !s) return s;
  }
  if (Status s = r.end_object(); !s) return s;
  for (size_t i = 0; i < table.keys.size(); ++i) {
    // Checked only once the object has ended, as a field may be its last key. When several are
    // missing, the first in table order is named.
    if (seen[i] == 0 && table.needs[i] == Need::required) {
      return std::unexpected(r.error(fmt::format("missing field `{}`", table.keys[i])));
    }
  }
  return {};
}

// Elements are matched to fields by position, in table order.
Status read_array_form(Reader& r, const RecordTable& table, void* out) {
  if (Status s = r.begin_array(table.expecting); !s) return s;
  size_t count = 0;
  for (size_t i = 0; i < table.keys.size(); ++i) {
    Result<bool> more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // The closing bracket isn't consumed, so next_element answers false for the remaining fields
      // as well. They pass if all are defaulted; otherwise, with one element given, the error says
      // "invalid length 1".
      if (table.needs[i] == Need::defaulted) continue;
      // Consumes the bracket first, so that the length error is placed at the end of the array.
      if (Status s = r.end_array(); !s) return s;
      return std::unexpected(r.error(fmt::format("invalid length {}, expected {}", count, table.length)));
    }
    if (Status s = table.reads[i](r, out); !s) return s;
    ++count;
  }
  // All fields are filled by now, so an element too many is refused here.
  return r.end_array();
}

}  // namespace

// A struct may be written as an object with named fields or as an array of its values in field
// order. `out` is handed untyped to the table's readers, so it must point to the struct the table
// was made for.
Status read_record(Reader& r, const RecordTable& table, void* out) {
  switch (r.peek()) {
    case Reader::Kind::object:
      return read_object_form(r, table, out);
    case Reader::Kind::array:
      return read_array_form(r, table, out);
    default:
      return std::unexpected(r.invalid_type(table.expecting));
  }
}

// Returns the position in `words`, so the caller's list must keep the order its indexes stand for.
// The match is exact and case-sensitive.
Result<size_t> read_word(Reader& r, const std::vector<std::string_view>& words, std::string_view expecting) {
  auto lookup = [&](const std::string& w) -> Result<size_t> {
    auto it = std::find(words.begin(), words.end(), w);
    if (it == words.end()) {
      return std::unexpected(
          r.error(fmt::format("unknown variant `{}`, expected {}", w, expected_words(words))));
    }
    return static_cast<size_t>(it - words.begin());
  };
  std::string w;
  switch (r.peek()) {
    case Reader::Kind::string: {
      if (Status s = r.read_string(w); !s) return std::unexpected(s.error());
      return lookup(w);
    }
    case Reader::Kind::object: {
      // The one-key form: {"word": null}.
      if (Status s = r.begin_object(expecting); !s) return std::unexpected(s.error());
      Result<bool> more = r.next_key(w);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error("expected value", true));
      // Looked up before the colon is read, so an unknown word is reported even when what follows
      // it is malformed.
      Result<size_t> i = lookup(w);
      if (!i) return i;
      if (Status s = r.colon(); !s) return std::unexpected(s.error());
      Result<bool> null = r.take_null();
      if (!null) return std::unexpected(null.error());
      if (!*null) return std::unexpected(r.invalid_type("unit"));
      if (Status s = r.end_object(); !s) return std::unexpected(s.error());
      return i;
    }
    case Reader::Kind::end:
      // Handled apart from the default case, which would say "expected value" at the end of the
      // text when `expecting` is empty.
      return std::unexpected(r.error("EOF while parsing a value", true));
    default:
      if (expecting.empty()) return std::unexpected(r.error("expected value", true));
      return std::unexpected(r.invalid_type(expecting));
  }
}

}  // namespace detail

// These wrap the Reader's methods as ValueReader objects, so that a scalar can be read through the
// same type of callable as other values.
ValueReader<std::string> text() {
  return [](Reader& r, std::string& out) { return r.read_string(out); };
}
ValueReader<uint64_t> u64() {
  return [](Reader& r, uint64_t& out) { return r.read_u64(out); };
}
ValueReader<int64_t> i64() {
  return [](Reader& r, int64_t& out) { return r.read_i64(out); };
}
ValueReader<bool> boolean() {
  return [](Reader& r, bool& out) { return r.read_bool(out); };
}

}  // namespace zunt::json
