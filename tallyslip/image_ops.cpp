/*
 * Parses colour text, copies one RGB image into another with clipping, and resizes packed 8-bit
 * samples with a bicubic filter. The resize treats the axes separately: make_taps works out which
 * input samples feed each output index and with what weights, first for the columns and then for
 * the rows. The first pass leaves unrounded doubles, which the second turns into bytes through
 * clamp_byte. Nothing is kept between calls, and a bad colour or resize argument is reported as
 * std::invalid_argument.
 */
#include "tallyslip/image_ops.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tallyslip {

namespace {

// Names in the table must be lower case, because parse_colour lowers its input before comparing.
struct NamedColour {
    std::string_view name;
    Rgb value;
};

// The CSS names most likely to be typed into a setting or an option.
constexpr std::array<NamedColour, 20> kNamedColours{{
    {"black", {0, 0, 0}},        {"white", {255, 255, 255}}, {"red", {255, 0, 0}},
    {"green", {0, 128, 0}},      {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"gray", {128, 128, 128}},   {"grey", {128, 128, 128}},  {"silver", {192, 192, 192}},
    {"maroon", {128, 0, 0}},     {"navy", {0, 0, 128}},      {"purple", {128, 0, 128}},
    {"teal", {0, 128, 128}},     {"olive", {128, 128, 0}},   {"lime", {0, 255, 0}},
    {"aqua", {0, 255, 255}},     {"cyan", {0, 255, 255}},    {"fuchsia", {255, 0, 255}},
    {"magenta", {255, 0, 255}},  {"orange", {255, 165, 0}},
}};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which callers must
// test before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void bad_colour(const std::string& text) {
    throw std::invalid_argument("unknown colour \"" + text + "\" (use #rrggbb or a colour name such as white or black)");
}

// Keys' cubic convolution kernel with a = -0.5 (Catmull-Rom).
double cubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    // The curve is 1 at 0, and 0 at 1 and 2, with a negative dip between 1 and 2: cubic(0.5) is
    // 0.5625 and cubic(1.5) is -0.0625. Resizing to the same size therefore returns the samples
    // unchanged.
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// Weight k belongs to input index first + k.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// For each output index, the input range and normalised weights, sampling at
// pixel centres.
std::vector<Taps> make_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    // When shrinking, the kernel is stretched by the scale so that every input sample still
    // counts; when enlarging, it keeps its natural reach of two samples each side.
    const double filter_scale = std::max(scale, 1.0);
    const double support = 2.0 * filter_scale;
    std::vector<Taps> taps(static_cast<size_t>(out_size));
    for (int i = 0; i < out_size; ++i) {
        // Shrinking 100 to 50 gives a scale of 2 and a support of 4, so output 10 has its centre
        // at 21 and reads inputs 17 to 24.
        const double centre = (i + 0.5) * scale;
        int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        int hi = std::min(in_size, static_cast<int>(std::ceil(centre + support)));
        Taps& t = taps[static_cast<size_t>(i)];
        t.first = lo;
        double sum = 0.0;
        for (int k = lo; k < hi; ++k) {
            double w = cubic((k + 0.5 - centre) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Taps beyond the image are cut off above, so the rest are scaled to sum to 1; otherwise
        // the borders would change brightness.
        if (sum != 0.0) {
            for (double& w : t.weights) w /= sum;
        }
    }
    return taps;
}

// Rounds to the nearest byte. The clamp is needed because the kernel's negative weights can push a
// result below 0 or above 255 near a sharp edge.
std::uint8_t clamp_byte(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v + 0.5);
}

}  // namespace

Rgb parse_colour(const std::string& text) {
    if (!text.empty() && text[0] == '#') {
        if (text.size() == 7) {
            int d[6];
            for (int i = 0; i < 6; ++i) {
                d[i] = hex_digit(text[static_cast<size_t>(i) + 1]);
                if (d[i] < 0) bad_colour(text);
            }
            return Rgb{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
                       static_cast<std::uint8_t>(d[4] * 16 + d[5])};
        }
        if (text.size() == 4) {
            int d[3];
            for (int i = 0; i < 3; ++i) {
                d[i] = hex_digit(text[static_cast<size_t>(i) + 1]);
                if (d[i] < 0) bad_colour(text);
            }
            // Multiplying by 17 repeats the digit, as in d * 16 + d: #1a2 gives 17, 170, 34, the
            // same as #11aa22.
            return Rgb{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
                       static_cast<std::uint8_t>(d[2] * 17)};
        }
        bad_colour(text);
    }
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& named : kNamedColours) {
        if (named.name == lower) return named.value;
    }
    bad_colour(text);
}

void paste(RgbImage& canvas, const RgbImage& band, int x, int y) {
    // The band may hang over any side of the canvas. With x = -10, a band 50 wide and a canvas 30
    // wide, columns 0 to 29 are filled from band columns 10 to 39.
    const int x0 = std::max(0, x);
    const int x1 = std::min(canvas.width, x + band.width);
    const int y0 = std::max(0, y);
    const int y1 = std::min(canvas.height, y + band.height);
    if (x0 >= x1 || y0 >= y1) return;
    const size_t bytes = static_cast<size_t>(x1 - x0) * 3;
    for (int row = y0; row < y1; ++row) {
        // memcpy needs separate memory, so canvas and band must not be the same image.
        std::memcpy(canvas.row(row) + static_cast<size_t>(x0) * 3,
                    band.row(row - y) + static_cast<size_t>(x0 - x) * 3, bytes);
    }
}

std::vector<std::uint8_t> resize_bicubic(const std::vector<std::uint8_t>& source, int width, int height,
                                         int channels, int out_width, int out_height) {
    if (out_width <= 0 || out_height <= 0) throw std::invalid_argument("resize target must be at least 1 x 1");
    if (width <= 0 || height <= 0) throw std::invalid_argument("cannot resize an empty image");
    // Both passes index the samples without further checks, so the buffer must hold exactly width
    // * height * channels bytes.
    if (channels < 1 || source.size() != static_cast<size_t>(width) * height * channels) {
        throw std::invalid_argument("image samples do not match its size");
    }
    const size_t ch = static_cast<size_t>(channels);

    // Horizontal pass into doubles, then vertical pass, so rounding happens once.
    const auto htaps = make_taps(width, out_width);
    const size_t mid_row = static_cast<size_t>(out_width) * ch;
    // The intermediate image already has the output width but still the input height.
    std::vector<double> mid(mid_row * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source.data() + static_cast<size_t>(y) * width * ch;
        double* out = mid.data() + static_cast<size_t>(y) * mid_row;
        for (int x = 0; x < out_width; ++x) {
            const Taps& t = htaps[static_cast<size_t>(x)];
            const std::uint8_t* p = in + static_cast<size_t>(t.first) * ch;
            for (size_t c = 0; c < ch; ++c) {
                double acc = 0.0;
                // Neighbouring taps lie ch bytes apart, which keeps the channels from mixing.
                for (size_t k = 0; k < t.weights.size(); ++k) acc += p[k * ch + c] * t.weights[k];
                out[static_cast<size_t>(x) * ch + c] = acc;
            }
        }
    }

    const auto vtaps = make_taps(height, out_height);
    std::vector<std::uint8_t> result(mid_row * out_height);
    for (int y = 0; y < out_height; ++y) {
        const Taps& t = vtaps[static_cast<size_t>(y)];
        const double* in = mid.data() + static_cast<size_t>(t.first) * mid_row;
        std::uint8_t* out = result.data() + static_cast<size_t>(y) * mid_row;
        // Vertically, each sample of a row depends only on the same position in other rows, so
        // pixels and channels need no separate loops.
        for (size_t i = 0; i < mid_row; ++i) {
            double acc = 0.0;
            for (size_t k = 0; k < t.weights.size(); ++k) acc += in[k * mid_row + i] * t.weights[k];
            out[i] = clamp_byte(acc);
        }
    }
    return result;
}

RgbImage resize_bicubic(const RgbImage& source, int width, int height) {
    RgbImage result;
    result.pixels = resize_bicubic(source.pixels, source.width, source.height, 3, width, height);
    result.width = width;
    result.height = height;
    return result;
}

}  // namespace tallyslip
