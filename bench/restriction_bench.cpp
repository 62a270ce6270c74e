// The -B list's restriction check (-j) at 1,000 and 10,000 resources against
// as many restrictions, none of which matches (every pair is looked at),
// beside the earlier check that put both paths of every pair in their
// normal form inside the inner loop: read the two as a ratio.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "module/module_resource_path.h"
#include "module/qv_module_options.h"

namespace {

// A -B list of `count` resources, written to a file and read as the program
// reads it; spelled with a trailing "/" and a "//" so that normalising is
// real work.
ResourceList resources(int count) {
  char name[] = "/tmp/qv-restriction-bench.XXXXXX";
  const int fd = ::mkstemp(name);
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) json += ",";
    json += "{\"path\": \"/mnt/pool//volumes/volume-" + std::to_string(i) +
            "/data/\"}";
  }
  json += "]";
  if (fd < 0 || ::write(fd, json.data(), json.size()) !=
                    static_cast<ssize_t>(json.size()))
    std::abort();
  ::close(fd);
  ResourceList list;
  if (!list.parse_json_file(name)) std::abort();
  ::unlink(name);
  return list;
}

std::vector<std::string> restrictions(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back("/srv/./restricted/area-" + std::to_string(i) + "/");
  return lines;
}

// The earlier check, kept here only as the peer.
bool quadratic_check(const ResourceList& list,
                     const std::vector<std::string>& restrictions) {
  using quarvel::module::normal_resource_path;
  for (const std::string& restriction : restrictions)
    for (const std::string& resource : list.resources())
      if (normal_resource_path(restriction) == normal_resource_path(resource))
        return false;
  return true;
}

void BM_Check(benchmark::State& state) {
  const ResourceList list = resources(static_cast<int>(state.range(0)));
  const auto lines = restrictions(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(list.check_local_restrictions(lines));
}

void BM_QuadraticPeer(benchmark::State& state) {
  const ResourceList list = resources(static_cast<int>(state.range(0)));
  const auto lines = restrictions(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quadratic_check(list, lines));
}

BENCHMARK(BM_Check)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// The peer takes tens of seconds at 10,000: one pass is enough to read it.
BENCHMARK(BM_QuadraticPeer)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuadraticPeer)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
