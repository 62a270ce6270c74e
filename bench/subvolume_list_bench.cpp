// The subvolume listing's reading of a list in which no row is reached
// through a mount (snapshots kept in a subvolume that is not mounted), so
// every row is tried again with the lines after it joined: the parents
// looked up in an index made once per list, beside an index made again for
// every row tried, as the listing once did.  Read the two as a ratio.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "btrfs/btrfs_output_parser.h"

namespace {

namespace qb = quarvel::btrfs;

// The tool's list of `count` snapshots below the top level, beside the
// mounted subvolume 256.
std::string snapshot_list(int count) {
  std::string text =
      "ID\tgen\ttop level\tparent_uuid\tuuid\tpath\n"
      "--\t---\t---------\t-----------\t----\t----\n"
      "256\t9\t5\t-\tu256\t@\n";
  for (int i = 0; i < count; ++i)
    text += std::to_string(1000 + i) + "\t9\t5\tp256\tu" + std::to_string(i) +
            "\t@snapshots/" + std::to_string(i) + "/snapshot\n";
  return text;
}

std::vector<qb::mount_info> root_mount() {
  std::vector<qb::mount_info> mounts(1);
  mounts[0].root = "/@";
  mounts[0].mount_point = "/";
  mounts[0].subvol_id = "256";
  return mounts;
}

template <bool kIndexPerRow>
void BM_ReadSubvolumeList(benchmark::State& state) {
  const std::string text = snapshot_list(static_cast<int>(state.range(0)));
  const std::vector<qb::subvolume_info> parents =
      qb::parse_subvolume_list(text);
  const std::vector<qb::mount_info> mounts = root_mount();
  const qb::TopLevelPaths once(parents, "256");
  for (auto _ : state) {
    const auto names_it = [&](const qb::subvolume_info& row) {
      std::string rest;
      const std::string inside =
          kIndexPerRow ? qb::TopLevelPaths(parents, "256")(row) : once(row);
      return qb::reaching_mount(inside, &mounts[0], mounts, rest) != nullptr;
    };
    benchmark::DoNotOptimize(qb::read_subvolume_list(text, names_it));
  }
}

BENCHMARK_TEMPLATE(BM_ReadSubvolumeList, false)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ReadSubvolumeList, true)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
