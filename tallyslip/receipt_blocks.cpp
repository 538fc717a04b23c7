/*
 * Turns one order into the list of blocks that make up its receipt, in printing order, without
 * drawing anything itself. The decoded text is split into head and body, while the ids are read
 * from the order separately and percent-encoded before they enter the QR and footer links. Each
 * text block carries the drawing function, its options and the file name for its band, so
 * rendering can follow later. Both ids are encoded before the first block is made, so one that is
 * refused leaves no partial receipt.
 */
#include "tallyslip/receipt_blocks.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tallyslip/system/build_config.hpp"
#include "tallyslip/order/order_access.hpp"
#include "tallyslip/order/receipt_text.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip {

using namespace order_access;

std::string url_path_segment(std::string_view text, std::string_view label) {
    // "." and ".." would still move the link up a folder however written.
    if (text == "." || text == "..")
        throw OrderError(std::string(label) + " \"" + std::string(text) + "\" cannot stand in a link to the order");
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, and its
        // shifted value would index before the start of the digits.
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out += c;
        } else {
            // The high half of the byte comes first: "/" is 0x2F, so digits 2 and 15 give "%2F".
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::vector<Block> order_to_blocks(const Value& order, long long order_no) {
    std::string text = decode_order(order);

    std::string head, body;
    std::size_t line = 0, start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        // The piece only points into `text`, which must stay unchanged until the loop ends.
        std::string_view piece(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        std::string& target = line < 3 ? head : body;
        if (line != 0 && line != 3) target += '\n';
        target += piece;
        ++line;
        if (end == std::string::npos) break;
        start = end + 1;
    }

    const Object& o = object_of(order, "the order");
    const Object& shop = object_of(required(o, "shop"), "'shop'");
    // The ids come from outside: as path segments of the links, a "/", "?",
    // "#" or ".." in them must not lead anywhere but the order's own page.
    std::string shop_uid = url_path_segment(value_to_text(required(shop, "shopUid", "shop")), "'shopUid' in shop");
    std::string order_id = url_path_segment(value_to_text(required(o, "orderId")), "'orderId'");
    const std::string base = build_config::shop_web_base_url;

    std::optional<std::string> attributes = get_additional_attributes(order, "  ");

    const std::string n = std::to_string(order_no);
    // The order number keeps the bands of different orders apart in the shared folder: order 12
    // gets "12-head.png". Building the same number again names the same files.
    auto band_file = [&](const char* suffix) {
        return (std::filesystem::path(working_folder()) / (n + suffix)).string();
    };
    auto text_block = [](std::string block_text, Options options) {
        Block b;
        b.type = "text";
        b.text = std::move(block_text);
        b.imager = &create_image;
        // A long memo, item name or amount wraps instead of losing its end at
        // the paper's edge.
        options.emplace("wrap", 1LL);
        b.options = std::move(options);
        return b;
    };
    const long long width = DEFAULT_IMAGE_WIDTH;

    std::vector<Block> blocks;
    blocks.push_back(text_block(std::move(head), {{"width", width},
                                                  {"image_file_name", band_file("-head.png")},
                                                  {"font_size", static_cast<long long>(DEFAULT_BIG_FONT_SIZE)}}));
    blocks.push_back(text_block(std::move(body), {{"width", width}, {"image_file_name", band_file("-body.png")}}));
    if (attributes)
        blocks.push_back(
            text_block(std::move(*attributes), {{"width", width}, {"image_file_name", band_file("-additional.png")}}));
    // Unlike the text blocks, this one gets no imager, options or band file here, only the link to
    // encode.
    Block qr;
    qr.type = "qr";
    qr.text = base + "/shop/" + shop_uid + "/orders/" + order_id;
    blocks.push_back(std::move(qr));
    blocks.push_back(text_block(n, {{"image_file_name", band_file("-no.png")},
                                    {"width", width},
                                    {"font_size", static_cast<long long>(DEFAULT_BIG_FONT_SIZE)}}));
    blocks.push_back(
        text_block(base + "/guest/" + shop_uid, {{"image_file_name", band_file("-footer.png")},
                                                 {"width", width},
                                                 {"font_size", static_cast<long long>(DEFAULT_SMALL_FONT_SIZE)}}));
    return blocks;
}

}  // namespace tallyslip
