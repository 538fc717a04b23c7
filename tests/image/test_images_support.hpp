#pragma once

// Helpers shared by the image tests: a real QR decoder and small PNG fixtures.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tallyslip/image/png_io.hpp"

namespace tallyslip::testing {

struct DecodeResult {
    int status = -1;   // zbarimg's exit status: 0 found a code, 4 found none
    std::string text;  // the decoded text, one code per line, last line feed removed
};

// Runs `zbarimg --raw -q --nodbus FILE` without a shell and collects stdout.
inline DecodeResult zbar_decode(const std::filesystem::path& image) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string file = image.string();
        ::execlp("zbarimg", "zbarimg", "--raw", "-q", "--nodbus", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    DecodeResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!result.text.empty() && result.text.back() == '\n') result.text.pop_back();
    return result;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text_file(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// The pixels of rows [y, y + rows) and columns [x, x + width) as a new image.
inline RgbImage crop(const RgbImage& image, int x, int y, int width, int rows) {
    RgbImage part(width, rows);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* src = image.row(y + r) + static_cast<size_t>(x) * 3;
        std::copy(src, src + static_cast<size_t>(width) * 3, part.row(r));
    }
    return part;
}

inline bool row_is(const RgbImage& image, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.row(y) + static_cast<size_t>(x) * 3;
        if (p[0] != r || p[1] != g || p[2] != b) return false;
    }
    return true;
}

inline bool all_white(const RgbImage& image) {
    for (std::uint8_t v : image.pixels) {
        if (v != 255) return false;
    }
    return true;
}

// How many pixels are not white.
inline long ink(const RgbImage& image) {
    long n = 0;
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        if (image.pixels[i] != 255 || image.pixels[i + 1] != 255 || image.pixels[i + 2] != 255) ++n;
    }
    return n;
}

}  // namespace tallyslip::testing
