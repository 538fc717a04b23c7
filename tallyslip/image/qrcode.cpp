#include "tallyslip/image/qrcode.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/image/png_io.hpp"

namespace tallyslip {

namespace {

constexpr int kPixelsPerModule = 10;
constexpr int kQuietZoneModules = 4;

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

std::unique_ptr<QRcode, QrFree> encode(const std::string& data) {
    // The encoder has no representation for zero bytes of data.
    if (data.empty()) throw std::invalid_argument("cannot make a QR code of an empty text");
    errno = 0;
    // Texts with a NUL byte cannot go through the C-string entry point, which
    // would cut them short; they are encoded as plain bytes instead.
    QRcode* code = data.find('\0') == std::string::npos
                       ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
                       : QRcode_encodeData(static_cast<int>(data.size()),
                                           reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_L);
    if (!code) {
        const int err = errno;
        if (err == ERANGE) {
            throw std::length_error("QR text too long: " + std::to_string(data.size()) +
                                    " bytes do not fit into a QR code at error-correction level L");
        }
        if (err == ENOMEM) throw std::bad_alloc();
        throw std::system_error(err ? err : EINVAL, std::generic_category(), "cannot encode the QR text");
    }
    return std::unique_ptr<QRcode, QrFree>(code);
}

}  // namespace

std::string generate_qrcode(const std::string& data, const std::string& path) {
    const auto code = encode(data);
    const int modules = code->width;
    const int side = modules + 2 * kQuietZoneModules;
    // One grey value per module, quiet zone included; the picture of
    // kPixelsPerModule pixels per module is resampled from these without
    // being drawn.
    std::vector<std::uint8_t> cells(static_cast<size_t>(side) * side, 255);
    for (int my = 0; my < modules; ++my) {
        for (int mx = 0; mx < modules; ++mx) {
            // Bit 0 of each byte tells whether the module is dark.
            if (code->data[static_cast<size_t>(my) * modules + mx] & 1) {
                cells[static_cast<size_t>(my + kQuietZoneModules) * side + (mx + kQuietZoneModules)] = 0;
            }
        }
    }
    const auto grey = resize_bicubic_cells(cells, side, side, kPixelsPerModule, QR_IMAGE_SIZE, QR_IMAGE_SIZE);
    RgbImage band(QR_IMAGE_SIZE, QR_IMAGE_SIZE);
    for (size_t i = 0; i < grey.size(); ++i) {
        band.pixels[i * 3] = band.pixels[i * 3 + 1] = band.pixels[i * 3 + 2] = grey[i];
    }
    write_png_remembered(path, std::move(band));
    return path;
}

}  // namespace tallyslip
