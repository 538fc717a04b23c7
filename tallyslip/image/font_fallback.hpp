#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tallyslip {

// An installed font that text may fall back to.
struct FallbackFont {
    std::string path;
    int index = 0;                        // face in the file
    bool colour = false;                  // colour bitmaps (emoji), printed in gray
    std::shared_ptr<const void> charset;  // fontconfig's, for has()

    bool has(char32_t cp) const;
};

// The installed fonts, as fontconfig knows them, that characters missing from
// the receipt font are drawn with. Not thread-safe: the font renderer calls it
// under its own lock.
class FontFallback {
public:
    // The installed fonts that have `cp`, best first: fontconfig's order for
    // a sans-serif face, monochrome outline fonts before colour ones. Empty
    // when no font has it (or fontconfig cannot start).
    const std::vector<const FallbackFont*>& fonts_with(char32_t cp);

private:
    void load();

    bool loaded_ = false;
    FcConfig* config_ = nullptr;
    std::vector<std::unique_ptr<FallbackFont>> fonts_;
    std::unordered_map<char32_t, std::vector<const FallbackFont*>> by_char_;
};

FontFallback& font_fallback();

}  // namespace tallyslip
