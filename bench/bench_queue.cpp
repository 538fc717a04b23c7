// The order queue's cost per live order, on a database in a fresh folder
// under $TMPDIR (default /tmp): put it on the disk the state folder lives
// on, since every commit waits for its flush to disk.
//
//   BM_enqueue        one enqueue: the row committed and its journal flushed
//                     (WAL, synchronous=FULL) before the call returns
//   BM_order_through  what the printing worker adds per order: take it, give
//                     it its receipt number, mark it printed
//
// Besides the mean, each reports the median and 99th percentile of single
// calls (median_us, p99_us), timed one by one.
//
//   bench_queue [benchmark flags]

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gen_orders.hpp"
#include "support/test_env.hpp"
#include "tallyslip/queue/order_queue.hpp"

using namespace tallyslip;

namespace {

constexpr int ORDERS = 2000;

// Realistic live orders: the JSON text of single generated orders.
const std::vector<std::string>& orders() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> list;
        for (const auto& order : nlohmann::json::parse(bench::generate_orders_json(256, 1)))
            list.push_back(order.dump());
        return list;
    }();
    return texts;
}

class Timings {
public:
    template <typename Call>
    void time(Call&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        samples_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    void report(benchmark::State& state) {
        std::sort(samples_.begin(), samples_.end());
        state.counters["median_us"] = samples_[samples_.size() / 2];
        state.counters["p99_us"] = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
        state.SetItemsProcessed(static_cast<std::int64_t>(samples_.size()));
    }

private:
    std::vector<double> samples_;
};

void BM_enqueue(benchmark::State& state) {
    testing::TempDir folder("bench-queue");
    OrderQueue queue(QueueOptions{(folder.path() / "orders.sqlite3").string()});
    Timings timings;
    std::size_t i = 0;
    for (auto _ : state) {
        timings.time([&] { queue.enqueue(orders()[i++ % orders().size()], OrderSource::live); });
    }
    timings.report(state);
}

void BM_order_through(benchmark::State& state) {
    testing::TempDir folder("bench-queue");
    OrderQueue queue(QueueOptions{(folder.path() / "orders.sqlite3").string()});
    for (int i = 0; i < ORDERS; ++i)
        queue.enqueue(orders()[static_cast<std::size_t>(i) % orders().size()], OrderSource::live);
    Timings timings;
    int number = 0;
    for (auto _ : state) {
        timings.time([&] {
            const std::int64_t id = queue.take_next().value().id;
            queue.set_receipt_number(id, ++number);
            queue.mark_printed(id);
        });
    }
    timings.report(state);
}

}  // namespace

BENCHMARK(BM_enqueue)->Iterations(ORDERS)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_order_through)->Iterations(ORDERS)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
