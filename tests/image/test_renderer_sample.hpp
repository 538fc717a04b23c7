/*
 * Builds the block list of a sample receipt from fixed lines. The lines are split into a head and
 * a body, joined with line feeds and wrapped into text blocks with their own band files, and a QR
 * block goes between them and the number and footer. Line counts and font sizes decide the
 * receipt's height, so changing either changes what the renderer tests expect.
 */
#pragma once

// A typical receipt built by hand: the blocks that the order `Kim` (two items
// with options, two payments) turns into, with two extra attributes. Shared by
// the renderer tests and the rendering benchmark.

#include <filesystem>
#include <string>
#include <vector>

#include "tallyslip/image/block.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/startup.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip::testing {

// Returns a reference to one static list, so iterators taken from separate calls belong to the
// same vector. The first 3 lines form the head and the other 13 the body.
inline const std::vector<std::string>& sample_receipt_lines() {
    static const std::vector<std::string> lines = {
        " 성 함 : Kim",
        " 연락처 : 010-****-5678",
        " 확정일시 : 2024-05-01 12:00",
        "  예약메모 : window seat",
        "  등록일시 : 2024-05-01 08:30(확정)",
        "  주문내역 :",
        "    Americano 4500원 x 2 = 9000원",
        "    -- Extra shot 500원 x 1 = 500원",
        "  Fruit platter, large 12000원",
        "   >> x 1 = 12000원",
        "    -- Seasonal topping set 1000원",
        "    >> x 1 = 1000원",
        "  결제내역 :",
        "      카드 :  20000원",
        "  포인트 : app 1000원",
        "  총액 : 22500원,  잔액 : 1500원",
    };
    return lines;
}

inline std::string join_lines(std::vector<std::string>::const_iterator first,
                              std::vector<std::string>::const_iterator last) {
    std::string text;
    for (auto it = first; it != last; ++it) {
        // Separates without a trailing line feed, which would add a blank line to the band. An
        // empty range gives an empty text.
        if (it != first) text += '\n';
        text += *it;
    }
    return text;
}

// One line feed, so two lines: 70 rows at the default size.
inline constexpr const char* kSampleExtraAttributes = "  포장 : 선물용\n  픽업 : 매장";
inline constexpr const char* kSampleQrText = "https://shop.vendora.example/shop/S8f3k2/orders/12345678901234567890";
inline constexpr const char* kSampleFooter = "https://shop.vendora.example/guest/S8f3k2";

inline Block sample_text_block(std::string text, const std::string& file, int font_size = 0) {
    Options options{{"width", 580LL}, {"image_file_name", file}};
    // Zero leaves the option out, so create_image falls back on its own default size.
    if (font_size > 0) options["font_size"] = static_cast<long long>(font_size);
    return Block{"text", std::move(text), create_image, std::move(options), std::nullopt};
}

// The blocks of receipt `order_no`, band files in the working folder.
inline std::vector<Block> sample_receipt_blocks(int order_no = 7, bool with_extra_attributes = true) {
    const auto& lines = sample_receipt_lines();
    // Serves both as the prefix of the file names, such as 7-head.png, and as the text of the
    // number band.
    const std::string n = std::to_string(order_no);
    const auto band = [&](const std::string& suffix) {
        return (std::filesystem::path(working_folder()) / (n + suffix)).string();
    };
    std::vector<Block> blocks;
    blocks.push_back(sample_text_block(join_lines(lines.begin(), lines.begin() + 3), band("-head.png"), 40));
    blocks.push_back(sample_text_block(join_lines(lines.begin() + 3, lines.end()), band("-body.png")));
    if (with_extra_attributes) blocks.push_back(sample_text_block(kSampleExtraAttributes, band("-additional.png")));
    // Has no imager or options; its file is the fixed qr.png whatever the order number.
    blocks.push_back(Block{"qr", kSampleQrText, {}, std::nullopt, std::nullopt});
    blocks.push_back(sample_text_block(n, band("-no.png"), 40));
    blocks.push_back(sample_text_block(kSampleFooter, band("-footer.png"), 24));
    return blocks;
}

}  // namespace tallyslip::testing
