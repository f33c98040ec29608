// The strict JSON reader, through each record that comes from outside.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/utf8.hpp"
#include "checks.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace zunt::fuzz {

namespace {

// What is wrong with the reader's answer for `text`: an accepted text that a full JSON parser
// refuses, or an error without a position inside the text.
std::string judge(std::string_view what, std::string_view text, const Error* error) {
  if (error == nullptr) {
    if (!nlohmann::json::accept(text)) {
      return fmt::format("{}: accepted text that is not JSON", what);
    }
    return {};
  }
  const json::ReadError* at = error->find<json::ReadError>();
  if (at == nullptr) return fmt::format("{}: error without a position: {}", what, error->to_string());
  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (at->line < 1 || at->line > lines) {
    return fmt::format("{}: line {} outside the text's {} lines", what, at->line, lines);
  }
  // The length of the line named.
  size_t start = 0;
  for (uint64_t l = 1; l < at->line; ++l) start = text.find('\n', start) + 1;
  const size_t end = std::min(text.find('\n', start), text.size());
  if (at->column > end - start) {
    return fmt::format("{}: column {} past the end of line {} ({} bytes)", what, at->column, at->line,
                       end - start);
  }
  const std::string where = fmt::format(" at line {} column {}", at->line, at->column);
  if (error->to_string().find(where) == std::string::npos) {
    return fmt::format("{}: message does not say{}: {}", what, where, error->to_string());
  }
  return {};
}

template <class T>
std::string check_record(std::string_view what, std::string_view text) {
  const Result<T> r = api::read_json<T>(text);
  return judge(what, text, r ? nullptr : &r.error());
}

// A settings file that reads is written, read back, and must be the same record.
std::string check_settings(std::string_view text) {
  const Result<config::AgentConfig> read = config::parse_config(text);
  if (std::string verdict = judge("settings", text, read ? nullptr : &read.error()); !verdict.empty()) {
    return verdict;
  }
  if (!read) return {};
  const Result<std::string> written = config::format_config(*read);
  if (!written) return "settings: a record read from text can't be written: " + written.error().to_string();
  if (!nlohmann::json::accept(*written)) return "settings: wrote text that is not JSON: " + *written;
  const Result<config::AgentConfig> again = config::parse_config(*written);
  if (!again) return "settings: written text does not read back: " + again.error().to_string();
  if (!(*again == *read)) return "settings: the record read back differs: " + *written;
  return {};
}

// An error body never fails to read; what it gives is text, and details is JSON.
std::string check_error_body(uint16_t status, std::string_view body) {
  const api::ApiError::Http e = api::read_error_body(status, body);
  if (e.status != status) return "error body: status changed";
  if (!base::is_utf8(e.code) || !base::is_utf8(e.message)) return "error body: code or message not UTF-8";
  if (!nlohmann::json::accept(e.details)) return "error body: details is not JSON: " + e.details;
  return {};
}

constexpr std::array<uint16_t, 8> kStatuses = {400, 401, 403, 404, 409, 418, 500, 599};

}  // namespace

std::string check_json(std::string_view input) {
  if (input.empty()) return {};
  const auto pick = static_cast<unsigned char>(input[0]);
  const std::string_view text = input.substr(1);
  switch (pick % 8) {
    case 0:
      return check_settings(text);
    case 1:
      return check_record<api::ListPage>("listing page", text);
    case 2:
      return check_record<api::ChangesResponse>("change-feed page", text);
    case 3:
      return check_record<api::LoginResponse>("sign-in answer", text);
    case 4:
      return check_record<api::ServerInfo>("server info", text);
    case 5:
      return check_record<api::UploadSession>("upload session", text);
    case 6:
      return check_record<api::ConflictEvent>("conflict event", text);
    default:
      return check_error_body(kStatuses[(pick / 8) % kStatuses.size()], text);
  }
}

}  // namespace zunt::fuzz
