// Speed of lower-casing paths, which planning and the ignore rules do for every path of a pass.
// Each run lowers the same set of rels, as a pair's folders hold them: all ASCII, or with names in
// other scripts. Figures are per path (items) and per byte.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace {

std::vector<std::string> rels(bool mixed) {
  static const char* const kAscii[] = {
      "Documents/Projects/2024/Quarterly Report Q3 final.docx",
      "Photos/Holiday 2023/IMG_4711.JPG",
      "src/core/model/model.cpp",
      "Music/Album/01 - Intro.flac",
      "Invoices/2024-03/Invoice-000123.pdf",
      "node_modules/.bin/README.md",
  };
  static const char* const kMixed[] = {
      "Dokumente/Übersicht/Präsentation März.pptx",
      "Фотографии/Отпуск 2023/Море.JPG",
      "Έγγραφα/ΣΥΜΒΑΣΕΙΣ/Σύμβαση ΟΔΟΣ.pdf",
      "写真/旅行 2023/東京タワー.jpg",
      "Projects/Café Résumé/Notes.txt",
      "İstanbul/Straße/Ärger.odt",
  };
  std::vector<std::string> out;
  for (int copy = 0; copy < 100; ++copy) {
    for (const char* rel : mixed ? kMixed : kAscii)
      out.push_back(std::string(rel) + " " + std::to_string(copy));
  }
  return out;
}

void lower(benchmark::State& state, bool mixed) {
  const std::vector<std::string> paths = rels(mixed);
  std::size_t bytes = 0;
  for (const std::string& p : paths) bytes += p.size();
  for (auto _ : state) {
    for (const std::string& p : paths) benchmark::DoNotOptimize(zunt::model::lower_case(p));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LowerAscii(benchmark::State& state) { lower(state, false); }
void BM_LowerMixed(benchmark::State& state) { lower(state, true); }

BENCHMARK(BM_LowerAscii);
BENCHMARK(BM_LowerMixed);

}  // namespace

BENCHMARK_MAIN();
