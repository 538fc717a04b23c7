#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <tuple>
#include <iterator>
#include <memory>
#include <system_error>
#include <filesystem>
#include <string>
#include <vector>

#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/image/png_io.hpp"
#include "image/test_images_support.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;
using tallyslip::testing::IsolatedEnv;
using tallyslip::testing::read_file;
using tallyslip::testing::thrown_message;
using tallyslip::testing::write_text_file;

namespace {

// Samples that deflate cannot shrink: the compressed rows outgrow every
// first guess of the output size.
RgbImage noise(int width, int height) {
    RgbImage image(width, height);
    std::uint32_t x = 2463534242u;
    for (auto& sample : image.pixels) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        sample = static_cast<std::uint8_t>(x);
    }
    return image;
}

RgbImage patterned(int width, int height) {
    RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                image.row(y)[x * 3 + c] = static_cast<std::uint8_t>(x * 7 + y * 13 + c * 51);
            }
        }
    }
    return image;
}

// A PNG of any colour type, written with libpng directly, to check that the
// reader turns every kind of file into the same RGB pixels.
struct RawPng {
    int width = 0;
    int height = 0;
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<png_color> palette;
    std::vector<std::uint8_t> palette_alpha;
};

void write_raw_png(const fs::path& path, const RawPng& raw) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, raw.width, raw.height, raw.bit_depth, raw.color_type,
                 raw.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!raw.palette.empty()) png_set_PLTE(png, info, raw.palette.data(), static_cast<int>(raw.palette.size()));
    if (!raw.palette_alpha.empty()) {
        png_set_tRNS(png, info, raw.palette_alpha.data(), static_cast<int>(raw.palette_alpha.size()), nullptr);
    }
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    for (const auto& row : raw.rows) rows.push_back(const_cast<png_bytep>(row.data()));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

std::vector<std::uint8_t> flat(const RgbImage& image) { return image.pixels; }

}  // namespace

TEST(PngIo, RgbImageStartsFilledWithItsColour) {
    RgbImage image(3, 2, 10, 20, 30);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.pixels,
              (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}));
    EXPECT_EQ(RgbImage(2, 1).pixels, std::vector<std::uint8_t>(6, 255));
}

TEST(PngIo, WrittenImagesReadBackExactlyAsRgb8) {
    IsolatedEnv env;
    const struct {
        int w, h;
        bool noisy;
    } cases[] = {{1, 1, false},    {3, 2, false},      {301, 7, false}, {580, 20, false},
                 {2, 1300, false}, {580, 1216, false}, {1, 1, true},    {640, 480, true}};
    for (const auto& [w, h, noisy] : cases) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (noisy ? " noise" : ""));
        const fs::path file = env.temp_path() / "round.png";
        const RgbImage image = noisy ? noise(w, h) : patterned(w, h);
        write_png(file.string(), image);
        const RgbImage back = read_png(file.string());
        EXPECT_EQ(back.width, w);
        EXPECT_EQ(back.height, h);
        EXPECT_EQ(back.pixels, image.pixels);
        // IHDR: bit depth 8, colour type 2 (RGB), no interlace.
        const std::string bytes = read_file(file);
        ASSERT_GT(bytes.size(), 29u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        EXPECT_EQ(bytes[24], 8);
        EXPECT_EQ(bytes[25], 2);
        EXPECT_EQ(bytes[28], 0);
    }
}

TEST(PngIo, ReadsEveryColourTypeAsRgbOnWhite) {
    IsolatedEnv env;
    struct Case {
        const char* name;
        RawPng png;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {"grey 8", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {{0, 200}}, {}, {}}, {0, 0, 0, 200, 200, 200}},
        {"grey 1",
         {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {{0b10100000}}, {}, {}},
         {255, 255, 255, 0, 0, 0, 255, 255, 255}},
        {"grey alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {{0, 255, 0, 0}}, {}, {}}, {0, 0, 0, 255, 255, 255}},
        {"palette with transparency",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{0, 1, 2}}, {{255, 0, 0}, {0, 0, 255}, {0, 0, 0}}, {255, 0, 128}},
         {255, 0, 0, 255, 255, 255, 127, 127, 127}},
        {"rgba",
         {3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {{10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 128}}, {}, {}},
         {10, 20, 30, 255, 255, 255, 127, 127, 127}},
        {"rgb 16",
         {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}}, {}, {}},
         {0x12, 0xAB, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = env.temp_path() / "kind.png";
        write_raw_png(file, c.png);
        const RgbImage image = read_png(file.string());
        EXPECT_EQ(image.width, c.png.width);
        EXPECT_EQ(image.height, c.png.height);
        EXPECT_EQ(image.pixels, c.expected);
    }
}

TEST(PngIo, ReadsInterlacedImages) {
    IsolatedEnv env;
    const RgbImage image = patterned(13, 11);
    RawPng png{13, 11, PNG_COLOR_TYPE_RGB, 8, true, {}, {}, {}};
    for (int y = 0; y < 11; ++y) png.rows.emplace_back(image.row(y), image.row(y) + 13 * 3);
    const fs::path file = env.temp_path() / "adam7.png";
    write_raw_png(file, png);
    EXPECT_EQ(flat(read_png(file.string())), image.pixels);
}

TEST(PngIo, UnreadableFilesFailNamingThePath) {
    IsolatedEnv env;
    const fs::path good = env.temp_path() / "good.png";
    write_png(good.string(), patterned(40, 30));
    const std::string bytes = read_file(good);

    const fs::path missing = env.temp_path() / "missing.png";
    const fs::path text = env.temp_path() / "notes.png";
    write_text_file(text, "just some text, not an image\n");
    const fs::path empty = env.temp_path() / "empty.png";
    write_text_file(empty, "");
    const fs::path truncated = env.temp_path() / "truncated.png";
    write_text_file(truncated, bytes.substr(0, bytes.size() / 2));
    const fs::path corrupt = env.temp_path() / "corrupt.png";
    std::string flipped = bytes;
    flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x55);
    write_text_file(corrupt, flipped);

    for (const fs::path& file : {missing, text, empty, truncated, corrupt, env.temp_path()}) {
        SCOPED_TRACE(file.string());
        const std::string message = thrown_message([&] { read_png(file.string()); });
        EXPECT_NE(message.find(file.string()), std::string::npos) << message;
        EXPECT_THROW_MSG(read_png_remembered(file.string()), std::exception, message);
    }
}

TEST(PngIo, WriteReplacesAPlantedSymlinkWithoutFollowingIt) {
    IsolatedEnv env;
    const fs::path victim = env.root() / "victim.txt";
    write_text_file(victim, "keep me");
    const fs::path target = env.temp_path() / "qr.png";
    fs::create_symlink(victim, target);

    write_png(target.string(), patterned(5, 4));

    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_png(target.string()).pixels, patterned(5, 4).pixels);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.temp_path()), fs::directory_iterator()), 1);
}

TEST(PngIo, FailedWritesNameThePathAndLeaveTheOldFile) {
    IsolatedEnv env;
    const fs::path missing_dir = env.temp_path() / "no-such-dir" / "band.png";
    EXPECT_THROW_MSG_HAS(write_png(missing_dir.string(), patterned(2, 2)), std::exception, missing_dir.string());

    const fs::path file = env.temp_path() / "band.png";
    write_png(file.string(), patterned(3, 3));
    const std::string before = read_file(file);
    RgbImage broken = patterned(3, 3);
    broken.pixels.pop_back();
    EXPECT_THROW(write_png(file.string(), broken), std::invalid_argument);
    EXPECT_THROW(write_png(file.string(), RgbImage(0, 5)), std::invalid_argument);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(env.temp_path()), fs::directory_iterator()), 1);
}

TEST(PngIo, ReplacingAFileNeverChangesTheOldOne) {
    IsolatedEnv env;
    const fs::path file = env.temp_path() / "qr.png";
    write_png(file.string(), patterned(30, 20));
    const std::string old_bytes = read_file(file);
    // A reader that has the old file open, or another name for it, keeps
    // the whole old picture.
    std::ifstream reader(file, std::ios::binary);
    const fs::path other_name = env.root() / "hard-link.png";
    fs::create_hard_link(file, other_name);

    for (int round = 0; round < 3; ++round) write_png(file.string(), noise(30, 20 + round));

    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), old_bytes);
    EXPECT_EQ(read_file(other_name), old_bytes);
    EXPECT_EQ(read_png(file.string()).pixels, noise(30, 22).pixels);
    EXPECT_EQ(std::distance(fs::directory_iterator(env.temp_path()), fs::directory_iterator()), 1);
}

TEST(PngIo, WritingOntoADirectoryFailsAndLeavesIt) {
    IsolatedEnv env;
    const fs::path dir = env.temp_path() / "band.png";
    fs::create_directory(dir);
    write_text_file(dir / "inside.txt", "still here");
    for (bool remembered : {false, true}) {
        SCOPED_TRACE(remembered);
        try {
            if (remembered) {
                write_png_remembered(dir.string(), patterned(4, 4));
            } else {
                write_png(dir.string(), patterned(4, 4));
            }
            ADD_FAILURE() << "wrote over a directory";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::is_a_directory) << e.what();
            EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(read_file(dir / "inside.txt"), "still here");
        EXPECT_EQ(std::distance(fs::directory_iterator(env.temp_path()), fs::directory_iterator()), 1);
    }
}

// A remembered image stands for the file only while the file is the one
// written: whatever another writer does to it, the reader sees the disk.
TEST(PngIo, RememberedImagesComeBackOnlyWhileTheFileIsUnchanged) {
    IsolatedEnv env;
    const RgbImage ours = noise(24, 10);
    const RgbImage theirs = patterned(24, 10);
    const fs::path file = env.temp_path() / "7-body.png";
    const fs::path elsewhere = env.temp() / "theirs.png";
    write_png(elsewhere.string(), theirs);
    const std::string their_bytes = read_file(elsewhere);

    const auto set_mtime = [&](const struct timespec& when) {
        const struct timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const auto mtime = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_mtim;
    };
    const struct {
        const char* change;
        std::function<void()> apply;
    } changes[] = {
        {"another file renamed over it",
         [&] {
             fs::copy_file(elsewhere, env.temp() / "copy.png");
             fs::rename(env.temp() / "copy.png", file);
         }},
        {"rewritten in place, later and the same size",
         [&] {
             const struct timespec before = mtime();
             std::string bytes = their_bytes;
             const auto size = fs::file_size(file);
             ASSERT_LE(bytes.size(), size);
             bytes.resize(size, '\0');  // readers stop at the end chunk
             write_text_file(file, bytes);
             set_mtime({before.tv_sec + 1, before.tv_nsec});
         }},
        {"rewritten in place with its old time",
         [&] {
             const struct timespec before = mtime();
             write_text_file(file, their_bytes);
             set_mtime(before);
         }},
        {"written again without being remembered", [&] { write_png(file.string(), theirs); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        const auto written = write_png_remembered(file.string(), ours);
        EXPECT_EQ(read_png_remembered(file.string()), written);  // the very same image, not decoded
        c.apply();
        const auto back = read_png_remembered(file.string());
        EXPECT_NE(back, written);
        EXPECT_EQ(back->pixels, theirs.pixels);
        EXPECT_EQ(read_png_remembered(file.string())->pixels, theirs.pixels);
    }

    write_png_remembered(file.string(), ours);
    fs::remove(file);
    try {
        read_png_remembered(file.string());
        ADD_FAILURE() << "read a removed file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
}

// The same picture written again to a file that is still the one written
// leaves it alone; a file that anyone has changed or removed since gets the
// picture written out again.
TEST(PngIo, WritingTheSamePictureAgainRewritesOnlyAChangedFile) {
    IsolatedEnv env;
    const RgbImage ours = noise(24, 10);
    const fs::path file = env.temp_path() / "horizontal_line.png";
    const fs::path elsewhere = env.temp() / "theirs.png";
    write_png(elsewhere.string(), patterned(24, 10));
    const auto identity = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return std::tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };

    write_png_remembered(file.string(), ours);
    const auto first = identity();
    const std::string first_bytes = read_file(file);
    const auto again = write_png_remembered(file.string(), ours);
    EXPECT_EQ(identity(), first);
    EXPECT_EQ(read_file(file), first_bytes);
    EXPECT_EQ(again->pixels, ours.pixels);

    const struct {
        const char* change;
        std::function<void()> apply;
    } changes[] = {
        {"removed", [&] { fs::remove(file); }},
        {"another file renamed over it",
         [&] {
             fs::copy_file(elsewhere, env.temp() / "copy.png");
             fs::rename(env.temp() / "copy.png", file);
         }},
        {"rewritten in place, later",
         [&] {
             const std::string bytes = read_file(elsewhere);
             write_text_file(file, bytes);
             const struct timespec later[2] = {{0, UTIME_OMIT}, {std::get<1>(identity()) + 5, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
         }},
        {"written again without being remembered", [&] { write_png(file.string(), patterned(24, 10)); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        c.apply();
        write_png_remembered(file.string(), ours);
        EXPECT_EQ(read_png(file.string()).pixels, ours.pixels);  // from the disk
        EXPECT_EQ(read_png_remembered(file.string())->pixels, ours.pixels);
    }
}

// Within its memory budget the store keeps the latest images; a batch of
// thousands of receipts never grows it.
TEST(PngIo, DeferredWritesAreInPlaceOnceFinishedAndReadersOnTheThreadWaitForThem) {
    IsolatedEnv env;
    const std::string a = (env.temp_path() / "a.png").string();
    const std::string b = (env.temp_path() / "b.png").string();
    const std::string plain = (env.temp_path() / "plain.png").string();
    const RgbImage first = patterned(61, 37), second = noise(580, 200), third = patterned(7, 5);
    write_png(plain, second);
    {
        DeferredPngWrites deferred;
        // The pixels are the caller's at once.
        EXPECT_EQ(flat(*write_png_remembered(a, first)), flat(first));
        write_png_remembered(b, second);
        EXPECT_EQ(flat(read_png(a)), flat(first));  // waits for the write
        write_png_remembered(a, third);             // pending again
        write_png_remembered(a, first);             // the last one made is the one left
        deferred.finish();
        EXPECT_EQ(flat(read_png(a)), flat(first));
        EXPECT_EQ(flat(*read_png_remembered(b)), flat(second));
        // The same bytes as a file written at once.
        EXPECT_EQ(read_file(b), read_file(plain));
        write_png_remembered(b, third);
    }  // waits for the last one
    EXPECT_EQ(flat(read_png(b)), flat(third));
}

TEST(PngIo, AFailedDeferredWriteIsThrownByFinishAndTheLaterOnesWriteNothing) {
    IsolatedEnv env;
    const fs::path missing_dir = env.temp_path() / "no-such-dir" / "band.png";
    const std::string later = (env.temp_path() / "later.png").string();
    {
        DeferredPngWrites deferred;
        write_png_remembered(missing_dir.string(), patterned(4, 4));
        write_png_remembered(later, patterned(5, 5));
        EXPECT_THROW_MSG_HAS(deferred.finish(), std::exception, missing_dir.string());
        EXPECT_FALSE(fs::exists(later));
        // Finished, the scope takes new writes again.
        write_png_remembered(later, patterned(6, 6));
    }
    EXPECT_EQ(flat(read_png(later)), flat(patterned(6, 6)));
    // Without a scope, a write is done, or has failed, when it returns.
    EXPECT_THROW(write_png_remembered(missing_dir.string(), patterned(4, 4)), std::exception);
    const fs::path now = env.temp_path() / "now.png";
    write_png_remembered(now.string(), patterned(3, 3));
    EXPECT_TRUE(fs::exists(now));
}

TEST(PngIo, OnlyTheLatestImagesAreRemembered) {
    IsolatedEnv env;
    std::vector<std::shared_ptr<const RgbImage>> written;
    for (int n = 0; n < 200; ++n) {
        const std::string file = (env.temp_path() / (std::to_string(n) + "-body.png")).string();
        written.push_back(write_png_remembered(file, RgbImage(580, 300, 255, 255, static_cast<std::uint8_t>(n))));
    }
    // 200 bands of 0.5 MB: the first ones are decoded afresh, the last ones not.
    const auto first = read_png_remembered((env.temp_path() / "0-body.png").string());
    EXPECT_NE(first, written.front());
    EXPECT_EQ(first->pixels, written.front()->pixels);
    EXPECT_EQ(read_png_remembered((env.temp_path() / "199-body.png").string()), written.back());
}

// A stacked picture is the white canvas with every band pasted on it,
// whether a band's rows are reused from its own file (remembered, full
// width, at the left edge) or drawn and compressed afresh.
TEST(PngIo, StackedPicturesMatchTheCanvasTheyStandFor) {
    IsolatedEnv env;
    const auto remembered = [&](const char* name, RgbImage image) {
        return write_png_remembered((env.temp_path() / name).string(), std::move(image));
    };
    const auto head = remembered("7-head.png", patterned(580, 30));
    const auto rule = remembered("horizontal_line.png", RgbImage(580, 20, 0, 0, 0));
    const auto qr = remembered("qr.png", noise(300, 40));
    const RgbImage plain = noise(580, 9);
    const RgbImage odd = patterned(301, 7);
    const RgbImage wide = noise(583, 5);
    const auto narrow_remembered = remembered("narrow.png", patterned(579, 3));

    const std::vector<StackedBand> bands = {
        {head.get(), 0}, {rule.get(), 0}, {qr.get(), 140},
        {rule.get(), 0}, {&plain, 0},     {&odd, 139},
        {&wide, -2},     {rule.get(), 0}, {narrow_remembered.get(), 0},
        {head.get(), 0},
    };
    int height = 0;
    for (const auto& band : bands) height += band.image->height;
    RgbImage expected(580, height);
    int y = 0;
    for (const auto& band : bands) {
        for (int r = 0; r < band.image->height; ++r, ++y) {
            for (int x = 0; x < band.image->width; ++x) {
                const int to = band.x + x;
                if (to < 0 || to >= 580) continue;
                std::copy_n(band.image->row(r) + x * 3, 3, expected.row(y) + to * 3);
            }
        }
    }

    const std::string file = (env.temp() / "receipt.png").string();
    write_png_stacked(file, 580, bands);
    const RgbImage back = read_png(file);
    EXPECT_EQ(back.width, 580);
    EXPECT_EQ(back.height, height);
    EXPECT_EQ(back.pixels, expected.pixels);

    // Read back at once, as a receipt is for its preview and its printing,
    // the picture is the kept canvas; the file itself is still what counts.
    const auto kept = read_png_remembered(file);
    EXPECT_EQ(kept->pixels, expected.pixels);
    EXPECT_EQ(read_png_remembered(file), kept);
    // The kept canvas has no compressed rows of its own to lend: used as a
    // band, or written again unchanged, it is compressed afresh.
    const std::string again = (env.temp() / "again.png").string();
    write_png_stacked(again, 580, {{kept.get(), 0}});
    EXPECT_EQ(read_png(again).pixels, expected.pixels);
    write_png_remembered(file, *kept);
    EXPECT_EQ(read_png(file).pixels, expected.pixels);
    write_png(file, plain);
    EXPECT_EQ(read_png_remembered(file)->pixels, plain.pixels);

    write_png_stacked(file, 580, {{&plain, 0}});
    EXPECT_EQ(read_png(file).pixels, plain.pixels);
    EXPECT_THROW(write_png_stacked(file, 580, {}), std::invalid_argument);
    EXPECT_THROW(write_png_stacked(file, 0, {{&plain, 0}}), std::invalid_argument);
}
