// The desktop program, measured (scripts/bench-gui.sh).
//
//   gui_probe [FILE]             gui's own start-up (run_gui: core, logger,
//                                command line, main window, FILE opened),
//                                ended once the window is shown
//   gui_probe --open FILE ROUNDS opening FILE in the window (receive_file:
//                                read, parse, first receipt, preview) against
//                                parsing FILE plus rendering its first
//                                receipt, taking turns, ROUNDS each; prints
//                                the medians in milliseconds and the ratio

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/main_window/app.hpp"
#include "gui/program/gui_program.hpp"
#include "gui/printing/receipt_render.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/image/png_io.hpp"
#include "window_shown.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int measure_open(int argc, char** argv, const std::string& file, int rounds) {
    tallyslip::gui::start_desktop();
    QApplication application(argc, argv);
    tallyslip::gui::App app;
    std::vector<double> window, baseline;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        const tallyslip::Value orders = tallyslip::load_order_file(file);
        tallyslip::gui::with_rendered_receipt(orders.as_array().at(0), 1,
                                              [](const std::string& path) { (void)tallyslip::read_png(path); });
        baseline.push_back(ms_since(start));

        start = Clock::now();
        app.receive_file(file);
        window.push_back(ms_since(start));
        // What the event loop does after the preview: release the list that
        // was replaced, draw the window.
        application.processEvents();
    }
    const double w = median(window), b = median(baseline);
    std::printf("open %s: window %.1f ms   parse + one receipt %.1f ms   ratio %.2f   (medians of %d)\n", file.c_str(),
                w, b, w / b, rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--open") {
        int fake_argc = 1;
        return measure_open(fake_argc, argv, argv[2], std::max(1, std::atoi(argv[3])));
    }
    return tallyslip::gui::run_gui(argc, argv, {[](QApplication& application, tallyslip::gui::App& app) {
                                       return quit_when_shown(application, app);
                                   }});
}
