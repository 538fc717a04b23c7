#include "tallyslip/image/renderer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tallyslip/image/font_render.hpp"
#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/qrcode.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/system/temp_path.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip {

namespace fs = std::filesystem;

namespace {

// libpng refuses to read images larger than this in either direction, so no
// band or receipt may be written larger.
constexpr long long kMaxImageSide = 1'000'000;
constexpr int kRuleHeight = 20;
constexpr int kRuleCentre = 10;
constexpr int kRuleThickness = 5;
const std::string kReceiptBound =
    "a receipt is at most " + std::to_string(MAX_RECEIPT_HEIGHT) + " pixels (2.5 m of paper) tall";

std::string in_working_folder(const char* name) { return (fs::path(working_folder()) / name).string(); }

const OptionValue* find_option(const Options& options, const char* name) {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
}

long long whole_number_option(const Options& options, const char* name, long long fallback) {
    const OptionValue* value = find_option(options, name);
    if (!value) return fallback;
    if (const long long* number = std::get_if<long long>(value)) return *number;
    throw std::invalid_argument(std::string("option ") + name + " must be a whole number, not \"" +
                                std::get<std::string>(*value) + "\"");
}

std::string text_option(const Options& options, const char* name, const std::string& fallback) {
    const OptionValue* value = find_option(options, name);
    if (!value) return fallback;
    if (const std::string* text = std::get_if<std::string>(value)) return *text;
    throw std::invalid_argument(std::string("option ") + name + " must be text, not " +
                                std::to_string(std::get<long long>(*value)));
}

int checked_side(long long value, const char* what) {
    if (value < 1 || value > kMaxImageSide) {
        throw std::invalid_argument(std::string("image ") + what + " must be between 1 and " +
                                    std::to_string(kMaxImageSide) + " pixels, not " + std::to_string(value));
    }
    return static_cast<int>(value);
}

int checked_font_size(long long value) {
    if (value < 1 || value > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("font size must be a positive number of pixels, not " + std::to_string(value));
    }
    return static_cast<int>(value);
}

// floor((canvas - band) / 2): an odd spare column goes to the right, an odd
// excess column is cut on the left.
int centred_x(int canvas_width, int band_width) {
    const int spare = canvas_width - band_width;
    return spare >= 0 ? spare / 2 : -((1 - spare) / 2);
}

void font_anchor() {}

std::atomic<Logger*> g_missing_logger{nullptr};

void report_missing(const MissingCharacters& missing, const std::string& file) {
    Logger* logger = g_missing_logger.load();
    if (!logger || !missing.outermost() || missing.found().empty()) return;
    logger->debug("no installed font has " + code_point_list(missing.found()) + " (in " + file +
                  "): printed as the missing-glyph box");
}

}  // namespace

const std::string& default_font_path() {
    static const std::string path = [] {
        Dl_info info{};
        fs::path library;
        if (::dladdr(reinterpret_cast<void*>(&font_anchor), &info) != 0 && info.dli_fname) {
            std::error_code ec;
            library = fs::absolute(info.dli_fname, ec);
            if (ec) library = info.dli_fname;
        }
        return (library.parent_path() / "fonts" / "NotoSansCJK-Regular.ttc").string();
    }();
    return path;
}

int estimate_text_height(const std::string& text, const std::string& font_path, int font_size) {
    const FontMetrics metrics = font_metrics(font_path, font_size);
    const long long lines = std::count(text.begin(), text.end(), '\n') + 1;
    const long long height = lines * metrics.line_height();
    if (height > std::numeric_limits<int>::max()) {
        throw std::length_error("text of " + std::to_string(lines) + " lines is too tall for one image");
    }
    return static_cast<int>(height);
}

void set_missing_characters_logger(Logger* logger) { g_missing_logger = logger; }

std::string create_image(const std::string& given_text, const Options& options) {
    MissingCharacters missing;
    const int width = checked_side(whole_number_option(options, "width", DEFAULT_IMAGE_WIDTH), "width");
    const Rgb background = parse_colour(text_option(options, "bgcolor", "#ffffff"));
    const Rgb foreground = parse_colour(text_option(options, "font_color", "#000000"));
    const std::string font_path = text_option(options, "font_path", default_font_path());
    const int font_size = checked_font_size(whole_number_option(options, "font_size", DEFAULT_SMALL_FONT_SIZE));
    // Receipt text must not fall off the paper: with `wrap`, lines wider than
    // the band continue on lines of their own, and the band grows with them.
    const bool wrap = whole_number_option(options, "wrap", 0) != 0;
    const std::string wrapped = wrap ? wrap_text(given_text, width, font_path, font_size) : std::string();
    const std::string& text = wrap ? wrapped : given_text;

    const OptionValue* given_height = find_option(options, "height");
    std::optional<int> height;
    if (given_height) height = checked_side(whole_number_option(options, "height", 0), "height");
    // The estimate, when needed, and the drawing look at the font once.
    const auto band_height = [&](long long text_height) {
        const long long h = height ? *height : text_height;
        if (h > MAX_RECEIPT_HEIGHT) {
            throw std::length_error("text of " + std::to_string(std::count(text.begin(), text.end(), '\n') + 1) +
                                    " lines needs a band " + std::to_string(h) + " pixels tall; " + kReceiptBound);
        }
        return checked_side(h, "height");
    };
    const auto draw = [&] {
        return draw_text_band(text, width, band_height, font_path, font_size, background, foreground);
    };
    // Without a given height the font decides the height, so it is drawn
    // before the file name is read; with one, after.
    std::optional<RgbImage> band;
    if (!height) band = draw();
    const std::string file = text_option(options, "image_file_name", in_working_folder("tallyslip.png"));
    write_png_remembered(file, band ? std::move(*band) : draw());
    report_missing(missing, file);
    return file;
}

std::string horizontal_separator(int image_width) {
    RgbImage image(checked_side(image_width, "width"), kRuleHeight);
    for (int y = kRuleCentre - kRuleThickness / 2; y <= kRuleCentre + kRuleThickness / 2; ++y) {
        std::fill_n(image.row(y), static_cast<size_t>(image.width) * 3, std::uint8_t{0});
    }
    const std::string file = in_working_folder("horizontal_line.png");
    write_png_remembered(file, std::move(image));
    return file;
}

std::recursive_mutex& render_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string create_full_image(const std::vector<Block>& blocks, const std::string& image_file_name) {
    const std::lock_guard lock(render_mutex());
    MissingCharacters missing;
    if (blocks.empty()) throw std::invalid_argument("no receipt blocks to compose");
    const std::string output = image_file_name.empty() ? in_working_folder("tallyslip.png") : image_file_name;

    // Every band is written before any is read, so blocks that share a file
    // name all show what was written there last.
    std::vector<std::string> bands;
    bands.reserve(blocks.size() * 2);
    // The band files are compressed and written on the helper thread while
    // the next bands are drawn.
    DeferredPngWrites deferred;
    try {
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block& block = blocks[i];
            const std::string where = "receipt block " + std::to_string(i + 1);
            if (!block.type) throw std::invalid_argument(where + " has no type");
            const std::string& type = *block.type;
            if (type == "text") {
                if (!block.text) throw std::invalid_argument(where + " (text) has no text");
                if (!block.imager) throw std::invalid_argument(where + " (text) has no imager");
                bands.push_back(block.imager(*block.text, block.options ? *block.options : Options{}));
            } else if (type == "image") {
                if (!block.image) throw std::invalid_argument(where + " (image) has no image path");
                bands.push_back(*block.image);
            } else if (type == "qr") {
                if (!block.text) throw std::invalid_argument(where + " (qr) has no text");
                bands.push_back(generate_qrcode(*block.text, in_working_folder("qr.png")));
            }
            bands.push_back(horizontal_separator(DEFAULT_IMAGE_WIDTH));
        }
    } catch (...) {
        // A band file that failed before this failure is the failure to report.
        deferred.finish();
        throw;
    }
    deferred.finish();

    // The same file read twice gives the same picture within one composition.
    // A band this process has just written, and that nobody has replaced
    // since, comes back from memory instead of being decoded again.
    std::map<std::string, std::shared_ptr<const RgbImage>> opened;
    std::vector<const RgbImage*> stack;
    stack.reserve(bands.size());
    long long total_height = 0;
    for (const std::string& band : bands) {
        auto it = opened.find(band);
        if (it == opened.end()) it = opened.emplace(band, read_png_remembered(band)).first;
        stack.push_back(it->second.get());
        total_height += it->second->height;
    }
    if (total_height > MAX_RECEIPT_HEIGHT)
        throw std::length_error("the receipt would be " + std::to_string(total_height) + " pixels tall; " +
                                kReceiptBound);

    // Pasted top to bottom onto a white canvas, each band centred. Bands
    // written just now are not compressed a second time for the receipt.
    std::vector<StackedBand> placed;
    placed.reserve(stack.size());
    for (const RgbImage* band : stack) placed.push_back(StackedBand{band, centred_x(DEFAULT_IMAGE_WIDTH, band->width)});
    write_png_stacked(output, DEFAULT_IMAGE_WIDTH, placed);
    report_missing(missing, output);
    return output;
}

}  // namespace tallyslip
