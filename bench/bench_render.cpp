// Where the time of one receipt goes: the whole composition, and its parts
// (rasterising text, encoding and decoding PNG files, the QR band).
//
//   bench_render [--write-sample=FILE] [benchmark flags]
//
// --write-sample renders the typical receipt to FILE and exits, so anyone can
// look at it. Benchmarks write their files into a scratch TEMP_PATH.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "tallyslip/image/area_resize.hpp"
#include "tallyslip/image/font_render.hpp"
#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/qrcode.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/startup.hpp"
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

std::string body_text() {
    const auto& lines = testing::sample_receipt_lines();
    return testing::join_lines(lines.begin() + 3, lines.end());
}

// The same receipt again (every band file is left as it is), or a receipt
// whose number changes each time, as in a run of orders (its number band is
// written anew).
void BM_create_full_image(benchmark::State& state) {
    const bool numbered = state.range(0) != 0;
    std::vector<std::vector<Block>> receipts;
    for (int n = 1; n <= (numbered ? 16 : 1); ++n) receipts.push_back(testing::sample_receipt_blocks(numbered ? n : 7));
    const std::string out = (scratch_dir() / "receipt.png").string();
    size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(create_full_image(receipts[next++ % receipts.size()], out));
    state.SetLabel(numbered ? "numbered" : "same");
}
BENCHMARK(BM_create_full_image)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Rasterising the body band (13 lines at 24 pixels) into memory, glyphs cached.
void BM_draw_text_body(benchmark::State& state) {
    const std::string text = body_text();
    const int height = estimate_text_height(text, default_font_path(), DEFAULT_SMALL_FONT_SIZE);
    for (auto _ : state) {
        RgbImage image(DEFAULT_IMAGE_WIDTH, height);
        draw_text(image, text, default_font_path(), DEFAULT_SMALL_FONT_SIZE, Rgb{0, 0, 0});
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_draw_text_body)->Unit(benchmark::kMicrosecond);

// The same with a font that has never been used in the process: loading the
// face and rasterising every glyph afresh (the first receipt of a run).
void BM_draw_text_body_cold(benchmark::State& state) {
    const std::string text = body_text();
    static int n = 0;  // unique across repetitions too
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path alias = scratch_dir() / ("font-" + std::to_string(n++) + ".ttc");
        fs::create_symlink(default_font_path(), alias);
        state.ResumeTiming();
        const int height = estimate_text_height(text, alias.string(), DEFAULT_SMALL_FONT_SIZE);
        RgbImage image(DEFAULT_IMAGE_WIDTH, height);
        draw_text(image, text, alias.string(), DEFAULT_SMALL_FONT_SIZE, Rgb{0, 0, 0});
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_draw_text_body_cold)->Unit(benchmark::kMillisecond)->Iterations(20);

const RgbImage& sample_receipt() {
    static const RgbImage image = [] {
        return read_png(create_full_image(testing::sample_receipt_blocks(7), (scratch_dir() / "sample.png").string()));
    }();
    return image;
}

// The text bands of the typical receipt, rasterised into memory.
struct TextBand {
    std::string text;
    int font_size;
};

std::vector<TextBand> sample_text_bands() {
    std::vector<TextBand> bands;
    for (const Block& block : testing::sample_receipt_blocks(7)) {
        if (block.type != "text") continue;
        const auto& options = *block.options;
        auto size = options.find("font_size");
        bands.push_back({*block.text, size == options.end() ? DEFAULT_SMALL_FONT_SIZE
                                                            : static_cast<int>(std::get<long long>(size->second))});
    }
    return bands;
}

std::vector<RgbImage> rasterise(const std::vector<TextBand>& bands) {
    std::vector<RgbImage> images;
    for (const auto& band : bands) {
        RgbImage image(DEFAULT_IMAGE_WIDTH, estimate_text_height(band.text, default_font_path(), band.font_size));
        draw_text(image, band.text, default_font_path(), band.font_size, Rgb{0, 0, 0});
        images.push_back(std::move(image));
    }
    return images;
}

void BM_rasterise_receipt_text(benchmark::State& state) {
    const auto bands = sample_text_bands();
    for (auto _ : state) benchmark::DoNotOptimize(rasterise(bands));
}
BENCHMARK(BM_rasterise_receipt_text)->Unit(benchmark::kMicrosecond);

// Every band file of one receipt: the five text bands, the QR band and the
// rule, which is written once per block (six times).
std::vector<std::pair<std::string, RgbImage>> sample_band_images() {
    std::vector<std::pair<std::string, RgbImage>> bands;
    int n = 0;
    for (auto& image : rasterise(sample_text_bands())) {
        bands.emplace_back((scratch_dir() / ("band" + std::to_string(n++) + ".png")).string(), std::move(image));
    }
    const std::string qr = (scratch_dir() / "bands-qr.png").string();
    generate_qrcode(testing::kSampleQrText, qr);
    bands.emplace_back(qr, read_png(qr));
    return bands;
}

void BM_write_png_bands(benchmark::State& state) {
    const auto bands = sample_band_images();
    const RgbImage rule = read_png(horizontal_separator(DEFAULT_IMAGE_WIDTH));
    const std::string rule_file = (scratch_dir() / "rule.png").string();
    for (auto _ : state) {
        for (const auto& [file, image] : bands) write_png(file, image);
        for (int i = 0; i < 6; ++i) write_png(rule_file, rule);
    }
}
BENCHMARK(BM_write_png_bands)->Unit(benchmark::kMicrosecond);

// Each distinct band file is decoded once per composition.
void BM_read_png_bands(benchmark::State& state) {
    const auto bands = sample_band_images();
    for (const auto& [file, image] : bands) write_png(file, image);
    const std::string rule = horizontal_separator(DEFAULT_IMAGE_WIDTH);
    for (auto _ : state) {
        for (const auto& [file, image] : bands) benchmark::DoNotOptimize(read_png(file).pixels.data());
        benchmark::DoNotOptimize(read_png(rule).pixels.data());
    }
}
BENCHMARK(BM_read_png_bands)->Unit(benchmark::kMicrosecond);

void BM_write_png_receipt(benchmark::State& state) {
    const RgbImage& image = sample_receipt();
    const std::string out = (scratch_dir() / "encoded.png").string();
    for (auto _ : state) write_png(out, image);
    state.counters["bytes"] = static_cast<double>(fs::file_size(out));
    state.counters["height"] = image.height;
}
BENCHMARK(BM_write_png_receipt)->Unit(benchmark::kMicrosecond);

void BM_read_png_receipt(benchmark::State& state) {
    const std::string in = (scratch_dir() / "decoded.png").string();
    write_png(in, sample_receipt());
    for (auto _ : state) benchmark::DoNotOptimize(read_png(in).pixels.data());
}
BENCHMARK(BM_read_png_receipt)->Unit(benchmark::kMicrosecond);

// Scaling the receipt to the desktop preview's 390 pixels: the area average
// the preview uses, against the bicubic filter the QR band needs.
void BM_preview_scale(benchmark::State& state) {
    const RgbImage& image = sample_receipt();
    const int height = static_cast<int>(image.height * (390.0 / image.width));
    for (auto _ : state) {
        const RgbImage scaled = state.range(0) ? resize_area(image, 390, height) : resize_bicubic(image, 390, height);
        benchmark::DoNotOptimize(scaled.pixels.data());
    }
    state.SetLabel(state.range(0) ? "area" : "bicubic");
}
BENCHMARK(BM_preview_scale)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_generate_qrcode(benchmark::State& state) {
    const std::string out = (scratch_dir() / "qr.png").string();
    for (auto _ : state) benchmark::DoNotOptimize(generate_qrcode(testing::kSampleQrText, out));
}
BENCHMARK(BM_generate_qrcode)->Unit(benchmark::kMicrosecond);

void BM_horizontal_separator(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(horizontal_separator(DEFAULT_IMAGE_WIDTH));
}
BENCHMARK(BM_horizontal_separator)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::string sample;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--write-sample=", 15) == 0) {
            sample = argv[i] + 15;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    // Bands go to a scratch folder unless the caller chose one for a sample.
    if (sample.empty() || !std::getenv("TEMP_PATH")) ::setenv("TEMP_PATH", scratch_dir().c_str(), 1);

    int status = 0;
    if (!sample.empty()) {
        try {
            std::cout << create_full_image(testing::sample_receipt_blocks(7), sample) << '\n';
        } catch (const std::exception& e) {
            std::cerr << "bench_render: " << e.what() << '\n';
            status = 1;
        }
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
    }
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
    return status;
}
