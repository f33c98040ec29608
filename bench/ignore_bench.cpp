// Speed of the built-in ignore rules, which a scan asks about every name it meets: names as people's
// folders hold them (almost none ignored), in ASCII and in other scripts. Figures are per name.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ignore/ignore.hpp"

namespace {

std::vector<std::string> names(bool mixed) {
  static const std::vector<const char*> kAscii = {
      "IMG_4711.JPG", "Quarterly Report Q3 final.docx",
      "notes.txt",    "invoice_2024-03.pdf",
      "main.cpp",     "Folder 7",
      "README.md",    "Thumbs.db",
  };
  static const std::vector<const char*> kMixed = {
      "Übersicht März.pptx", "Море.JPG", "Σύμβαση.pdf", "東京タワー.jpg", "Café Résumé.txt", "İstanbul.odt",
  };
  std::vector<std::string> out;
  for (int copy = 0; copy < 100; ++copy) {
    for (const char* name : mixed ? kMixed : kAscii) out.push_back(std::to_string(copy) + " " + name);
  }
  return out;
}

void builtin(benchmark::State& state, bool mixed) {
  const std::vector<std::string> list = names(mixed);
  for (auto _ : state) {
    for (const std::string& name : list) benchmark::DoNotOptimize(zunt::ignore::builtin_ignored_name(name));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void BM_BuiltinIgnoredAscii(benchmark::State& state) { builtin(state, false); }
void BM_BuiltinIgnoredMixed(benchmark::State& state) { builtin(state, true); }

BENCHMARK(BM_BuiltinIgnoredAscii);
BENCHMARK(BM_BuiltinIgnoredMixed);

}  // namespace

BENCHMARK_MAIN();
