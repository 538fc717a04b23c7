// libFuzzer entry for receipt text beyond the receipt font: the bytes as a
// band's text (a byte 0xFF and the three after it stand for any code point,
// so that every plane is reached), wrapped to the receipt's width at one of
// its two sizes, laid out and drawn. Fallback fonts, shaping, bidirectional
// order, emoji sequences and unpaired marks all run; a band keeps its height.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tallyslip/image/font_render.hpp"
#include "tallyslip/image/renderer.hpp"

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// fontconfig allocates a few hundred bytes once, internally, that it keeps
// for the life of the process; the run's own leaks are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("HOME", "/nonexistent-tallyslip-fuzz-home", 1);
    ::setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int font_size = data[0] & 1 ? tallyslip::DEFAULT_BIG_FONT_SIZE : tallyslip::DEFAULT_SMALL_FONT_SIZE;
    std::string text;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFF && i + 3 < size) {
            const char32_t cp =
                ((static_cast<char32_t>(data[i + 1]) << 16) | (data[i + 2] << 8) | data[i + 3]) % 0x110000;
            append_utf8(text, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
            i += 3;
        } else {
            text += static_cast<char>(data[i]);
        }
    }
    const std::string& font = tallyslip::default_font_path();
    tallyslip::MissingCharacters missing;
    const std::string wrapped = tallyslip::wrap_text(text, tallyslip::DEFAULT_IMAGE_WIDTH, font, font_size);
    const long long lines = std::count(wrapped.begin(), wrapped.end(), '\n') + 1;
    if (lines > 400) return 0;  // a band taller than a receipt may be is refused before drawing
    const int line_height = tallyslip::font_metrics(font, font_size).line_height();
    const tallyslip::RgbImage band = tallyslip::draw_text_band(
        wrapped, tallyslip::DEFAULT_IMAGE_WIDTH, [](long long h) { return static_cast<int>(h); }, font, font_size,
        tallyslip::Rgb{255, 255, 255}, tallyslip::Rgb{0, 0, 0});
    if (band.height != lines * line_height) std::abort();
    tallyslip::lay_out_line(text, font, font_size);
    return 0;
}
