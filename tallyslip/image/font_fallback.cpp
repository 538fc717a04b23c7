#include "tallyslip/image/font_fallback.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>

namespace tallyslip {

namespace {

// Every character printed once is looked up once; the bound keeps a stream
// of random text from growing the table without end.
constexpr size_t kMaxRememberedChars = 4096;

}  // namespace

bool FallbackFont::has(char32_t cp) const {
    return FcCharSetHasChar(static_cast<const FcCharSet*>(charset.get()), static_cast<FcChar32>(cp)) == FcTrue;
}

void FontFallback::load() {
    loaded_ = true;
    FcConfig* config = config_ = FcInitLoadConfigAndFonts();
    if (!config) return;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // One sort serves every character: among the fonts that have a given
    // character, the order of a sort for that character alone is this one.
    FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    if (sorted) {
        for (int i = 0; i < sorted->nfont; ++i) {
            FcPattern* font = sorted->fonts[i];
            FcChar8* file = nullptr;
            FcCharSet* charset = nullptr;
            if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
                FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch)
                continue;
            int index = 0;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            FcBool colour = FcFalse, outline = FcFalse;
            FcPatternGetBool(font, FC_COLOR, 0, &colour);
            FcPatternGetBool(font, FC_OUTLINE, 0, &outline);
            // Fixed-size monochrome bitmap fonts would print too small or too large.
            if (!outline && !colour) continue;
            auto f = std::make_unique<FallbackFont>();
            f->path = reinterpret_cast<const char*>(file);
            f->index = index;
            f->colour = colour == FcTrue;
            f->charset = std::shared_ptr<const void>(FcCharSetCopy(charset), [](const void* c) {
                FcCharSetDestroy(const_cast<FcCharSet*>(static_cast<const FcCharSet*>(c)));
            });
            fonts_.push_back(std::move(f));
        }
        FcFontSetDestroy(sorted);
    }
    // A one-bit printer shows outlines cleanly; colour pictures only where no
    // outline font has the character.
    std::stable_partition(fonts_.begin(), fonts_.end(), [](const auto& f) { return !f->colour; });
    // The configuration (config_) stays for the life of the process: the
    // character sets kept above may lie in its cache files.
}

const std::vector<const FallbackFont*>& FontFallback::fonts_with(char32_t cp) {
    if (!loaded_) load();
    auto it = by_char_.find(cp);
    if (it != by_char_.end()) return it->second;
    if (by_char_.size() >= kMaxRememberedChars) by_char_.clear();
    std::vector<const FallbackFont*> found;
    for (const auto& f : fonts_)
        if (f->has(cp)) found.push_back(f.get());
    return by_char_.emplace(cp, std::move(found)).first->second;
}

FontFallback& font_fallback() {
    static FontFallback fallback;
    return fallback;
}

}  // namespace tallyslip
