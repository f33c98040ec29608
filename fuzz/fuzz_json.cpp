// libFuzzer entry for the json checks (see checks.hpp).

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zunt::fuzz::run_or_abort(zunt::fuzz::check_json, data, size);
}
