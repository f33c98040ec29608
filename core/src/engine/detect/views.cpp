#include "engine/detect/views.hpp"

#include "ignore/ignore.hpp"

namespace zunt::engine::detect {

// True when no component of `rel` is named like a build-output folder. For such a path the scan's
// ignore test (markers on disk only) and the comparison's (markers on disk or on the server) agree,
// so an item the scan reported needs no second test.
bool no_build_output_names(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!ignore::build_markers(name).empty()) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zunt::engine::detect
