// Runs the built zunt-sync as a user would (support/process.hpp): its own arguments, an environment
// of the test's choosing, a working folder, and both outputs captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "support/process.hpp"

namespace zunt::testing {

using test_support::ProcessOptions;
using test_support::ProgramRun;

// The text of `path` as the program takes it on its command line and shows it: UTF-8, with the
// system's separators.
inline std::string path_text(std::filesystem::path path) { return base::path_to_utf8(path.make_preferred()); }

#ifdef ZUNT_SYNC_BINARY
// Runs the built zunt-sync to its end.
inline ProgramRun run_zunt_sync(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  return test_support::run_program(ZUNT_SYNC_BINARY, args, options);
}
#endif

}  // namespace zunt::testing
