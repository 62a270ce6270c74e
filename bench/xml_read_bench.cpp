// xml::read_document on 64 MiB documents at the limits of element work
// (elements of 1000 attributes as many as the bound allows; elements of 6
// attributes all along) beside a plain document of the same size (elements
// of text): read the first two as ratios to the third.  The document of
// 1000-attribute elements all along, which libxml2 alone reads in time
// quadratic in its elements' attributes, is refused: its line is the time
// of the refusal.  Elements of 6 attributes all along are millions of
// nodes: libxml2 spends on each node what it spends on an element of text,
// so that line reads against a plain document of as many elements.
#include <cstddef>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "common/qv_logger.h"
#include "opennebula/qv_opennebula_xml.h"

namespace xml = qv_opennebula_common::xml;

namespace {

constexpr std::size_t kSize = std::size_t{64} << 20;

// A benchmark runs on the host as it is: its log records (the refusals)
// never read the installed logger configuration.
const bool kLoggerConfigOff = [] {
  QvLogStream::read_config_ = false;
  return true;
}();

std::string element_with(int attributes) {
  std::string element = "<E";
  for (int i = 0; i < attributes; ++i) {
    element += " a" + std::to_string(i) + "=\"\"";
  }
  return element + "/>\n";
}

const std::string& plain_element() {
  static const std::string element = "<E>" + std::string(1000, 'x') + "</E>\n";
  return element;
}

// kSize bytes of `element`, one `dense` element after every `spacing` of
// them replaced by `dense`; the end is plain text, so that libxml2 reads
// the document from memory whole (it stops on one whose last start tag
// ends in its last 250 bytes).
std::string document(const std::string& element, const std::string& dense,
                     std::size_t spacing) {
  std::string text = "<R>\n";
  text.reserve(kSize + plain_element().size());
  for (std::size_t i = 0; text.size() < kSize - 2 * plain_element().size();
       ++i) {
    text += spacing != 0 && i % spacing == 0 ? dense : element;
  }
  text += plain_element() + "</R>\n";
  return text;
}

void read(benchmark::State& state, const std::string& text, bool read_whole) {
  for (auto _ : state) {
    xml::DocPtr doc = xml::read_document(text);
    if ((doc != nullptr) != read_whole) std::abort();
    benchmark::DoNotOptimize(doc.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_PlainElements(benchmark::State& state) {
  static const std::string text = document(plain_element(), "", 0);
  read(state, text, true);
}

// As many elements of 1000 attributes as the bound allows (1,000,000 of
// element work each against 2^20 + the size): one per 1.1 MiB.
void BM_ThousandAttributesAtTheBound(benchmark::State& state) {
  const std::string thousand = element_with(1000);
  const std::size_t per_mib = (std::size_t{1} << 20) / plain_element().size();
  static const std::string text =
      document(plain_element(), thousand, per_mib + per_mib / 10);
  read(state, text, true);
}

void BM_SixAttributesAllAlong(benchmark::State& state) {
  static const std::string text = document(element_with(6), "", 0);
  read(state, text, true);
}

void BM_ThousandAttributesAllAlongRefused(benchmark::State& state) {
  static const std::string text = document(element_with(1000), "", 0);
  read(state, text, false);
}

BENCHMARK(BM_PlainElements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThousandAttributesAtTheBound)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SixAttributesAllAlong)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ThousandAttributesAllAlongRefused)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
