#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// The same pair for images that this process writes and soon reads back, such
// as the bands of a receipt. The writer keeps the image in memory together
// with the identity of the file it wrote (device, inode, size, modification
// time); the reader opens the file and, while it is still that very file,
// returns the kept image instead of decoding it again. A file replaced or
// rewritten by anyone else is read from disk. Only the most recent images are
// kept, within a fixed memory budget.
std::shared_ptr<const RgbImage> write_png_remembered(const std::string& path, RgbImage image);
std::shared_ptr<const RgbImage> read_png_remembered(const std::string& path);

// While one of these is alive on a thread, write_png_remembered on that
// thread returns as soon as the image is kept, and the helper thread
// (helper_thread.hpp) compresses and writes the file meanwhile, so that the
// bands of a receipt are drawn on one core while they are written on the
// other. Writes run in the order made. After a failed one, the later ones
// write nothing, as if the failure had stopped the caller there.
//
// Every other reader and writer of PNG files in this module, on that thread,
// first waits for the writes handed over and throws the first failure among
// them; so does write_png_remembered for a file with a write still pending.
// Other threads see the files complete only once finish() has returned: they
// take the same lock as the writer (render_mutex) anyway.
class DeferredPngWrites {
public:
    DeferredPngWrites();
    DeferredPngWrites(const DeferredPngWrites&) = delete;
    DeferredPngWrites& operator=(const DeferredPngWrites&) = delete;
    // Waits for every write; a failure that nobody asked for is dropped.
    ~DeferredPngWrites();

    // Waits until every file handed over is in place; throws the first
    // failure among them.
    void finish();

    struct Pending;

private:
    friend struct DeferredWriting;
    DeferredPngWrites* const outer_;
    std::vector<Pending> pending_;
    std::atomic<bool> failed_{false};  // set by the first write that fails
};

// One band of a stacked picture: its image (owned by the caller) and the
// column of its left edge on the canvas.
struct StackedBand {
    const RgbImage* image = nullptr;
    int x = 0;
};
// Writes the picture of `bands` pasted top to bottom onto a white canvas
// `width` pixels wide and as tall as the bands together, each with its left
// edge at its `x` and whatever falls outside the canvas dropped: the file that
// write_png would write for that canvas, pixel for pixel. Bands that fill
// whole rows and are remembered images are not compressed a second time:
// their file's compressed rows go into the picture's as they are.
void write_png_stacked(const std::string& path, int width, const std::vector<StackedBand>& bands);

}  // namespace tallyslip
