// The floor under a batch of receipts: the time that encoding the finished
// receipt PNGs alone takes, with the writer (and so the settings) that the
// pipeline uses. Each PNG of DIR is read into memory first, untimed; only
// write_png of it is timed, into a scratch folder beside the output of the
// run (the same file system as the batch wrote to) unless --out is given.
//
//   png_floor DIR [--out SCRATCH_DIR] [--repeat N]
//
// Prints one line per measure, as "name value":
//   images 1000
//   pixels 725800000
//   floor_seconds 5.123
//   floor_ms_per_image 5.123
// scripts/bench-batch.sh reads these.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>
#include <unistd.h>

#include "tallyslip/image/png_io.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: png_floor DIR [--out SCRATCH_DIR] [--repeat N]\n";
    return 2;
}

// 1.png, 2.png, ... 10.png in their numeric order, anything else after.
bool receipt_order(const fs::path& a, const fs::path& b) {
    auto number = [](const fs::path& p) {
        const std::string stem = p.stem().string();
        if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos || stem.size() > 18) return -1LL;
        return std::stoll(stem);
    };
    long long na = number(a), nb = number(b);
    if ((na < 0) != (nb < 0)) return na >= 0;
    if (na != nb) return na < nb;
    return a < b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    fs::path dir = argv[1];
    fs::path scratch_parent;
    long repeat = 1;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            scratch_parent = argv[++i];
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::strtol(argv[++i], nullptr, 10);
            if (repeat < 1) return usage();
        } else {
            return usage();
        }
    }
    try {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".png") files.push_back(entry.path());
        std::sort(files.begin(), files.end(), receipt_order);
        if (files.empty()) {
            std::cerr << "png_floor: no PNG files in " << dir << "\n";
            return 1;
        }
        if (scratch_parent.empty()) scratch_parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
        std::string tmpl = (scratch_parent / "png-floor-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("png_floor: cannot create a scratch folder");
            return 1;
        }
        const fs::path scratch = tmpl;

        using clock = std::chrono::steady_clock;
        clock::duration spent{};
        unsigned long long pixels = 0;
        for (const auto& file : files) {
            const tallyslip::RgbImage image = tallyslip::read_png(file.string());
            const std::string out = (scratch / file.filename()).string();
            for (long r = 0; r < repeat; ++r) {
                auto start = clock::now();
                tallyslip::write_png(out, image);
                spent += clock::now() - start;
                pixels += static_cast<unsigned long long>(image.width) * static_cast<unsigned long long>(image.height);
            }
            fs::remove(out);
        }
        fs::remove_all(scratch);

        const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(repeat);
        std::printf("images %zu\n", files.size());
        std::printf("pixels %llu\n", pixels / static_cast<unsigned long long>(repeat));
        std::printf("floor_seconds %.3f\n", seconds);
        std::printf("floor_ms_per_image %.3f\n", 1000.0 * seconds / static_cast<double>(files.size()));
    } catch (const std::exception& e) {
        std::cerr << "png_floor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
