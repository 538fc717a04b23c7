// What reusing the band files costs and saves: the receipt stacked from
// bands just written (their compressed rows reused) against the same
// receipt compressed whole, as write_png does for the floor; a band read
// back from memory against decoding it; and a QR band resampled from its
// modules against resampling the drawn picture.
//
//   bench_stacking [benchmark flags]
//
// Files go to a scratch TEMP_PATH, removed at the end.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/qrcode.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "image/test_renderer_sample.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;

namespace {

fs::path scratch_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "tallyslip-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

// The bands of the typical receipt as create_full_image stacks them: written
// with write_png_remembered and read back, each with its column.
struct SampleBands {
    std::vector<std::shared_ptr<const RgbImage>> images;
    std::vector<StackedBand> stacked;
    RgbImage canvas;  // the same picture as one image
};

SampleBands sample_bands() {
    SampleBands s;
    const std::string receipt = (scratch_dir() / "sample.png").string();
    create_full_image(testing::sample_receipt_blocks(7), receipt);
    s.canvas = read_png(receipt);
    const auto band = [&](const std::string& name) {
        s.images.push_back(read_png_remembered((fs::path(working_folder()) / name).string()));
        s.stacked.push_back(StackedBand{s.images.back().get(), s.images.back()->width == 300 ? 140 : 0});
    };
    for (const char* name : {"7-head.png", "7-body.png", "7-additional.png", "qr.png", "7-no.png", "7-footer.png"}) {
        band(name);
        band("horizontal_line.png");
    }
    return s;
}

void BM_receipt_stacked_from_bands(benchmark::State& state) {
    const SampleBands s = sample_bands();
    const std::string out = (scratch_dir() / "stacked.png").string();
    for (auto _ : state) write_png_stacked(out, DEFAULT_IMAGE_WIDTH, s.stacked);
}
BENCHMARK(BM_receipt_stacked_from_bands)->Unit(benchmark::kMicrosecond);

void BM_receipt_compressed_whole(benchmark::State& state) {
    const SampleBands s = sample_bands();
    const std::string out = (scratch_dir() / "whole.png").string();
    for (auto _ : state) write_png(out, s.canvas);
}
BENCHMARK(BM_receipt_compressed_whole)->Unit(benchmark::kMicrosecond);

void BM_band_read_remembered(benchmark::State& state) {
    const SampleBands s = sample_bands();
    const std::string body = (fs::path(working_folder()) / "7-body.png").string();
    for (auto _ : state) benchmark::DoNotOptimize(read_png_remembered(body));
}
BENCHMARK(BM_band_read_remembered)->Unit(benchmark::kMicrosecond);

void BM_band_decoded(benchmark::State& state) {
    const SampleBands s = sample_bands();
    const std::string body = (fs::path(working_folder()) / "7-body.png").string();
    for (auto _ : state) benchmark::DoNotOptimize(read_png(body));
}
BENCHMARK(BM_band_decoded)->Unit(benchmark::kMicrosecond);

// Modules like those of a version 4 QR code (33 x 33, half of them dark),
// with the quiet zone of 4 modules.
struct QrCells {
    std::vector<std::uint8_t> cells;
    int side = 0;
};

QrCells sample_qr_cells() {
    QrCells q;
    q.side = 33 + 8;
    q.cells.assign(static_cast<size_t>(q.side) * q.side, 255);
    std::uint32_t x = 2463534242u;
    for (int r = 4; r < q.side - 4; ++r) {
        for (int c = 4; c < q.side - 4; ++c) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (x & 1) q.cells[static_cast<size_t>(r) * q.side + c] = 0;
        }
    }
    return q;
}

void BM_qr_resampled_from_modules(benchmark::State& state) {
    const QrCells q = sample_qr_cells();
    for (auto _ : state) benchmark::DoNotOptimize(resize_bicubic_cells(q.cells, q.side, q.side, 10, 300, 300));
}
BENCHMARK(BM_qr_resampled_from_modules)->Unit(benchmark::kMicrosecond);

void BM_qr_resampled_from_drawing(benchmark::State& state) {
    const QrCells q = sample_qr_cells();
    const int width = q.side * 10;
    std::vector<std::uint8_t> drawn(static_cast<size_t>(width) * width);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) drawn[static_cast<size_t>(y) * width + x] = q.cells[(y / 10) * q.side + x / 10];
    }
    for (auto _ : state) benchmark::DoNotOptimize(resize_bicubic(drawn, width, width, 1, 300, 300));
}
BENCHMARK(BM_qr_resampled_from_drawing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TEMP_PATH", scratch_dir().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    int status = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        status = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
    return status;
}
