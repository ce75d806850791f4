// Throughput of the agent's hot paths: the JSON writer and parser on a distribution-list-sized
// document, the value text form used by the poll log line, and the MD5 of a package file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/cryptoUtil.hpp"
#include "utils/json.hpp"

namespace {

using morva::utils::Json;

// A distribution list of `n` package records, as the server sends it.
std::string distributionList(int n) {
  Json list = Json::object();
  for (int i = 0; i < n; ++i) {
    std::string name = "package-" + std::to_string(i);
    list[name] = {{"name", name},
                  {"version", "1.2." + std::to_string(i)},
                  {"downloadPath", "/files/" + name + "_build7.tar.gz"},
                  {"filehash", "0123456789abcdef0123456789abcdef"},
                  {"installShellPath", "/files/install-" + name + ".sh"},
                  {"scripthash", "fedcba9876543210fedcba9876543210"},
                  {"postInstall", "echo done && systemctl daemon-reload"}};
  }
  return list.dump();
}

void BM_ParseDistributionList(benchmark::State& state) {
  std::string text = distributionList(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(morva::utils::ParseJsonObject(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDistributionList)->Arg(10)->Arg(1000);

void BM_MarshalIndented(benchmark::State& state) {
  Json value = *morva::utils::ParseJson(distributionList(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(morva::utils::MarshalJson(value, morva::utils::JsonLayout::Indented));
}
BENCHMARK(BM_MarshalIndented)->Arg(10)->Arg(1000);

void BM_ValueText(benchmark::State& state) {
  Json value = *morva::utils::ParseJson(distributionList(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(morva::utils::ValueText(value));
}
BENCHMARK(BM_ValueText)->Arg(10)->Arg(1000);

void BM_FileMd5(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "morva-bench-md5.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int64_t i = 0; i < state.range(0); ++i) out << block;
  }
  for (auto _ : state) benchmark::DoNotOptimize(morva::utils::GetFileMd5(path.string()));
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FileMd5)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
