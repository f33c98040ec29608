// Speed of the pair planner on large scopes. Planning must stay near n log n: the time for
// 200,000 paths should stay below 2.3 times the time for 100,000.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "planner/planner.hpp"

namespace {

using zunt::model::BaseRow;
using zunt::model::EntryKind;
using zunt::model::LocalEntry;
using zunt::model::RemoteRow;

struct Views {
  std::vector<BaseRow> base;
  std::vector<LocalEntry> local;
  std::vector<RemoteRow> remote;
};

std::string hash_of(uint64_t n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), '0') + h;
}

// A pair of `files` files in folders of 50 under 20 top folders, as a year of use leaves it:
// most files unchanged, some edited here or on the server, some new or deleted on either side.
Views make_views(uint64_t files) {
  Views v;
  v.base.reserve(files + files / 50);
  v.local.reserve(files + files / 50);
  v.remote.reserve(files + files / 50);
  const uint64_t folders = (files + 49) / 50;
  for (uint64_t d = 0; d < folders; ++d) {
    const std::string dir = "Projects " + std::to_string(d % 20) + "/Folder " + std::to_string(d);
    const std::string id = "d" + std::to_string(d);
    v.base.push_back(BaseRow{.rel = dir, .kind = EntryKind::Dir, .item_id = id, .etag = "d"});
    v.local.push_back(LocalEntry{.rel = dir, .is_dir = true});
    v.remote.push_back(RemoteRow{.rel = dir, .id = id, .kind = EntryKind::Dir, .etag = "d"});
  }
  for (uint64_t i = 0; i < files; ++i) {
    const std::string rel = "Projects " + std::to_string((i / 50) % 20) + "/Folder " +
                            std::to_string(i / 50) + "/Report " + std::to_string(i) + ".docx";
    const std::string id = "f" + std::to_string(i);
    const std::string hash = hash_of(i);
    const uint64_t size = 1000 + i % 9000;
    const int64_t mtime = 1'700'000'000'000 + static_cast<int64_t>(i);
    const BaseRow base{.rel = rel, .item_id = id, .etag = "e1", .hash = hash, .size = size, .mtime = mtime};
    const LocalEntry local{.rel = rel, .size = size, .mtime = mtime};
    const RemoteRow remote{.rel = rel, .id = id, .size = size, .mtime = mtime, .etag = "e1", .hash = hash};
    switch (i % 100) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:  // edited here
        v.base.push_back(base);
        v.local.push_back(
            LocalEntry{.rel = rel, .hash = hash_of(i + files), .size = size + 1, .mtime = mtime + 5000});
        v.remote.push_back(remote);
        break;
      case 5:
      case 6:
      case 7: {  // edited on the server
        v.base.push_back(base);
        v.local.push_back(local);
        RemoteRow changed = remote;
        changed.etag = "e2";
        changed.hash = hash_of(i + 2 * files);
        v.remote.push_back(changed);
        break;
      }
      case 8:
      case 9:
      case 10:  // new here
        v.local.push_back(LocalEntry{.rel = rel, .hash = hash, .size = size, .mtime = mtime});
        break;
      case 11:
      case 12:  // new on the server
        v.remote.push_back(remote);
        break;
      case 13:  // deleted here
        v.base.push_back(base);
        v.remote.push_back(remote);
        break;
      case 14:  // deleted on the server
        v.base.push_back(base);
        v.local.push_back(local);
        break;
      default:
        v.base.push_back(base);
        v.local.push_back(local);
        v.remote.push_back(remote);
        break;
    }
  }
  return v;
}

void BM_PlanPair(benchmark::State& state) {
  const uint64_t files = static_cast<uint64_t>(state.range(0));
  const Views v = make_views(files);
  const zunt::planner::PlanInput input{
      .base = v.base, .local = v.local, .remote = v.remote, .delete_limit = files / 2};
  size_t actions = 0;
  for (auto _ : state) {
    std::vector<zunt::planner::Action> plan = zunt::planner::plan_pair(input);
    actions = plan.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["actions"] = static_cast<double>(actions);
  // Seconds per path, shown with SI prefixes (n for nanoseconds).
  state.counters["per_path"] =
      benchmark::Counter(static_cast<double>(files),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlanPair)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process between iterations: otherwise the C library hands the
  // planner's large buffers back to the system after each call and every next call pays for
  // fresh pages again, which on virtual machines costs more than the planning itself and makes
  // the larger size jump at random.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
