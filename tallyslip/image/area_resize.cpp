#include "tallyslip/image/area_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tallyslip/system/helper_thread.hpp"

namespace tallyslip {

namespace {

// Weights are fixed-point with this many fraction bits; the weights of each
// output pixel add up to exactly 1 << kWeightBits, so uniform areas stay
// exact. The vertical pass keeps 8 fraction bits (a level times 256 fits
// 16 bits), the horizontal sum 8 + 14 = 22, below 2^32.
constexpr int kWeightBits = 14;
constexpr std::uint32_t kOne = 1u << kWeightBits;
constexpr int kMidShift = kWeightBits - 8;
// Below this many output pixels, handing half to the helper thread costs
// about what it saves.
constexpr long long kSplitPixels = 64 * 1024;

struct AreaTaps {
    std::vector<int> first;              // first source index of each output index
    std::vector<std::uint32_t> weights;  // `stride` per output index, zero-padded
    int stride = 0;
};

// Every output index reads `stride` source indices from its first one; the
// last output indices start early enough to stay inside the source and give
// the indices before their area zero weight.
AreaTaps area_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    AreaTaps taps;
    taps.stride = std::min(in_size, static_cast<int>(std::ceil(scale)) + 1);
    taps.first.resize(static_cast<size_t>(out_size));
    taps.weights.assign(static_cast<size_t>(out_size) * static_cast<size_t>(taps.stride), 0);
    for (int i = 0; i < out_size; ++i) {
        const double lo = i * scale;
        const double hi = std::min<double>(in_size, (i + 1) * scale);
        const int low = std::min(in_size - 1, static_cast<int>(std::floor(lo)));
        const int high = std::max(low, std::min(in_size - 1, static_cast<int>(std::ceil(hi)) - 1));
        const int first = std::min(low, in_size - taps.stride);
        std::uint32_t* w = taps.weights.data() + static_cast<size_t>(i) * taps.stride;
        std::uint32_t sum = 0;
        int largest = low - first;
        for (int k = low; k <= high; ++k) {
            const double covered = std::min<double>(k + 1, hi) - std::max<double>(k, lo);
            const auto weight = static_cast<std::uint32_t>(std::lround(std::max(0.0, covered) / scale * kOne));
            w[k - first] = weight;
            sum += weight;
            if (weight > w[largest]) largest = k - first;
        }
        // Rounding leaves the total a unit or two off 1: the largest weight
        // takes the difference.
        w[largest] = w[largest] + kOne - sum;
        taps.first[static_cast<size_t>(i)] = first;
    }
    return taps;
}

// One output row's vertical sum: `count` source rows with their weights,
// kept at 8 fraction bits. Samples and weights are 16-bit so that the
// products vectorise as 16 x 16 -> 32-bit multiplies.
void sum_rows(const std::uint8_t* const* rows, const std::uint32_t* weights, int count, size_t length,
              std::uint16_t* __restrict out) {
    constexpr std::int32_t kHalf = 1 << (kMidShift - 1);
    if (count == 2) {
        const std::uint8_t* __restrict a = rows[0];
        const std::uint8_t* __restrict b = rows[1];
        const auto wa = static_cast<std::int16_t>(weights[0]), wb = static_cast<std::int16_t>(weights[1]);
        for (size_t i = 0; i < length; ++i) {
            const std::int32_t sum = static_cast<std::int16_t>(a[i]) * wa + static_cast<std::int16_t>(b[i]) * wb;
            out[i] = static_cast<std::uint16_t>((sum + kHalf) >> kMidShift);
        }
        return;
    }
    if (count == 3) {
        const std::uint8_t* __restrict a = rows[0];
        const std::uint8_t* __restrict b = rows[1];
        const std::uint8_t* __restrict c = rows[2];
        const auto wa = static_cast<std::int16_t>(weights[0]), wb = static_cast<std::int16_t>(weights[1]),
                   wc = static_cast<std::int16_t>(weights[2]);
        for (size_t i = 0; i < length; ++i) {
            const std::int32_t sum = static_cast<std::int16_t>(a[i]) * wa + static_cast<std::int16_t>(b[i]) * wb +
                                     static_cast<std::int16_t>(c[i]) * wc;
            out[i] = static_cast<std::uint16_t>((sum + kHalf) >> kMidShift);
        }
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        std::uint32_t sum = kHalf;
        for (int k = 0; k < count; ++k) sum += rows[k][i] * weights[k];
        out[i] = static_cast<std::uint16_t>(sum >> kMidShift);
    }
}

// Output rows [y_begin, y_end) of `result`. Vertical pass first, into one
// row at 8 fraction bits; then across. Receipts repeat rows (white space,
// rules) many times over: an output row whose vertical sum equals the
// previous one's is that row again.
void scale_rows(const RgbImage& source, const AreaTaps& down, const AreaTaps& across, RgbImage& result, int y_begin,
                int y_end) {
    constexpr int kShift = kWeightBits + 8;
    constexpr std::uint32_t kHalf = 1u << (kShift - 1);
    constexpr int kBlock = 16;
    // Locals, not members: the stores through `out` (bytes) may alias
    // anything reached through a reference, which would reload it each time.
    const int width = result.width;
    const size_t in_row = static_cast<size_t>(source.width) * 3;
    const size_t out_row = static_cast<size_t>(width) * 3;
    const int down_stride = down.stride;
    const int across_stride = across.stride;
    const int* const across_first = across.first.data();
    const std::uint32_t* const across_weights = across.weights.data();
    std::vector<std::uint16_t> mid_rows(in_row), previous_rows(in_row);
    std::uint16_t* mid = mid_rows.data();
    std::uint16_t* previous_mid = previous_rows.data();
    std::vector<const std::uint8_t*> rows(static_cast<size_t>(down_stride));
    for (int y = y_begin; y < y_end; ++y) {
        const int first = down.first[static_cast<size_t>(y)];
        const std::uint32_t* w = down.weights.data() + static_cast<size_t>(y) * down_stride;
        std::uint8_t* out = result.row(y);
        for (int k = 0; k < down_stride; ++k) rows[static_cast<size_t>(k)] = source.row(first + k);
        sum_rows(rows.data(), w, down_stride, in_row, mid);
        if (y > y_begin && std::memcmp(mid, previous_mid, in_row * sizeof(std::uint16_t)) == 0) {
            std::memcpy(out, out - out_row, out_row);
            continue;
        }
        // Across in blocks: a block that reads one colour only (the white
        // around the text, mostly) is that colour, since the weights of
        // each output pixel add up to one.
        for (int x0 = 0; x0 < width; x0 += kBlock) {
            const int x1 = std::min(width, x0 + kBlock);
            const std::uint16_t* span = mid + static_cast<size_t>(across_first[x0]) * 3;
            const size_t span_pixels = static_cast<size_t>(across_first[x1 - 1] + across_stride - across_first[x0]);
            if (std::memcmp(span, span + 3, (span_pixels - 1) * 3 * sizeof(std::uint16_t)) == 0) {
                const std::uint8_t colour[3] = {static_cast<std::uint8_t>((span[0] + 128u) >> 8),
                                                static_cast<std::uint8_t>((span[1] + 128u) >> 8),
                                                static_cast<std::uint8_t>((span[2] + 128u) >> 8)};
                for (int x = x0; x < x1; ++x) std::memcpy(out + static_cast<size_t>(x) * 3, colour, 3);
                continue;
            }
            for (int x = x0; x < x1; ++x) {
                const std::uint16_t* p = mid + static_cast<size_t>(across_first[x]) * 3;
                const std::uint32_t* wx = across_weights + static_cast<size_t>(x) * across_stride;
                std::uint32_t r = kHalf, g = kHalf, b = kHalf;
                for (int k = 0; k < across_stride; ++k) {
                    r += p[k * 3] * wx[k];
                    g += p[k * 3 + 1] * wx[k];
                    b += p[k * 3 + 2] * wx[k];
                }
                out[static_cast<size_t>(x) * 3] = static_cast<std::uint8_t>(r >> kShift);
                out[static_cast<size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(g >> kShift);
                out[static_cast<size_t>(x) * 3 + 2] = static_cast<std::uint8_t>(b >> kShift);
            }
        }
        std::swap(mid, previous_mid);
    }
}

}  // namespace

RgbImage resize_area(const RgbImage& source, int width, int height) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("resize target must be at least 1 x 1");
    if (source.width <= 0 || source.height <= 0) throw std::invalid_argument("cannot resize an empty image");
    if (source.pixels.size() != static_cast<size_t>(source.width) * source.height * 3) {
        throw std::invalid_argument("image samples do not match its size");
    }
    const AreaTaps down = area_taps(source.height, height);
    const AreaTaps across = area_taps(source.width, width);

    RgbImage result;
    result.width = width;
    result.height = height;
    result.pixels.resize(static_cast<size_t>(width) * 3 * static_cast<size_t>(height));
    // A receipt's preview is scaled on the way to the printer: the helper
    // thread takes the lower half. Rows do not depend on each other (the
    // repeated-row shortcut gives the same bytes as the full sum), so the
    // split changes nothing in the result.
    if (static_cast<long long>(height) * width >= kSplitPixels) {
        const int half = height / 2;
        HelperJob lower([&] { scale_rows(source, down, across, result, half, height); });
        scale_rows(source, down, across, result, 0, half);
        lower.wait();
    } else {
        scale_rows(source, down, across, result, 0, height);
    }
    return result;
}

}  // namespace tallyslip
