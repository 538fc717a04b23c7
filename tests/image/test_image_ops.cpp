// Resampling: the tuned resize_bicubic and resize_bicubic_cells give, byte
// for byte, what the plain two-pass filter gives (kept here as the
// reference), on pictures where their shortcuts apply and where they do not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tallyslip/image/image_ops.hpp"

using namespace tallyslip;

namespace {

// The filter as first written: Keys' cubic (a = -0.5) widened when
// shrinking, normalised weights, a horizontal pass into doubles, then a
// vertical pass, each sum added from 0.0 in tap order, then rounded.
double cubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    // The inner piece gives 1 at 0 and 0.5625 at 0.5, and both pieces meet at 0 when x is 1.
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    // The outer piece is negative between 1 and 2, for example -0.0625 at 1.5. Sums can therefore
    // leave 0 to 255 near sharp edges, which is why reference_byte() clamps.
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// The source samples one output sample draws on: weights[k] belongs to source index first + k.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

std::vector<Taps> reference_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    // Shrinking stretches the filter over more source samples; enlarging keeps its natural reach
    // of two samples to each side.
    const double filter_scale = std::max(scale, 1.0);
    const double support = 2.0 * filter_scale;
    std::vector<Taps> taps(static_cast<size_t>(out_size));
    for (int i = 0; i < out_size; ++i) {
        // Pixel centres lie at half positions. From 4 samples to 2 the scale is 2, so output 0 is
        // centred at 1.0 with a support of 4; its range of -3 to 5 is clipped to samples 0 to 3.
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(in_size, static_cast<int>(std::ceil(centre + support)));
        Taps& t = taps[static_cast<size_t>(i)];
        t.first = lo;
        double sum = 0.0;
        for (int k = lo; k < hi; ++k) {
            const double w = cubic((k + 0.5 - centre) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Clipping at the border drops part of the filter, so the remaining weights are scaled to
        // add up to one. Without this a flat area would change its level near the edges.
        if (sum != 0.0) {
            for (double& w : t.weights) w /= sum;
        }
    }
    return taps;
}

// Clamps before the cast, as converting an out-of-range double to a byte is undefined. Halves
// round up: 127.5 becomes 128.
std::uint8_t reference_byte(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v + 0.5);
}

std::vector<std::uint8_t> reference_resize(const std::vector<std::uint8_t>& source, int width, int height, int channels,
                                           int out_width, int out_height) {
    const size_t ch = static_cast<size_t>(channels);
    const auto htaps = reference_taps(width, out_width);
    const size_t mid_row = static_cast<size_t>(out_width) * ch;
    // Holds the result of the horizontal pass, out_width wide but still the source height. It
    // stays in doubles because rounding between the passes could shift the final bytes.
    std::vector<double> mid(mid_row * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source.data() + static_cast<size_t>(y) * width * ch;
        for (int x = 0; x < out_width; ++x) {
            const Taps& t = htaps[static_cast<size_t>(x)];
            for (size_t c = 0; c < ch; ++c) {
                double acc = 0.0;
                // Floating-point addition depends on its order, so adding the taps in another
                // sequence could change the last bits and, at a rounding boundary, the byte.
                for (size_t k = 0; k < t.weights.size(); ++k) acc += in[(t.first + k) * ch + c] * t.weights[k];
                mid[static_cast<size_t>(y) * mid_row + static_cast<size_t>(x) * ch + c] = acc;
            }
        }
    }
    const auto vtaps = reference_taps(height, out_height);
    std::vector<std::uint8_t> result(mid_row * out_height);
    for (int y = 0; y < out_height; ++y) {
        const Taps& t = vtaps[static_cast<size_t>(y)];
        // Channels need no loop of their own here: the same column and channel lies exactly
        // mid_row values further on in the next row.
        for (size_t i = 0; i < mid_row; ++i) {
            double acc = 0.0;
            for (size_t k = 0; k < t.weights.size(); ++k) acc += mid[(t.first + k) * mid_row + i] * t.weights[k];
            result[static_cast<size_t>(y) * mid_row + i] = reference_byte(acc);
        }
    }
    return result;
}

// A xorshift step that updates the caller's state: 1 becomes 270369. A state of zero would stay
// zero for good, so seeds must not be zero.
std::uint32_t next_random(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Cells of random values from `palette`, the way a QR code has two.
std::vector<std::uint8_t> random_cells(int columns, int rows, const std::vector<std::uint8_t>& palette,
                                       std::uint32_t seed) {
    std::vector<std::uint8_t> cells(static_cast<size_t>(columns) * rows);
    for (auto& c : cells) c = palette[next_random(seed) % palette.size()];
    return cells;
}

// Paints each cell as a square of cell by cell pixels. With a cell size of 10, x = 25 falls in
// column 2.
std::vector<std::uint8_t> draw_cells(const std::vector<std::uint8_t>& cells, int columns, int rows, int cell) {
    const int width = columns * cell;
    std::vector<std::uint8_t> picture(static_cast<size_t>(width) * rows * cell);
    for (int y = 0; y < rows * cell; ++y) {
        for (int x = 0; x < width; ++x) {
            picture[static_cast<size_t>(y) * width + x] = cells[static_cast<size_t>(y / cell) * columns + x / cell];
        }
    }
    return picture;
}

}  // namespace

TEST(ImageOps, CellPicturesResampleToTheBytesOfTheDrawnPicture) {
    const std::vector<std::uint8_t> black_white = {0, 255};
    const std::vector<std::uint8_t> greys = {0, 37, 128, 200, 255};
    const struct {
        const char* name;
        int columns, rows, cell, out_width, out_height;
        // A reference, so the palettes above must outlive the table.
        const std::vector<std::uint8_t>& palette;
    } cases[] = {
        {"QR version 1", 29, 29, 10, 300, 300, black_white},
        {"QR version 4", 41, 41, 10, 300, 300, black_white},
        {"QR version 40", 185, 185, 10, 300, 300, black_white},
        {"enlarged", 21, 21, 10, 300, 300, black_white},
        {"cells narrower than the filter", 60, 45, 3, 31, 70, greys},
        {"one-pixel cells", 50, 40, 1, 23, 77, greys},
        {"grey cells, not square", 17, 9, 7, 61, 40, greys},
        {"to one pixel", 5, 5, 4, 1, 1, greys},
        // Samples right between two cells: half way from black to white
        // lies on a rounding boundary, where only the exact sum decides.
        {"halved, samples between cells", 60, 60, 5, 150, 150, black_white},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            // The product wraps at 32 bits but cannot reach zero for seeds 1 to 3, since the
            // multiplier is odd; next_random() needs that.
            const auto cells = random_cells(c.columns, c.rows, c.palette, seed * 2654435761u);
            const auto drawn = draw_cells(cells, c.columns, c.rows, c.cell);
            const auto expected =
                reference_resize(drawn, c.columns * c.cell, c.rows * c.cell, 1, c.out_width, c.out_height);
            // Both functions are held to the same expected bytes, one starting from the cells and
            // the other from the drawn pixels, so they must agree with each other too.
            EXPECT_EQ(resize_bicubic_cells(cells, c.columns, c.rows, c.cell, c.out_width, c.out_height), expected);
            EXPECT_EQ(resize_bicubic(drawn, c.columns * c.cell, c.rows * c.cell, 1, c.out_width, c.out_height),
                      expected);
        }
    }
}

TEST(ImageOps, AnyPictureResamplesToTheReferenceBytes) {
    const struct {
        const char* name;
        int width, height, channels, out_width, out_height;
        bool repeat_rows;
    } cases[] = {
        {"noise, shrunk", 97, 61, 3, 40, 25, false},
        {"noise, enlarged", 13, 11, 3, 50, 47, false},
        {"rows repeated, grey", 80, 90, 1, 33, 41, true},
        {"rows repeated, colour", 45, 60, 3, 60, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarted for each case, so a picture does not depend on the cases before it.
        std::uint32_t state = 12345;
        std::vector<std::uint8_t> source(static_cast<size_t>(c.width) * c.height * c.channels);
        const size_t row = static_cast<size_t>(c.width) * c.channels;
        for (int y = 0; y < c.height; ++y) {
            for (size_t i = 0; i < row; ++i) {
                // With repeat_rows, rows 0, 7, 14 and so on are fresh noise and the six after each
                // copy the row above. Row 0 is always fresh, so y - 1 never points before the
                // picture.
                source[y * row + i] = (c.repeat_rows && y % 7 != 0) ? source[(y - 1) * row + i]
                                                                    : static_cast<std::uint8_t>(next_random(state));
            }
        }
        EXPECT_EQ(resize_bicubic(source, c.width, c.height, c.channels, c.out_width, c.out_height),
                  reference_resize(source, c.width, c.height, c.channels, c.out_width, c.out_height));
    }
}

TEST(ImageOps, ResamplingRejectsEmptyOrMismatchedInput) {
    // Four values fit a 2 by 2 grid, so the first two calls fail on a size of zero alone: the
    // output width, then the cell size. The last two describe 3 by 2 and 2 by 3 pictures, which
    // need six values.
    const std::vector<std::uint8_t> cells(4, 0);
    EXPECT_THROW(resize_bicubic_cells(cells, 2, 2, 10, 0, 5), std::invalid_argument);
    EXPECT_THROW(resize_bicubic_cells(cells, 2, 2, 0, 5, 5), std::invalid_argument);
    EXPECT_THROW(resize_bicubic_cells(cells, 3, 2, 10, 5, 5), std::invalid_argument);
    EXPECT_THROW(resize_bicubic(cells, 2, 3, 1, 5, 5), std::invalid_argument);
}
