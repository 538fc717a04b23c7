/*
 * Turns PNG files into RgbImage values of three bytes per pixel, converting during the read so
 * that callers see one format. A file is opened, its signature checked, and decode_png fills
 * buffers owned by read_open_png; pixels with alpha go through a separate RGBA buffer and are
 * blended afterwards. Libpng failures travel back as a message and become exceptions only once the
 * libpng calls are over. Both public readers settle this thread's deferred writes before they look
 * at the disk, and the remembering one decodes only when no kept image matches the file's
 * identity.
 */
#include "tallyslip/image/png_io.hpp"

#include "tallyslip/image/png_encoding.hpp"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace tallyslip {

RgbImage::RgbImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) : width(w), height(h) {
    if (w < 0 || h < 0) throw std::invalid_argument("image size must not be negative");
    // Widened before multiplying, so the product is not computed in int; the sign check has to
    // come first, since a negative int would turn into a huge size_t. A zero side gives an empty
    // pixel vector.
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    if (r == g && g == b) {
        pixels.assign(size, r);  // one pass over the memory, not a zero fill first
    } else {
        pixels.resize(size);
        for (size_t i = 0; i < pixels.size(); i += 3) {
            pixels[i] = r;
            pixels[i + 1] = g;
            pixels[i + 2] = b;
        }
    }
}

namespace {

// libpng reports errors by longjmp; the functions that call into it keep only
// trivially destructible locals, and the message travels back in this record.
struct PngErrorState {
    std::jmp_buf jump;
    // A fixed array needs no allocation while an error is being handled; longer messages are cut
    // to 255 characters.
    char message[256];
};

// Libpng requires that its error handler never return, hence the jump back into decode_png.
void on_png_error(png_structp png, png_const_charp msg) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", msg ? msg : "unknown libpng error");
    std::longjmp(state->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Memory owned by the caller's frame, so nothing needs destroying if libpng
// jumps out half way.
struct ReadTarget {
    RgbImage* image;
    std::vector<std::uint8_t>* scratch;  // RGBA rows when the file has alpha
    std::vector<png_bytep>* rows;
};

// Expects `f` at the very start of the file, signature included, and leaves closing it to the
// caller. On false, `state` holds the message.
bool decode_png(FILE* f, ReadTarget target, PngErrorState& state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    // A libpng error below comes back here with a nonzero value. `png` and `info` are not changed
    // after this point, so both are still valid to destroy.
    if (setjmp(state.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);

    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    int color_type = png_get_color_type(png, info);
    int bit_depth = png_get_bit_depth(png, info);

    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Transparency stored as a tRNS chunk becomes a real alpha channel, which is why a palette
    // file can end up with four channels.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_strip_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    // Applies the conversions requested above to `info`; only after this do the channel count and
    // bit depth describe the rows that will be delivered.
    png_read_update_info(png, info);

    const int channels = png_get_channels(png, info);
    if (png_get_bit_depth(png, info) != 8 || (channels != 3 && channels != 4)) {
        std::snprintf(state.message, sizeof state.message, "unsupported pixel format");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }

    *target.image = RgbImage(static_cast<int>(width), static_cast<int>(height));
    target.rows->resize(height);
    std::uint8_t* base = target.image->pixels.data();
    if (channels == 4) {
        // The image cannot take four-byte pixels, so they wait here; a non-empty scratch later
        // tells read_open_png to blend.
        target.scratch->resize(static_cast<size_t>(width) * height * 4);
        base = target.scratch->data();
    }
    const size_t stride = static_cast<size_t>(width) * channels;
    // With width 10 and 4 channels the stride is 40, so row 2 starts at byte 80.
    for (png_uint_32 y = 0; y < height; ++y) (*target.rows)[y] = base + y * stride;
    png_read_image(png, target.rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Transparent pixels stand on white paper.
void flatten_on_white(const std::vector<std::uint8_t>& rgba, RgbImage& out) {
    const size_t n = static_cast<size_t>(out.width) * out.height;
    for (size_t i = 0; i < n; ++i) {
        const unsigned a = rgba[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            // Colour 100 at alpha 128 gives 12800 + 32385 = 45185; adding 127 makes the division
            // round to nearest, here 177. Alpha 0 gives 255.
            const unsigned v = rgba[i * 4 + c] * a + 255u * (255u - a);
            out.pixels[i * 3 + c] = static_cast<std::uint8_t>((v + 127) / 255);
        }
    }
}

// Decodes the open file `f` (closed here in every case).
RgbImage read_open_png(FILE* f, const std::string& path) {
    png_byte signature[8];
    const size_t got = std::fread(signature, 1, sizeof signature, f);
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        std::fclose(f);
        throw std::runtime_error("not a PNG image: " + path);
    }
    // decode_png reads the signature again itself.
    std::rewind(f);

    RgbImage image;
    std::vector<std::uint8_t> scratch;
    std::vector<png_bytep> rows;
    PngErrorState state{};
    bool ok = decode_png(f, ReadTarget{&image, &scratch, &rows}, state);
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot read PNG image " + path + ": " + state.message);
    if (!scratch.empty()) flatten_on_white(scratch, image);
    return image;
}

}  // namespace

RgbImage read_png(const std::string& path) {
    png_encoding::settle_deferred_writes();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        throw std::system_error(errno, std::generic_category(), "cannot open image " + path);
    }
    return read_open_png(f, path);
}

std::shared_ptr<const RgbImage> read_png_remembered(const std::string& path) {
    // Must precede the lookup: a deferred write registers its image only after its file is in
    // place. An earlier failed write is thrown from here.
    png_encoding::settle_deferred_writes();
    png_encoding::RememberedImages& images = png_encoding::remembered_images();
    if (images.has(path)) {
        // Looked at, not opened: the file's identity is all it takes to know
        // that the kept image is what the file holds.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto kept = images.find(path, png_encoding::FileIdentity(st))) {
                // Points at the image inside the kept record while sharing ownership of the whole
                // record, so the pixels outlive its removal from the memory.
                return std::shared_ptr<const RgbImage>(kept, &kept->image);
            }
        }
    }
    // Also reached when stat fails or the identity differs, so a missing file is reported by
    // read_png. The freshly decoded image is not added to the kept ones.
    return std::make_shared<const RgbImage>(read_png(path));
}

}  // namespace tallyslip
