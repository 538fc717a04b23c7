// The preview scaler: area averaging in fixed point. Checked against the
// same average computed in doubles (within one level: the weights are
// rounded to 1/16384), exactly where rounding cannot differ, and on the
// shortcuts it takes for repeated rows and single-colour stretches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "tallyslip/image/area_resize.hpp"

using namespace tallyslip;

namespace {

// Each output pixel covers [i * in / out, (i + 1) * in / out) of the source
// in each direction; its value is the coverage-weighted mean, rounded.
RgbImage reference_area(const RgbImage& source, int width, int height) {
    const auto weights = [](int in, int out, int i) {
        const double scale = static_cast<double>(in) / out;
        const double lo = i * scale, hi = (i + 1) * scale;
        std::vector<std::pair<int, double>> w;
        for (int k = static_cast<int>(std::floor(lo)); k < std::min<double>(in, std::ceil(hi)); ++k) {
            const double covered = std::min<double>(k + 1, hi) - std::max<double>(k, lo);
            if (covered > 0) w.emplace_back(k, covered / scale);
        }
        return w;
    };
    RgbImage out(width, height);
    for (int y = 0; y < height; ++y) {
        const auto wy = weights(source.height, height, y);
        for (int x = 0; x < width; ++x) {
            const auto wx = weights(source.width, width, x);
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (const auto& [sy, fy] : wy) {
                    for (const auto& [sx, fx] : wx) sum += source.row(sy)[sx * 3 + c] * fy * fx;
                }
                out.row(y)[x * 3 + c] = static_cast<std::uint8_t>(std::lround(sum));
            }
        }
    }
    return out;
}

// Black "text" strokes on white with blank lines between, like a receipt:
// repeated rows, wide white stretches, and sharp edges.
RgbImage receipt_like(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        if ((y / 6) % 3 == 2) continue;  // a blank line
        for (int x = 0; x < width; ++x) {
            if ((x / 9) % 4 == 3 || random() % 3 != 0) continue;  // gaps between words
            const auto v = static_cast<std::uint8_t>(random() % 2 ? 0 : random() % 256);
            image.row(y)[x * 3] = v;
            image.row(y)[x * 3 + 1] = v;
            image.row(y)[x * 3 + 2] = static_cast<std::uint8_t>(255 - v);
        }
    }
    return image;
}

int largest_difference(const RgbImage& a, const RgbImage& b) {
    int most = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
    return most;
}

}  // namespace

TEST(AreaResize, SmallCasesGiveTheExactMeans) {
    struct Case {
        int width, height;
        std::vector<std::uint8_t> grey;  // the source, one value per pixel
        int out_width, out_height;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {2, 1, {0, 255}, 1, 1, {128}},                 // 127.5 rounds up
        {4, 1, {0, 0, 255, 255}, 2, 1, {0, 255}},      // halving keeps edges on pixel borders
        {3, 1, {0, 90, 255}, 2, 1, {30, 200}},         // 2/3 x 0 + 1/3 x 90; 1/3 x 90 + 2/3 x 255
        {1, 2, {10, 20}, 1, 1, {15}},                  // down as across
        {2, 2, {0, 100, 200, 60}, 1, 1, {90}},         // both at once
        {1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},  // enlarging repeats
        {2, 1, {0, 255}, 4, 1, {0, 0, 255, 255}},      // enlarging by a whole factor keeps edges sharp
        {2, 1, {0, 240}, 3, 1, {0, 120, 240}},         // the middle one straddles the edge
    };
    for (const Case& c : cases) {
        RgbImage source(c.width, c.height);
        for (size_t i = 0; i < c.grey.size(); ++i) {
            for (int k = 0; k < 3; ++k) source.pixels[i * 3 + k] = c.grey[i];
        }
        const RgbImage out = resize_area(source, c.out_width, c.out_height);
        ASSERT_EQ(out.width, c.out_width);
        ASSERT_EQ(out.height, c.out_height);
        std::vector<std::uint8_t> grey;
        for (size_t i = 0; i < out.pixels.size(); i += 3) {
            EXPECT_EQ(out.pixels[i], out.pixels[i + 1]);
            EXPECT_EQ(out.pixels[i], out.pixels[i + 2]);
            grey.push_back(out.pixels[i]);
        }
        EXPECT_EQ(grey, c.expected) << c.width << "x" << c.height << " -> " << c.out_width << "x" << c.out_height;
    }
}

TEST(AreaResize, PicturesOfEveryShapeStayWithinOneLevelOfTheExactMeans) {
    struct Case {
        int width, height, out_width, out_height;
    };
    // The preview's own 580 -> 390, a squeeze of a tall receipt, odd ratios
    // both ways, enlarging, and a size kept.
    for (const Case& c : {Case{580, 300, 390, 201}, Case{580, 1500, 390, 860}, Case{97, 61, 13, 17},
                          Case{31, 7, 45, 20}, Case{50, 40, 50, 40}, Case{1, 9, 3, 2}}) {
        const RgbImage source = receipt_like(c.width, c.height, static_cast<unsigned>(c.width * 7 + c.height));
        const RgbImage out = resize_area(source, c.out_width, c.out_height);
        EXPECT_LE(largest_difference(out, reference_area(source, c.out_width, c.out_height)), 1)
            << c.width << "x" << c.height << " -> " << c.out_width << "x" << c.out_height;
    }
    const RgbImage same = receipt_like(50, 40, 3);
    EXPECT_EQ(resize_area(same, 50, 40).pixels, same.pixels);
}

TEST(AreaResize, SingleColourAreasKeepTheirExactColour) {
    // Whatever the ratio, the weights of each output pixel add up to one:
    // white stays 255, never 254, and any other colour stays itself.
    for (const auto& [r, g, b] : {std::tuple<int, int, int>{255, 255, 255}, {0, 0, 0}, {12, 200, 77}}) {
        const RgbImage source(580, 977, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                              static_cast<std::uint8_t>(b));
        for (const auto& [w, h] : {std::pair{390, 656}, std::pair{390, 860}, std::pair{7, 3}, std::pair{601, 1000}}) {
            EXPECT_EQ(resize_area(source, w, h).pixels,
                      RgbImage(w, h, source.pixels[0], source.pixels[1], source.pixels[2]).pixels);
        }
    }
    // A single-colour stretch beside a detailed one: the stretch is exact.
    RgbImage half(580, 40);
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x)
            std::fill_n(half.row(y) + x * 3, 3, static_cast<std::uint8_t>((x * 31 + y * 17) % 256));
    }
    const RgbImage out = resize_area(half, 390, 27);
    for (int y = 0; y < 27; ++y) {
        for (int x = 140; x < 390; ++x) ASSERT_EQ(out.row(y)[x * 3], 255) << x << "," << y;
    }
}

TEST(AreaResize, RejectsEmptyOrMismatchedInput) {
    EXPECT_THROW(resize_area(RgbImage(4, 4), 0, 3), std::invalid_argument);
    EXPECT_THROW(resize_area(RgbImage(4, 4), 3, -1), std::invalid_argument);
    EXPECT_THROW(resize_area(RgbImage(0, 4), 3, 3), std::invalid_argument);
    RgbImage torn(4, 4);
    torn.pixels.pop_back();
    EXPECT_THROW(resize_area(torn, 3, 3), std::invalid_argument);
}
