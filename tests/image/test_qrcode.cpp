#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/qrcode.hpp"
#include "image/test_images_support.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;
using tallyslip::testing::IsolatedEnv;
using tallyslip::testing::zbar_decode;

namespace {

// Number of modules across the symbol, from the outermost dark pixels of the
// resized band: the symbol spans N of the N + 8 modules. N is 17 + 4 x version,
// so the nearest candidate is unambiguous.
int measured_modules(const RgbImage& image) {
    int first = image.width, last = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.row(y)[x * 3] < 128) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    const double span = last - first + 1;
    int best = 0;
    for (int version = 1; version <= 40; ++version) {
        const int n = 17 + 4 * version;
        const auto off = [&](int m) { return std::fabs(span - m * image.width / (m + 8.0)); };
        if (best == 0 || off(n) < off(best)) best = n;
    }
    return best;
}

}  // namespace

TEST(QrCode, BandIs300SquareGreyAndDecodesToTheExactText) {
    IsolatedEnv env;
    const std::vector<std::string> texts = {
        "https://shop.vendora.example/shop/S8f3k2/orders/12345678901234567890",
        "A",
        "12345678901234567890",
        "https://shop.vendora.example/guest/상점-가나다",
        std::string(400, 'x') + "/end",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string path = (env.temp_path() / "qr.png").string();
        EXPECT_EQ(generate_qrcode(text, path), path);
        const RgbImage band = read_png(path);
        ASSERT_EQ(band.width, 300);
        ASSERT_EQ(band.height, 300);
        bool grey = true;
        for (size_t i = 0; i < band.pixels.size(); i += 3) {
            grey = grey && band.pixels[i] == band.pixels[i + 1] && band.pixels[i] == band.pixels[i + 2];
        }
        EXPECT_TRUE(grey);
        // The quiet zone leaves the outer rows and columns white.
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(tallyslip::testing::row_is(band, k, 255, 255, 255));
            EXPECT_TRUE(tallyslip::testing::row_is(band, 299 - k, 255, 255, 255));
        }
        const auto decoded = zbar_decode(path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.text, text);
    }
}

TEST(QrCode, UsesTheSmallestVersionAtLevelL) {
    IsolatedEnv env;
    // Level L holds 17 bytes in version 1, 32 in version 2, 53 in version 3.
    const std::vector<std::pair<std::string, int>> cases = {
        {"abcdefghijklmnopq", 21},
        {"abcdefghijklmnopqr", 25},
        {"https://shop.vendora.example/g/abcdefghijkl", 29},  // 43 characters
        {std::string(53, 'z'), 29},
        {std::string(54, 'z'), 33},
    };
    for (const auto& [text, modules] : cases) {
        SCOPED_TRACE(text);
        const std::string path = (env.temp_path() / "qr.png").string();
        generate_qrcode(text, path);
        EXPECT_EQ(measured_modules(read_png(path)), modules);
    }
}

TEST(QrCode, TextTooLongForAnyVersionIsAnError) {
    IsolatedEnv env;
    const std::string path = (env.temp_path() / "qr.png").string();
    // Version 40 at level L holds 2953 bytes.
    EXPECT_NO_THROW(generate_qrcode(std::string(2953, 'q'), path));
    fs::remove(path);
    EXPECT_THROW_MSG(generate_qrcode(std::string(2954, 'q'), path), std::length_error,
                     "QR text too long: 2954 bytes do not fit into a QR code at error-correction level L");
    EXPECT_FALSE(fs::exists(path));
}

TEST(QrCode, EmptyTextIsAnError) {
    IsolatedEnv env;
    const std::string path = (env.temp_path() / "qr.png").string();
    EXPECT_THROW(generate_qrcode("", path), std::invalid_argument);
    EXPECT_FALSE(fs::exists(path));
}

TEST(QrCode, UnwritablePathFailsNamingIt) {
    IsolatedEnv env;
    const std::string path = (env.temp_path() / "gone" / "qr.png").string();
    EXPECT_THROW_MSG_HAS(generate_qrcode("hello", path), std::exception, path);
}
