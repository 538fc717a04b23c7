#pragma once

// Small helpers of the desktop tests: fixture files, PNG images of a given
// size, and what the preview area holds.

#include <QLabel>

#include <filesystem>
#include <fstream>
#include <string>

#include "gui/app.hpp"
#include "gui/image_preview_frame.hpp"
#include "tallyslip/png_io.hpp"

namespace tallyslip::testing {

namespace fs = std::filesystem;

inline fs::path test_data(const std::string& relative) { return fs::path(TALLYSLIP_TEST_DATA_DIR) / relative; }

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A white PNG of w x h pixels.
inline std::string white_png(const fs::path& path, int w, int h) {
    write_png(path.string(), RgbImage(w, h, 255, 255, 255));
    return path.string();
}

// The labels inside the preview area.
inline QList<QLabel*> preview_labels(const gui::App& app) {
    return app.imageframe()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
}

}  // namespace tallyslip::testing
