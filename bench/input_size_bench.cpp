// The cost of `-u` and of an edit of a saved XML document against the size
// of their input, each beside a plain read of the same bytes in the same
// run:
// - BM_UpgradeNew/N/old:0: `-u :NEW:` of a NEW of N variables (every one
//   mandatory without a value, so a Warning each, as a first install has),
//   the merged file written over NEW; old:1, the same with an OLD giving
//   every variable its value (no Warnings).  The largest NEW, 96 Ki
//   variables, is near the bound of `-u`'s inputs (1 MiB);
// - BM_EditDocument/M: the NAME of a saved TEMPLATE document of M MiB set
//   and the document saved over itself;
// - BM_PlainRead/B: a plain read of a file of B bytes.
// Each operation's line carries `x_read`, its time over that of a plain read
// of its input done in the same iteration, and `peak_MiB`, the memory the
// process held at its peak during the operation beyond what it held before
// (VmHWM, reset before the operation, free memory returned first).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/qv_file_lock.h"
#include "common/qv_file_replace.h"
#include "common/qv_log_destination.h"
#include "common/qv_logger.h"
#include "module/qv_module_universal.h"
#include "opennebula/qv_opennebula_xml_file.h"
#include "support/test_module.h"

namespace {

// A benchmark runs on the host as it is: the log records never read the
// installed logger configuration, and the saved files' locks are taken in a
// folder of the run's own.  The records go where the program's go, a log
// file and a standard stream (here standard error, sent to a file).
const std::string& work_folder() {
  static const std::string folder = [] {
    QvLogStream::read_config_ = false;
    char name[] = "/tmp/qv-size-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    const std::string made(name);
    quarvel::file_locks_folder() = made + "/locks";
    std::fflush(stderr);
    if (std::freopen((made + "/stream.log").c_str(), "a", stderr) == nullptr)
      std::abort();
    QvLogStream::set_default_loggers(QvDestination::File(made + "/run.log"),
                                     QvDestination::Stderr());
    return made;
  }();
  return folder;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) std::abort();
}

std::size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return 0;
}

// Resets the process's peak of resident memory to what it holds now.
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "5", 1) != 1) std::abort();
  ::close(fd);
}

using Clock = std::chrono::steady_clock;

double plain_read_seconds(const std::string& path) {
  const auto start = Clock::now();
  quarvel::FileReading reading;
  std::string error;
  if (!quarvel::read_whole_file(path, reading, error)) std::abort();
  benchmark::DoNotOptimize(reading.content.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times `operation` on the file at `path`, which `prepare` writes afresh
// before each iteration, beside a plain read of the file as prepared.
template <typename Prepare, typename Operation>
void against_plain_read(benchmark::State& state, const std::string& path,
                        Prepare prepare, Operation operation) {
  double operation_seconds = 0;
  double read_seconds = 0;
  double peak_kib = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    std::ifstream sized(path, std::ios::binary | std::ios::ate);
    bytes += static_cast<std::int64_t>(sized.tellg());
    read_seconds += plain_read_seconds(path);
    ::malloc_trim(0);
    reset_peak();
    const std::size_t before = status_kib("VmRSS");
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!operation()) std::abort();
    operation_seconds +=
        std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    const std::size_t peak = status_kib("VmHWM");
    if (peak > before && static_cast<double>(peak - before) > peak_kib)
      peak_kib = static_cast<double>(peak - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["x_read"] = operation_seconds / read_seconds;
  state.counters["peak_MiB"] = peak_kib / 1024;
}

// A NEW as a release ships it: a default value per option, about 10 bytes a
// variable.
std::string new_config(std::int64_t variables) {
  std::string text;
  for (std::int64_t i = 0; i < variables; ++i) {
    text += "v" + std::to_string(i) + " " + std::to_string(i % 10) + "\n";
  }
  return text;
}

// old:1 gives every variable a value in OLD (no Warnings: the merge's own
// work); old:0 has no OLD, a Warning per variable.
void BM_UpgradeNew(benchmark::State& state) {
  const std::string path = work_folder() + "/new.cfg";
  const std::string old_path = work_folder() + "/old.cfg";
  const std::string text = new_config(state.range(0));
  write_file(old_path, text);
  QvModuleOptions options;
  options.configs_list =
      (state.range(1) != 0 ? old_path : std::string()) + ":" + path + ":";
  // The base class's merge, with every option mandatory.
  qv_test::TestModule module(options);
  against_plain_read(
      state, path, [&] { write_file(path, text); },
      [&] { return module.upgrade_config(); });
}

// A saved TEMPLATE of about `mib` MiB: its NAME, then disks.
std::string template_document(std::int64_t mib) {
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  std::string text = "<TEMPLATE>\n  <NAME>one</NAME>\n";
  text.reserve(size + 256);
  for (std::size_t i = 0; text.size() < size - 128; ++i) {
    text += "  <DISK>\n    <IMAGE_ID>" + std::to_string(i) +
            "</IMAGE_ID>\n    <SOURCE>/var/lib/datastores/1/" +
            std::to_string(i * 7919) + "</SOURCE>\n  </DISK>\n";
  }
  return text + "</TEMPLATE>\n";
}

void BM_EditDocument(benchmark::State& state) {
  const std::string path = work_folder() + "/template.xml";
  const std::string text = template_document(state.range(0));
  int round = 0;
  against_plain_read(
      state, path, [&] { write_file(path, text); },
      [&] {
        return qv_opennebula_common::change_first_name_in_file(
                   path, "two" + std::to_string(++round), "bench",
                   ": no NAME in ") == 0;
      });
}

void BM_PlainRead(benchmark::State& state) {
  const std::string path = work_folder() + "/plain";
  write_file(path, std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) plain_read_seconds(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          state.range(0));
}

}  // namespace

BENCHMARK(BM_UpgradeNew)
    ->ArgNames({"variables", "old"})
    ->ArgsProduct({{4 << 10, 16 << 10, 32 << 10, 64 << 10, 96 << 10}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EditDocument)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainRead)
    ->Arg(1 << 20)
    ->Arg(200 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The documents and the log of the run go with it.
  std::error_code ignored;
  std::filesystem::remove_all(work_folder(), ignored);
  return 0;
}
