// The pictures themselves: a receipt and QR bands decode (with libpng) to
// exactly the pixels they had before the PNG writer and the QR resampling
// were tuned for speed. Any change in how bands are drawn, resampled, stacked
// or stored that moves a single pixel shows up here.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_env.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/qrcode.hpp"
#include "tallyslip/image/renderer.hpp"
#include "image/test_renderer_sample.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;
using tallyslip::testing::IsolatedEnv;

namespace {

// FNV-1a over every sample, rows top to bottom.
std::uint64_t pixel_checksum(const RgbImage& image) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : image.pixels) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

struct Expected {
    int width;
    int height;
    std::uint64_t checksum;
};

void expect_pixels(const std::string& file, const Expected& expected) {
    const RgbImage image = read_png(file);
    EXPECT_EQ(image.width, expected.width);
    EXPECT_EQ(image.height, expected.height);
    EXPECT_EQ(pixel_checksum(image), expected.checksum) << std::hex << "actual 0x" << pixel_checksum(image);
}

}  // namespace

TEST(ReceiptPixels, SampleReceiptsKeepTheirPixels) {
    IsolatedEnv env;
    const struct {
        int order_no;
        bool extra_attributes;
        Expected expected;
    } cases[] = {
        {7, true, {580, 1216, 0xbd4884c375f5ea04ull}},
        {12, false, {580, 1126, 0x4e654479d8040644ull}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order_no);
        const std::string out = (env.temp() / ("receipt-" + std::to_string(c.order_no) + ".png")).string();
        expect_pixels(create_full_image(tallyslip::testing::sample_receipt_blocks(c.order_no, c.extra_attributes), out),
                      c.expected);
    }
}

// Versions 1, 4 and 6: drawn 290, 410 and 490 pixels wide, resampled to 300.
TEST(ReceiptPixels, QrBandsKeepTheirPixels) {
    IsolatedEnv env;
    const struct {
        const char* text;
        Expected expected;
    } cases[] = {
        {"1", {300, 300, 0x6ca6adfe78c3ba25ull}},
        {tallyslip::testing::kSampleQrText, {300, 300, 0xadf504d3cf69ecfaull}},
        {"https://shop.vendora.example/shop/S8f3k2/orders/12345678901234567890?ref=receipt&lang=ko&copy=2"
         "&note=window-seat-please-and-a-long-tail",
         {300, 300, 0xc09fc6ffba1e20b7ull}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_pixels(generate_qrcode(c.text, (env.temp() / "qr-band.png").string()), c.expected);
    }
}

// Bands come back from memory only while their files are the ones written: a
// band file that someone replaces before the stacking reads it shows what is
// on disk, here a black band in place of the text.
TEST(ReceiptPixels, StackingShowsBandFilesAsTheyAreOnDisk) {
    IsolatedEnv env;
    const std::string band = (env.temp_path() / "7-head.png").string();
    const RgbImage black(580, 30, 0, 0, 0);
    const Imager replacing_imager = [&](const std::string& text, const Options& options) {
        const std::string written = create_image(text, options);
        const fs::path other = env.temp() / "other.png";
        write_png(other.string(), black);
        fs::rename(other, written);
        return written;
    };
    const Block head{"text", "Kim", replacing_imager, Options{{"image_file_name", band}}, std::nullopt};
    const RgbImage receipt = read_png(create_full_image({head}, (env.temp() / "receipt.png").string()));
    ASSERT_EQ(receipt.width, 580);
    ASSERT_EQ(receipt.height, 30 + 20);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 580 * 3; ++x) ASSERT_EQ(receipt.row(y)[x], 0) << "x " << x / 3 << " y " << y;
    }
}
