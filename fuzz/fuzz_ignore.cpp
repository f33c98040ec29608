// libFuzzer entry for the ignore checks (see checks.hpp).

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zunt::fuzz::run_or_abort(zunt::fuzz::check_ignore, data, size);
}
