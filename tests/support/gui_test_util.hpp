#pragma once

// Small helpers of the desktop tests: fixture files, PNG images of a given
// size, and what the preview area holds.

#include <QLabel>

#include <filesystem>
#include <fstream>
#include <string>

#include "gui/main_window/app.hpp"
#include "gui/main_window/image_preview_frame.hpp"
#include "tallyslip/image/png_io.hpp"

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

// ---- what the window shows and logs ----

#include <sstream>
#include <vector>

#include "gui/common/desktop_temp.hpp"
#include "tallyslip/image/area_resize.hpp"
#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip::testing {

inline std::string slurp_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines a log file gained since a mark (its size when the mark was made).
class LogWatch {
public:
    explicit LogWatch(fs::path path) : path_(std::move(path)), mark_(size()) {}
    // Everything written since the mark, every logger's lines.
    std::string text() const { return slurp_file(path_).substr(mark_); }
    // The desktop logger's lines, as "LEVEL - message".
    std::vector<std::string> lines() const {
        std::string all = text();
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            // "date time,ms - name - LEVEL - message": keep "LEVEL - message".
            auto p = line.find(" - tallyslip.gui - ");
            if (p != std::string::npos) out.push_back(line.substr(p + 19));
        }
        return out;
    }
    // The messages of the desktop logger that begin with `prefix`.
    std::vector<std::string> with_prefix(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

private:
    std::size_t size() const {
        std::error_code ec;
        auto s = fs::file_size(path_, ec);
        return ec ? 0 : static_cast<std::size_t>(s);
    }
    fs::path path_;
    std::size_t mark_;
};

// The preview the window should show for the order at `position` of
// `file` with receipt number `number`: rendered here, scaled as the window
// scales.
inline RgbImage expected_preview(const fs::path& file, std::size_t position, long long number, int max_image_height,
                                 const fs::path& scratch) {
    const Value orders = load_order_file(file.string());
    const std::string receipt =
        create_full_image(order_to_blocks(orders.as_array().at(position), number), (scratch / "expected.png").string());
    const RgbImage image = read_png(receipt);
    const int h = std::min(max_image_height, static_cast<int>(image.height * (390.0 / image.width)));
    return resize_area(image, 390, h);
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

inline RgbImage shown_preview() { return read_png(gui::desktop_temp_dir() + "/preview.png"); }

inline bool same_pixels(const RgbImage& a, const RgbImage& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

}  // namespace tallyslip::testing
