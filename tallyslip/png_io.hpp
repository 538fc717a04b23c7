#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallyslip {

// An 8-bit RGB image, rows top to bottom, 3 bytes per pixel, no padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    RgbImage() = default;
    RgbImage(int w, int h, std::uint8_t r = 255, std::uint8_t g = 255, std::uint8_t b = 255);
    std::uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * width * 3; }
    const std::uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * width * 3; }
};

// Reads any PNG (grey, palette, alpha, 16-bit are converted) into RGB8.
// Throws with the path in the message when the file is missing or not a PNG.
RgbImage read_png(const std::string& path);
// Writes an RGB8 PNG without ever exposing a half-written file.
void write_png(const std::string& path, const RgbImage& image);

}  // namespace tallyslip
