// How long the scheme takes to answer from the embedded table: one
// benchmark per asset (resolve the URL, decompress, pick the media type)
// and one for the whole set, as a page load asks for it. The goal for the
// whole set is under 1 ms of CPU time.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "assets.h"
#include "brotli_decoder.h"
#include "page_origin.h"

namespace {

using brightloom::assets::Table;

std::string url_for(std::string_view key) { return std::string(brightloom::kPageOrigin) + std::string(key); }

void resolve_one(benchmark::State& state, std::string url, std::size_t raw_size) {
  Table table = brightloom::assets::embedded_table();
  for (auto _ : state) {
    brightloom::assets::Answer answer = brightloom::assets::answer_for_url(table, url);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
}

void BM_WholeSet(benchmark::State& state) {
  Table table = brightloom::assets::embedded_table();
  std::vector<std::string> urls;
  std::size_t raw = 0;
  for (const auto& entry : table) {
    urls.push_back(url_for(entry.key));
    raw += brightloom::assets::decompress(entry.compressed)->size();
  }
  for (auto _ : state) {
    for (const std::string& url : urls) {
      brightloom::assets::Answer answer = brightloom::assets::answer_for_url(table, url);
      benchmark::DoNotOptimize(answer);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
  state.counters["assets"] = static_cast<double>(urls.size());
}
BENCHMARK(BM_WholeSet);

}  // namespace

int main(int argc, char** argv) {
  Table table = brightloom::assets::embedded_table();
  std::size_t compressed = 0;
  std::size_t raw = 0;
  for (const auto& entry : table) {
    std::size_t size = brightloom::assets::decompress(entry.compressed)->size();
    compressed += entry.compressed.size();
    raw += size;
    benchmark::RegisterBenchmark(("BM_Asset" + std::string(entry.key)).c_str(), resolve_one, url_for(entry.key), size);
  }
  benchmark::AddCustomContext("table_entries", std::to_string(table.size()));
  benchmark::AddCustomContext("table_compressed_bytes", std::to_string(compressed));
  benchmark::AddCustomContext("table_raw_bytes", std::to_string(raw));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
