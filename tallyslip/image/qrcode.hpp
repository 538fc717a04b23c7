#pragma once

#include <string>

namespace tallyslip {

// Side of the QR band in pixels.
inline constexpr int QR_IMAGE_SIZE = 300;

// Writes the QR band of `data` to `path` and returns `path`: error-correction
// level L at the smallest version that holds the text, 10 pixels per module
// with a quiet zone of 4 modules, resampled to exactly 300 x 300 pixels.
// Throws when the text does not fit into any QR version at level L.
std::string generate_qrcode(const std::string& data, const std::string& path);

}  // namespace tallyslip
