// The fake server's content route.

#include "support/fake_content.hpp"

#include <charconv>

namespace zunt::test {

namespace {

// The start of a "bytes=N-" range, or none for any other form.
std::optional<uint64_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes=") || !value.ends_with("-")) return std::nullopt;
  // "bytes=5-" has 8 characters and leaves the one digit "5". The shortest text that gets here is
  // "bytes=-", so size() - 7 is at least 0 and cannot wrap.
  std::string_view digits = value.substr(6, value.size() - 7);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The parse must use up every character, so the "1-2" left from "bytes=1-2-" is turned down, and
  // so are an empty text and a number too large for 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

Reply content(FakeServer& server, const RecordedRequest& req, const std::vector<std::string>&) {
  if (req.param("space") != "sync") return Reply::error(400, "bad_request", "unknown space");
  std::optional<std::string> id = req.param("id");
  if (!id) return Reply::error(400, "bad_request", "missing id");
  std::optional<Node> node = server.find_id(*id);
  // A directory has no content to send and is answered like an unknown id.
  if (!node || node->dir) return Reply::error(404, "not_found", "no such file");

  const std::string tag = content_etag(*node);
  const uint64_t size = node->content.size();
  Reply r;
  r.content_type = "application/octet-stream";
  r.headers = {{"ETag", tag}, {"Accept-Ranges", "bytes"}};
  std::optional<uint64_t> start;
  // A range that range_start turns down counts as no range at all, so the answer is the whole
  // content and not an error.
  if (auto range = req.header("range")) start = range_start(*range);
  std::optional<std::string> if_range = req.header("if-range");
  // With an old If-Range tag the client's first part belongs to other content, so it gets
  // everything again instead of a rest that does not fit.
  if (start && (!if_range || *if_range == tag)) {
    // This also covers an empty file, where any start is past the end, and so keeps size - 1 below
    // from wrapping.
    if (*start >= size) {
      Reply e = Reply::error(416, "range_not_satisfiable", "the range lies outside the content");
      e.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
      return e;
    }
    r.status = 206;
    // Both positions are inclusive: start 4 of 10 bytes gives "bytes 4-9/10" and a body of 6
    // bytes.
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                std::to_string(size - 1) + "/" + std::to_string(size));
    r.body = node->content.substr(*start);
    return r;
  }
  r.status = 200;
  r.body = node->content;
  return r;
}

}  // namespace

std::string content_etag(const Node& node) { return "\"" + node.etag + "\""; }

void install_content_route(FakeServer& server) { server.route("GET", "/api/v1/files/content", content); }

}  // namespace zunt::test
