#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace zunt {

namespace {

// True when `outer` already shows `inner` as its own ending ("can't reach the server: refused" over
// "refused"): written after it, `inner` would only be a second copy.
bool shows(std::string_view outer, std::string_view inner) {
  if (outer == inner) return true;
  return outer.ends_with(inner) && outer.substr(0, outer.size() - inner.size()).ends_with(": ");
}

}  // namespace

Error Error::context(std::string message) const& {
  Error outer(std::move(message));
  outer.source_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.source_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->source()) out.push_back(e->message());
  return out;
}

std::string Error::to_string() const {
  std::string out;
  const std::string* shown = nullptr;  // the message of the last link written
  for (const Error* e = this; e != nullptr; e = e->source()) {
    const std::string& message = e->message();
    if (shown != nullptr && shows(*shown, message)) continue;
    if (!out.empty()) out += ": ";
    out += message;
    shown = &message;
  }
  return out;
}

Error io_error(int errno_value) {
  // The C library's text for the value, as strerror gives it, without strerror's shared buffer.
  std::string text = std::generic_category().message(errno_value);
  return Error::with(IoError{errno_value}, fmt::format("{} (os error {})", text, errno_value));
}

Error io_error(int errno_value, std::string context) {
  return io_error(errno_value).context(std::move(context));
}

Error interrupted() { return Error::with(Interrupted{}, "stopped for a waiting command"); }

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string format_ending_error(const Error& e) {
  std::string out = "Error: ";
  append_indented(out, e.message(), 0);
  out += '\n';
  std::vector<const Error*> causes;
  for (const Error* c = e.source(); c != nullptr; c = c->source()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0]->message(), 4);
    out += '\n';
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i]->message(), 7);
    out += '\n';
  }
  return out;
}

}  // namespace zunt
