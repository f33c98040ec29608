// Runs the built zunt-sync as a user would (support/process.hpp): its own arguments, an environment
// of the test's choosing, a working folder, and both outputs captured.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace zunt::testing {

using test_support::ProcessOptions;
using test_support::ProgramRun;

#ifdef ZUNT_SYNC_BINARY
// Runs the built zunt-sync to its end.
inline ProgramRun run_zunt_sync(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  return test_support::run_program(ZUNT_SYNC_BINARY, args, options);
}
#endif

}  // namespace zunt::testing
