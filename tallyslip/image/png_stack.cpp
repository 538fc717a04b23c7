// Receipts stacked from bands: the picture of bands pasted one under another,
// reusing the compressed rows of bands this process has just written.

#include "tallyslip/image/png_io.hpp"

#include "tallyslip/system/helper_thread.hpp"
#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/image/png_encoding.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tallyslip {

using namespace png_encoding;

namespace {

// The height of the stacked picture, once every band is known to be
// writable.
long long stacked_height(const std::string& path, int width, const std::vector<StackedBand>& bands) {
    if (width <= 0) throw std::invalid_argument("cannot write an empty image to " + path);
    long long height = 0;
    for (const StackedBand& band : bands) {
        if (!band.image) throw std::invalid_argument("a band without an image, not writing " + path);
        check_writable(path, *band.image);
        height += band.image->height;
    }
    if (height <= 0 || height > 0x7fffffff) {
        throw std::invalid_argument("stacked bands " + std::to_string(height) + " pixels tall, not writing " + path);
    }
    return height;
}

// Each band becomes pieces of the stream in order: the compressed rows of
// its own file when it fills whole rows of the canvas, or else its rows
// drawn on the white canvas and compressed (runs of such bands together).
struct Part {
    std::shared_ptr<const KeptImage> kept;  // reused as it is
    size_t first_band = 0, end_band = 0;    // or drawn afresh
};

std::vector<Part> stream_parts(int width, const std::vector<StackedBand>& bands, RememberedImages& images) {
    std::vector<Part> parts;
    for (size_t i = 0; i < bands.size(); ++i) {
        const StackedBand& band = bands[i];
        std::shared_ptr<const KeptImage> kept;
        if (band.x == 0 && band.image->width == width) kept = images.find(band.image);
        if (kept) {
            parts.push_back(Part{std::move(kept), 0, 0});
        } else if (!parts.empty() && !parts.back().kept) {
            parts.back().end_band = i + 1;
        } else {
            parts.push_back(Part{nullptr, i, i + 1});
        }
    }
    return parts;
}

// The rows of a part drawn afresh, compressed into the compressor's buffer.
CompressedRows draw_part(RowCompressor& compressor, int width, const std::vector<StackedBand>& bands,
                         const Part& part) {
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    long long rows = 0;
    for (size_t i = part.first_band; i < part.end_band; ++i) rows += bands[i].image->height;
    std::uint8_t* raw = compressor.raw_rows(static_cast<size_t>(rows), row_bytes);
    size_t y = 0;
    for (size_t i = part.first_band; i < part.end_band; ++i) {
        const RgbImage& image = *bands[i].image;
        const int x0 = std::max(0, bands[i].x);
        const int x1 = std::min(width, bands[i].x + image.width);
        for (int r = 0; r < image.height; ++r, ++y) {
            std::uint8_t* row = raw + y * (row_bytes + 1);
            row[0] = 0;  // filter type None
            if (x0 < x1) {
                // white, the band's visible part, white
                std::memset(row + 1, 0xff, static_cast<size_t>(x0) * 3);
                std::memcpy(row + 1 + static_cast<size_t>(x0) * 3,
                            image.row(r) + static_cast<size_t>(x0 - bands[i].x) * 3, static_cast<size_t>(x1 - x0) * 3);
                std::memset(row + 1 + static_cast<size_t>(x1) * 3, 0xff, static_cast<size_t>(width - x1) * 3);
            } else {
                std::memset(row + 1, 0xff, row_bytes);
            }
        }
    }
    return compressor.compress(raw, y * (row_bytes + 1));
}

}  // namespace

void write_png_stacked(const std::string& path, int width, const std::vector<StackedBand>& bands) {
    settle_deferred_writes();
    const VectorStateGuard clean_exit;
    const long long height = stacked_height(path, width, bands);
    RememberedImages& images = remembered_images();
    images.forget(path);

    // A receipt is read back at once (to preview it, to print it): its
    // pixels are kept, so that reading it back costs no decoding. The helper
    // thread pastes them together while this one compresses and writes.
    std::shared_ptr<KeptImage> kept;
    std::optional<HelperJob> canvas;
    if (RememberedImages::can_keep(static_cast<size_t>(width) * static_cast<size_t>(height) * 3)) {
        kept = std::make_shared<KeptImage>();
        canvas.emplace([&bands, &kept, width, height] {
            kept->image = RgbImage(width, static_cast<int>(height));
            int y = 0;
            for (const StackedBand& band : bands) {
                paste(kept->image, *band.image, band.x, y);
                y += band.image->height;
            }
        });
    }

    RowCompressor& compressor = thread_compressor();
    struct Release {
        RowCompressor& compressor;
        ~Release() {
            compressor.reset_output();
            compressor.release_if_large();
        }
    } release{compressor};
    compressor.reset_output();

    const std::vector<Part> parts = stream_parts(width, bands, images);
    std::vector<CompressedRows> drawn;  // in the compressor's buffer, valid until written
    drawn.reserve(parts.size());
    for (const Part& part : parts) {
        if (!part.kept) drawn.push_back(draw_part(compressor, width, bands, part));
    }
    for (CompressedRows& rows : drawn) rows.data = compressor.output() + rows.offset;

    PngPieces pieces(width, static_cast<int>(height));
    size_t next_drawn = 0;
    for (const Part& part : parts) pieces.add_rows(part.kept ? part.kept->rows() : drawn[next_drawn++]);
    const FileIdentity identity = write_pieces(path, pieces.finish(), false);
    if (canvas) {
        canvas->wait();
        images.remember(path, identity, std::move(kept));
    }
}

}  // namespace tallyslip
