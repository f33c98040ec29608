// The fake server's content route: GET "/api/v1/files/content?space=sync&id=ID" answered from the
// server's tree with an ETag, honouring "Range: bytes=N-" and "If-Range" as a real server does.
#pragma once

#include "support/fake_server.hpp"

namespace zunt::test {

// Adds the route to `server`. A range from inside the content gives 206 with the rest; a range at
// or past its end gives 416; an If-Range that is not the current ETag, or no range, gives 200 with
// the whole content. Faults set on the path (truncation, stalls, statuses) apply as for any route.
void install_content_route(FakeServer& server);

// The ETag header value the route sends for a node: its etag in double quotes.
std::string content_etag(const Node& node);

}  // namespace zunt::test
