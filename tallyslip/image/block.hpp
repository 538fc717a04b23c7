#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tallyslip {

// A named rendering option handed to an imager: whole pixels or text.
using OptionValue = std::variant<long long, std::string>;
using Options = std::map<std::string, OptionValue>;

// A rendering operation: takes the text and the options, writes a PNG and
// returns its path (create_image is the only one in use).
using Imager = std::function<std::string(const std::string& text, const Options& options)>;

// One band of a receipt. Every field may be missing so that a malformed block
// can reach the consumers and fail there with a clear error.
struct Block {
    std::optional<std::string> type;   // "text", "image" or "qr"
    std::optional<std::string> text;   // the text to render, or the QR payload
    Imager imager;                     // text blocks: the renderer to call
    std::optional<Options> options;    // text blocks; missing counts as none
    std::optional<std::string> image;  // image blocks: path of a ready PNG
};

}  // namespace tallyslip
