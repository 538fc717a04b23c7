#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tallyslip/image/png_io.hpp"

namespace tallyslip {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#rrggbb", "#rgb" or a common colour name such as "white" or "black"
// (case-insensitive). Throws std::invalid_argument naming the text otherwise.
Rgb parse_colour(const std::string& text);

// Copies `band` into `canvas` with its top-left corner at (x, y); whatever
// falls outside the canvas is dropped.
void paste(RgbImage& canvas, const RgbImage& band, int x, int y);

// Resamples to exactly width x height with a bicubic (Keys, a = -0.5) filter
// whose support widens when shrinking, so that downscaled edges stay smooth.
RgbImage resize_bicubic(const RgbImage& source, int width, int height);
// The same for interleaved 8-bit samples with `channels` per pixel (1 = grey).
std::vector<std::uint8_t> resize_bicubic(const std::vector<std::uint8_t>& source, int width, int height, int channels,
                                         int out_width, int out_height);
// resize_bicubic of a grey picture made of square cells, `cell` pixels on a
// side, whose grey values are `cells` (row by row, `columns` x `rows`), to
// the very same bytes, computed from the cells without drawing the picture.
// A QR code is such a picture.
std::vector<std::uint8_t> resize_bicubic_cells(const std::vector<std::uint8_t>& cells, int columns, int rows, int cell,
                                               int out_width, int out_height);

}  // namespace tallyslip
