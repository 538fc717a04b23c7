#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tallyslip/image/block.hpp"

namespace tallyslip {

class Logger;

inline constexpr int DEFAULT_BIG_FONT_SIZE = 40;
inline constexpr int DEFAULT_SMALL_FONT_SIZE = 24;
inline constexpr int DEFAULT_IMAGE_WIDTH = 580;
// The tallest receipt, in pixels, one per printer dot: 2.5 m of paper. A
// taller band or receipt is refused with std::length_error before its pixels
// are made, so no order can take gigabytes of memory or a roll of paper.
inline constexpr int MAX_RECEIPT_HEIGHT = 20000;

// fonts/NotoSansCJK-Regular.ttc in the folder of the core library's own file.
const std::string& default_font_path();

// Renders `text` into one band and returns the path written. Options read:
// width, height, bgcolor, font_color, font_path, font_size, image_file_name
// and wrap; others are ignored. It is the imager of every text block.
// Without `wrap` (or with 0) text past the right edge is cut off; with a
// whole number other than 0, a line wider than `width` is broken at the last
// space that fits, else after the last character that fits, and continues on
// the next line at x = 0, the band taller by the lines added. Lines that fit
// are drawn exactly as without it.
std::string create_image(const std::string& text, const Options& options = {});

int estimate_text_height(const std::string& text, const std::string& font_path, int font_size);

// Writes the rule band horizontal_line.png in the working folder and returns
// its path.
std::string horizontal_separator(int image_width = DEFAULT_IMAGE_WIDTH);

// Band files have fixed names in the process's working folder, so renderings
// in one process run one at a time: create_full_image holds this lock while it
// works. A caller that must keep the bands or the default receipt file as they
// are across several calls (rendering, then reading the receipt back) holds
// it too; it is recursive, so the calls inside take it again.
std::recursive_mutex& render_mutex();

// Renders and stacks the blocks into one receipt; returns its path
// (`image_file_name`, or tallyslip.png in the working folder when empty). Holds
// render_mutex() throughout.
std::string create_full_image(const std::vector<Block>& blocks, const std::string& image_file_name = {});

// The logger told (at DEBUG, once per receipt, or per band drawn on its own)
// which characters of the text no installed font has. Until it is set,
// nobody is told.
void set_missing_characters_logger(Logger* logger);

}  // namespace tallyslip
