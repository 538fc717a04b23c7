// From export file to Receipt blocks, without rendering: reading and parsing
// an export, the receipt text of one order (decode_order) and its block list
// (order_to_blocks). The orders come from gen_orders.hpp, seed 1.
//
//   bench_decode [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "gen_orders.hpp"
#include "tallyslip/main.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;

namespace {

// Enough different orders that the loop does not run on one cached order.
constexpr std::size_t ORDER_COUNT = 512;

const Value& orders() {
    static const Value parsed = parse_json(bench::generate_orders_json(ORDER_COUNT, 1));
    return parsed;
}

void BM_decode_order(benchmark::State& state) {
    const Array& list = orders().as_array();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        std::string text = decode_order(list[i]);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
        i = (i + 1) % list.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_decode_order);

void BM_order_to_blocks(benchmark::State& state) {
    const Array& list = orders().as_array();
    std::size_t i = 0;
    for (auto _ : state) {
        auto blocks = order_to_blocks(list[i], static_cast<long long>(i) + 1);
        benchmark::DoNotOptimize(blocks.data());
        i = (i + 1) % list.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_order_to_blocks);

// load_order_file of an export with state.range(0) orders: reading, the
// UTF-8 check and the parse.
void BM_load_order_file(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::string tmpl = (fs::temp_directory_path() / "tallyslip-bench-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        state.SkipWithError("cannot create a scratch file");
        return;
    }
    ::close(fd);
    const std::string text = bench::generate_orders_json(count, 1);
    std::ofstream(tmpl, std::ios::binary) << text;
    for (auto _ : state) {
        Value loaded = load_order_file(tmpl);
        benchmark::DoNotOptimize(&loaded);
    }
    fs::remove(tmpl);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_load_order_file)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // order_to_blocks names band files under TEMP_PATH without writing them;
    // times without an offset are read in Seoul time, as in the shop.
    ::setenv("TEMP_PATH", fs::temp_directory_path().c_str(), 0);
    ::setenv("TZ", "Asia/Seoul", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    orders();  // generated and parsed before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
