// Every input stored under fuzz/corpus/<target>/ (seeds and every input that once found a fault)
// passes its target's property check, so the ordinary suite keeps those faults fixed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "checks.hpp"

namespace zunt::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplayTest, EveryStoredInputPassesItsChecks) {
  for (const Target& target : kTargets) {
    SCOPED_TRACE(target.name);
    const fs::path folder = fs::path(ZUNT_FUZZ_CORPUS) / target.name;
    size_t replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(target.check(input), "") << entry.path().filename();
      ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "no stored inputs in " << folder;
  }
}

}  // namespace
}  // namespace zunt::fuzz
