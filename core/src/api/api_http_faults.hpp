// Failures that tests make the transfer thread's multi handle report, to check how the thread
// copes with them. Nothing outside tests sets them; they are process-wide.
#pragma once

#include <atomic>

namespace zunt::api::faults {

struct MultiFaults {
  std::atomic<int> poll{0};     // a multi error code that every wait reports instead of waiting; 0: none
  std::atomic<int> perform{0};  // a multi error code that the next step holding transfers reports once
  std::atomic<long> polls{0};   // waits begun, failed or not
};

MultiFaults& multi_faults();

}  // namespace zunt::api::faults
